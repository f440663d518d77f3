#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/gateway/gateway_test_harness.h"

namespace ferrox::gateway::gwtest {
namespace {

// ---------------------------------------------------------------------------------------------

TEST(Gateway, RelaysLogsAndStops) {
  Harness h;
  Backend backend("world");
  ASSERT_FALSE(h.Start());

  auto ready = h.logs.WaitFor(msg::kReady);
  ASSERT_TRUE(ready);
  expectRecord(*ready, {{"level", "INFO"},
                        {"msg", msgText(msg::kReady)},
                        {"mode", "relay"},
                        {"listeners", R"(["api","v6"])"},
                        {"max_connections", "64"},
                        {"admin_listen", h.cfg.AdminListen},
                        {"trusted_cidrs", "2"},
                        {"trusted_cidrs_sha256", "*"}});
  EXPECT_EQ(field(*ready, "trusted_cidrs_sha256").size(), 64u);
  EXPECT_EQ(HttpGet(h.adminPort, "/readyz"), "ready\n");

  // Header and data in one segment: the data reaches the backend first and counts as up.
  int c = Dial("127.0.0.1", h.apiPort);
  SendAll(c, proxyLine("TCP4", "192.0.2.7", "127.0.0.1", 600, backend.port()) + "hello");
  ::shutdown(c, SHUT_WR);
  ReadOutcome got = ReadAll(c);
  ::close(c);
  EXPECT_EQ(got.data, "world");
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(backend.received(0), "hello");

  h.logs.ExpectClosed({.destinationPort = backend.port(), .up = "5", .down = "5"});
  h.WaitMetric(R"(gateway_active_connections{listener="api"} 0)");
  std::string m = h.Metrics();
  EXPECT_NE(m.find(R"(gateway_connections_total{listener="api",result="accepted"} 1)"),
            std::string::npos);
  EXPECT_NE(m.find(R"(gateway_connections_total{listener="api",result="completed"} 1)"),
            std::string::npos);
  EXPECT_NE(m.find(R"(gateway_bytes_total{listener="api",direction="up"} 5)"), std::string::npos);
  EXPECT_NE(m.find(R"(gateway_bytes_total{listener="api",direction="down"} 5)"), std::string::npos);

  EXPECT_FALSE(h.Stop());
  ASSERT_TRUE(h.logs.WaitFor(msg::kStopped));
  auto msgs = h.logs.Messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), msg::kStopped);
  for (const auto& r : h.logs.All()) EXPECT_NE(field(r, "level"), "WARN") << msgOf(r);
  // Every port is closed once Run has returned.
  EXPECT_TRUE(PortFree("127.0.0.1", h.apiPort));
  EXPECT_TRUE(PortFree("::1", h.v6Port));
  EXPECT_TRUE(PortFree("127.0.0.1", h.adminPort));
}

// A header that is late, or comes in pieces, is waited for (with nothing read yet, or with its
// first part kept) and the relay then carries on as usual.
TEST(Gateway, LateAndSplitHeadersAreReadWhole) {
  Harness h;
  Backend backend("ok");
  ASSERT_FALSE(h.Start());
  const std::string line = proxyLine("TCP4", "192.0.2.9", "127.0.0.1", 700, backend.port());
  struct Case {
    const char* name;
    std::string first, second;
  } cases[] = {
      {"late", "", line + "ab"},
      {"split", line.substr(0, 9), line.substr(9) + "ab"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int c = Dial("127.0.0.1", h.apiPort);
    if (!tc.first.empty()) SendAll(c, tc.first);
    std::this_thread::sleep_for(50ms);
    SendAll(c, tc.second);
    ::shutdown(c, SHUT_WR);
    ReadOutcome got = ReadAll(c);
    ::close(c);
    EXPECT_EQ(got.data, "ok");
    EXPECT_TRUE(got.ended);
  }
  h.WaitMetric(R"(gateway_connections_total{listener="api",result="completed"} 2)");
  EXPECT_NE(h.Metrics().find(R"(gateway_bytes_total{listener="api",direction="up"} 4)"),
            std::string::npos);
  EXPECT_FALSE(h.Stop());
}

// One refused connection per case: the record, the counter, and not a byte to the client.
struct RejectCase {
  std::string name;
  std::string listener;  // "api" or "v6"
  std::string from;      // client source address ("" for the default)
  // What the client sends; "<close>" closes its sending side at once, "<nothing>" sends
  // nothing and waits. "$PORT" is replaced with a port where nothing listens.
  std::string send;
  Record want;  // after "level" and "msg"
};

class Rejections : public ::testing::TestWithParam<RejectCase> {};

TEST_P(Rejections, RefusesWithRecordAndCounter) {
  const RejectCase& tc = GetParam();
  Harness h;
  h.cfg.ProxyHeaderTimeout = ms(300);
  ASSERT_FALSE(h.Start());
  const uint16_t closedPort = ReservePort();
  auto subst = [&](std::string s) {
    for (size_t at; (at = s.find("$PORT")) != std::string::npos;) {
      s.replace(at, 5, std::to_string(closedPort));
    }
    return s;
  };

  const bool v6 = tc.listener == "v6";
  int c = Dial(v6 ? "::1" : "127.0.0.1", v6 ? h.v6Port : h.apiPort, tc.from);
  if (tc.send == "<close>") {
    ::shutdown(c, SHUT_WR);
  } else if (tc.send != "<nothing>") {
    SendAll(c, subst(tc.send));
  }
  ReadOutcome got = ReadAll(c);
  ::close(c);
  EXPECT_EQ(got.data, "");
  EXPECT_TRUE(got.ended);

  auto rec = h.logs.WaitFor(msg::kRejected);
  ASSERT_TRUE(rec);
  Record want;
  for (const auto& [k, v] : tc.want) want.emplace_back(k, subst(v));
  expectRecord(*rec, rejectedRecord(want));

  const std::string reason = field(*rec, "reason");
  h.WaitMetric("gateway_rejections_total{listener=\"" + tc.listener + "\",reason=\"" + reason +
               "\"} 1");
  h.WaitMetric("gateway_active_connections{listener=\"" + tc.listener + "\"} 0");
  std::string m = h.Metrics();
  EXPECT_NE(
      m.find("gateway_connections_total{listener=\"" + tc.listener + "\",result=\"completed\"} 0"),
      std::string::npos);
  const bool dialFailure = reason == word(Reason::BackendDialFailed);
  EXPECT_EQ(m.find("gateway_backend_dial_failures_total{listener=\"api\"} 1") != std::string::npos,
            dialFailure);
  EXPECT_FALSE(h.Stop());
}

const std::string kHeader = "PROXY TCP4 192.0.2.7 127.0.0.1 600 4000\r\n";

INSTANTIATE_TEST_SUITE_P(
    Gateway, Rejections,
    ::testing::Values(
        RejectCase{
            "untrusted_peer",
            "api",
            "127.0.0.2",
            kHeader,
            {{"listener", "api"}, {"reason", word(Reason::UntrustedPeer)}, {"peer", "127.0.0.2"}}},
        RejectCase{"missing_prefix",
                   "api",
                   "",
                   "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                   {{"listener", "api"},
                    {"reason", word(Reason::MissingPrefix)},
                    {"peer", "127.0.0.1"},
                    {"error", "missing PROXY prefix"}}},
        RejectCase{"header_too_long",
                   "api",
                   "",
                   "PROXY TCP4 " + std::string(110, '1'),
                   {{"listener", "api"},
                    {"reason", word(Reason::HeaderTooLong)},
                    {"peer", "127.0.0.1"},
                    {"error", "PROXY v1 header exceeds 107 bytes"}}},
        RejectCase{"malformed_header",
                   "api",
                   "",
                   "<close>",
                   {{"listener", "api"},
                    {"reason", word(Reason::MalformedHeader)},
                    {"peer", "127.0.0.1"},
                    {"error", "malformed PROXY v1 header: unexpected EOF"}}},
        RejectCase{"unsupported_family",
                   "api",
                   "",
                   "PROXY UNKNOWN\r\n",
                   {{"listener", "api"},
                    {"reason", word(Reason::UnsupportedFamily)},
                    {"peer", "127.0.0.1"},
                    {"error", "unsupported PROXY protocol family: UNKNOWN"}}},
        RejectCase{"header_read_error",
                   "api",
                   "",
                   "<nothing>",
                   {{"listener", "api"},
                    {"reason", word(Reason::HeaderReadError)},
                    {"peer", "127.0.0.1"},
                    {"error", "read PROXY v1 header: i/o timeout"}}},
        RejectCase{
            "family_tcp4_on_tcp6",
            "v6",
            "",
            kHeader,
            {{"listener", "v6"}, {"reason", word(Reason::ProxyFamilyMismatch)}, {"peer", "::1"}}},
        RejectCase{"family_tcp6_on_tcp4",
                   "api",
                   "",
                   "PROXY TCP6 2001:db8::7 ::1 600 4000\r\n",
                   {{"listener", "api"},
                    {"reason", word(Reason::ProxyFamilyMismatch)},
                    {"peer", "127.0.0.1"}}},
        RejectCase{"destination_ip_denied",
                   "api",
                   "",
                   "PROXY TCP4 192.0.2.7 127.0.0.9 600 4000\r\n",
                   {{"listener", "api"},
                    {"reason", word(Reason::DestinationIPDenied)},
                    {"peer_ip", "127.0.0.1"},
                    {"client_ip", "192.0.2.7"},
                    {"destination_ip", "127.0.0.9"},
                    {"destination_port", "4000"}}},
        RejectCase{"destination_port_denied",
                   "api",
                   "",
                   "PROXY TCP4 192.0.2.7 127.0.0.1 600 80\r\n",
                   {{"listener", "api"},
                    {"reason", word(Reason::DestinationPortDenied)},
                    {"peer_ip", "127.0.0.1"},
                    {"client_ip", "192.0.2.7"},
                    {"destination_ip", "127.0.0.1"},
                    {"destination_port", "80"}}},
        RejectCase{"backend_dial_failed",
                   "api",
                   "",
                   "PROXY TCP4 192.0.2.7 127.0.0.1 600 $PORT\r\n",
                   {{"listener", "api"},
                    {"reason", word(Reason::BackendDialFailed)},
                    {"peer_ip", "127.0.0.1"},
                    {"client_ip", "192.0.2.7"},
                    {"destination_ip", "127.0.0.1"},
                    {"destination_port", "$PORT"},
                    {"error", "dial tcp 127.0.0.1:$PORT: connection refused"}}}),
    [](const auto& info) { return info.param.name; });

TEST(Gateway, ConnectionLimitRefusesSurplusAtOnce) {
  Harness h;
  h.cfg.MaxConnections = 1;
  Backend backend("done");
  ASSERT_FALSE(h.Start());
  const std::string header = proxyLine("TCP4", "192.0.2.7", "127.0.0.1", 600, backend.port());

  int first = Dial("127.0.0.1", h.apiPort);
  SendAll(first, header + "a");
  ASSERT_TRUE(h.WaitMetric(R"(gateway_active_connections{listener="api"} 1)"));

  int second = Dial("127.0.0.1", h.apiPort);
  const uint16_t secondPort = LocalPort(second);
  SendAll(second, header);
  ReadOutcome refused = ReadAll(second);
  ::close(second);
  EXPECT_EQ(refused.data, "");
  EXPECT_TRUE(refused.ended);
  h.logs.ExpectRejected({{"listener", "api"},
                         {"reason", word(Reason::ConnectionLimit)},
                         {"peer", "127.0.0.1:" + std::to_string(secondPort)}});
  std::string m = h.Metrics();
  EXPECT_NE(m.find("gateway_rejections_total{listener=\"api\",reason=\"" +
                   word(Reason::ConnectionLimit) + "\"} 1"),
            std::string::npos);
  EXPECT_NE(m.find(R"(gateway_connections_total{listener="api",result="accepted"} 1)"),
            std::string::npos);

  // Once the first has finished, the next one is admitted.
  ::shutdown(first, SHUT_WR);
  EXPECT_EQ(ReadAll(first).data, "done");
  ::close(first);
  ASSERT_TRUE(h.logs.WaitFor(msg::kClosed));
  h.WaitMetric(R"(gateway_active_connections{listener="api"} 0)");
  int third = Dial("127.0.0.1", h.apiPort);
  SendAll(third, header + "c");
  ::shutdown(third, SHUT_WR);
  EXPECT_EQ(ReadAll(third).data, "done");
  ::close(third);
  EXPECT_EQ(backend.received(1), "c");
  EXPECT_FALSE(h.Stop());
}

TEST(Gateway, ReloadReplacesTrustedListOrKeepsIt) {
  Harness h;
  Backend backend("ok");
  ASSERT_FALSE(h.Start());
  const std::string startDigest = field(*h.logs.WaitFor(msg::kReady), "trusted_cidrs_sha256");
  auto reloaded = [&](size_t n) {
    std::vector<Record> out = h.logs.WaitCount(msg::kReloaded, n);
    EXPECT_EQ(out.size(), n);
    return out.empty() ? Record{} : out.back();
  };

  // Same prefixes: logged all the same, with equal digests.
  ASSERT_FALSE(h.gw().ReloadTrustedCIDRs());
  expectRecord(reloaded(1), {{"level", "INFO"},
                             {"msg", msgText(msg::kReloaded)},
                             {"old_sha256", startDigest},
                             {"new_sha256", startDigest},
                             {"cidrs", "2"}});

  h.WriteTrusted("127.0.0.1/32\n::1/128\n127.0.0.2/32\n");
  ASSERT_FALSE(h.gw().ReloadTrustedCIDRs());
  Record second = reloaded(2);
  EXPECT_EQ(field(second, "old_sha256"), startDigest);
  EXPECT_NE(field(second, "new_sha256"), startDigest);
  EXPECT_EQ(field(second, "cidrs"), "3");

  auto relayFrom2 = [&](const std::string& payload) {
    int c = Dial("127.0.0.1", h.apiPort, "127.0.0.2");
    SendAll(c, proxyLine("TCP4", "192.0.2.7", "127.0.0.1", 600, backend.port()) + payload);
    ::shutdown(c, SHUT_WR);
    std::string got = ReadAll(c).data;
    ::close(c);
    return got;
  };
  EXPECT_EQ(relayFrom2("x"), "ok");

  // A broken file leaves the list in force and writes no record.
  h.WriteTrusted("not-a-prefix\n");
  EXPECT_TRUE(h.gw().ReloadTrustedCIDRs());
  EXPECT_EQ(relayFrom2("y"), "ok");
  // Records arrive in order: once the second relay's record is in, a reload record would be.
  ASSERT_EQ(h.logs.WaitCount(msg::kClosed, 2).size(), 2u);
  reloaded(2);
  EXPECT_FALSE(h.logs.WaitFor(msg::kRejected, nullptr, 0ms));
  EXPECT_FALSE(h.Stop());
}

TEST(Gateway, ShutdownGraceExpiryForceClosesRelay) {
  Harness h;
  h.cfg.ShutdownGrace = ms(300);
  Backend backend("late");
  ASSERT_FALSE(h.Start());
  int c = Dial("127.0.0.1", h.apiPort);
  SendAll(c, proxyLine("TCP4", "192.0.2.7", "127.0.0.1", 600, backend.port()) + "abc");
  ASSERT_TRUE(h.WaitMetric(R"(gateway_active_connections{listener="api"} 1)"));

  EXPECT_FALSE(h.Stop());
  ASSERT_TRUE(h.logs.WaitFor(msg::kStopped));
  ReadOutcome got = ReadAll(c, 2s);
  ::close(c);
  EXPECT_TRUE(got.ended);

  std::vector<std::string> order;
  for (const auto& r : h.logs.All()) {
    if (msgOf(r) != msg::kReady) order.push_back(msgOf(r) + "/" + field(r, "level"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{msgText(msg::kGraceExpired) + "/WARN",
                                             msgText(msg::kClosed) + "/INFO",
                                             msgText(msg::kStopped) + "/INFO"}));
  h.logs.ExpectClosed(
      {.destinationPort = backend.port(), .up = "3", .down = "0", .closeReason = "relay_error"});
}

// Every epoll registration of the running gateway names a descriptor that is still open on the
// same file. A registration left behind by a closed descriptor whose socket lives on (through a
// duplicate) would wake its thread for every event of that socket.
TEST(Gateway, EveryEpollRegistrationIsOfAnOpenDescriptor) {
  Harness h;
  ASSERT_FALSE(h.Start());
  size_t polls = 0, registrations = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() != "anon_inode:[eventpoll]") continue;
    ++polls;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("tfd:")) continue;
      ++registrations;
      std::istringstream in(line);
      std::string word;
      int tfd = -1;
      unsigned long ino = 0;
      while (in >> word) {
        if (word == "tfd:") in >> tfd;
        if (word.starts_with("ino:")) ino = std::stoul(word.substr(4), nullptr, 16);
      }
      struct stat st {};
      EXPECT_EQ(::fstat(tfd, &st), 0) << line;
      EXPECT_EQ(st.st_ino, ino) << line;
    }
  }
  EXPECT_GE(polls, 2u);  // one per I/O thread
  EXPECT_GT(registrations, 0u);
  EXPECT_FALSE(h.Stop());
}

TEST(Gateway, StartupFailuresLeaveNothingOpen) {
  {
    // The second of three listeners cannot bind: the first is closed again, no admin listener.
    Harness h;
    const uint16_t third = ReservePort();
    h.cfg.Listeners.pop_back();
    h.cfg.Listeners.push_back(Harness::listener("b", "", "tcp4"));
    h.cfg.Listeners.push_back(Harness::listener("c", "127.0.0.1:" + std::to_string(third), "tcp4"));
    int holder = ListenOn("127.0.0.1", 0);
    const std::string busy = "127.0.0.1:" + std::to_string(LocalPort(holder));
    h.cfg.Listeners[1].Listen = busy;
    errors::Error err = h.Start();
    ::close(holder);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "listen b on " + busy + ": bind: address already in use");
    EXPECT_TRUE(PortFree("127.0.0.1", h.apiPort));
    EXPECT_TRUE(PortFree("127.0.0.1", third));
    EXPECT_TRUE(PortFree("127.0.0.1", h.adminPort));
    h.DrainLogs();
    EXPECT_TRUE(h.logs.Messages().empty());
  }
  {
    Harness h;
    int holder = ListenOn("127.0.0.1", h.adminPort);
    ASSERT_GE(holder, 0);
    errors::Error err = h.Start();
    ::close(holder);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "listen on admin address " + h.cfg.AdminListen + ": bind: address already in use");
    EXPECT_TRUE(PortFree("127.0.0.1", h.apiPort));
    EXPECT_TRUE(PortFree("::1", h.v6Port));
    h.DrainLogs();
    EXPECT_TRUE(h.logs.Messages().empty());
  }
}

// Many relays at once while the trusted list is reloaded again and again, then a shutdown
// while relays are still open. Its main worth is the run under ThreadSanitizer. With one I/O
// thread, and with two: connections then run on both, as the binary on two cores runs them.
class Threading : public testing::TestWithParam<int> {};

TEST_P(Threading, ParallelRelaysWithReloadsAndShutdownDuringTraffic) {
  Harness h(GetParam());
  Backend backend("pong");
  ASSERT_FALSE(h.Start());

  std::atomic<bool> stopReloads{false};
  std::thread reloader([&] {
    while (!stopReloads.load()) {
      EXPECT_FALSE(h.gw().ReloadTrustedCIDRs());
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kClients = 8, kEach = 25;
  std::atomic<int> relayed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int c = Dial("127.0.0.1", h.apiPort);
        SendAll(c, proxyLine("TCP4", "192.0.2.7", "127.0.0.1", 1000 + t, backend.port()) + "ping");
        ::shutdown(c, SHUT_WR);
        ReadOutcome got = ReadAll(c);
        ::close(c);
        if (got.data == "pong" && got.ended) relayed.fetch_add(1);
      }
    });
  }
  for (auto& c : clients) c.join();
  stopReloads = true;
  reloader.join();
  EXPECT_EQ(relayed.load(), kClients * kEach);
  h.WaitMetric(R"(gateway_connections_total{listener="api",result="completed"} 200)");

  // These relays stay open until the shutdown grace runs out and they are closed by force.
  std::vector<int> open;
  for (int i = 0; i < 4; ++i) {
    int c = Dial("127.0.0.1", h.apiPort);
    SendAll(c, proxyLine("TCP4", "192.0.2.8", "127.0.0.1", 2000 + i, backend.port()) + "x");
    open.push_back(c);
  }
  h.WaitMetric(R"(gateway_active_connections{listener="api"} 4)");
  EXPECT_FALSE(h.Stop());
  for (int c : open) {
    ReadOutcome got = ReadAll(c);
    EXPECT_TRUE(got.ended);
    ::close(c);
  }
  EXPECT_TRUE(h.logs.WaitFor(msg::kGraceExpired));
  EXPECT_TRUE(h.logs.WaitFor(msg::kStopped));
}

INSTANTIATE_TEST_SUITE_P(Gateway, Threading, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("OneIoThread")
                                                  : std::string("TwoIoThreads");
                         });

}  // namespace
}  // namespace ferrox::gateway::gwtest
