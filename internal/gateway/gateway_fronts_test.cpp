// The gateway behind the fronts operators run: v2 headers and what their records say, health
// probes, the refusals that keep a header from turning the gateway against itself, static
// backends, the header handed on to a backend, the idle timeout and the bounded shutdown.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <span>

#include "internal/gateway/gateway_test_harness.h"
#include "internal/observability/metrics.h"
#include "internal/proxyproto/proxyproto.h"

namespace ferrox::gateway::gwtest {
namespace {

// ---------------------------------------------------------------------------------------------
// v2 headers as a front sends them, built byte by byte.

std::string be16(uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

std::string ipv4Bytes(const std::string& ip) {
  in_addr a{};
  inet_pton(AF_INET, ip.c_str(), &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

std::string tlv(uint8_t type, const std::string& value) {
  return static_cast<char>(type) + be16(static_cast<uint16_t>(value.size())) + value;
}

// PROXY over TCP4, with the TLVs given whole; no CRC32c.
std::string v2Header(const std::string& src, const std::string& dst, uint16_t sport, uint16_t dport,
                     const std::string& tlvs = "") {
  std::string body = ipv4Bytes(src) + ipv4Bytes(dst) + be16(sport) + be16(dport) + tlvs;
  return std::string("\r\n\r\n\0\r\nQUIT\n", 12) + "\x21\x11" +
         be16(static_cast<uint16_t>(body.size())) + body;
}

// What a front's health check sends: LOCAL, no addresses.
std::string v2Local() {
  return std::string("\r\n\r\n\0\r\nQUIT\n", 12) + std::string("\x20\x00\x00\x00", 4);
}

const std::string kAuthority = tlv(0x02, "lb.example");
const std::string kUniqueID = tlv(0x05, "id-1");
const std::string kAws = tlv(0xEA, "\x01vpce-0123");
const std::string kAzure = tlv(0xEE, std::string("\x01\x78\x56\x34\x12", 5));  // 0x12345678
const std::string kGcp = tlv(0xE0, std::string("\x00\x00\x00\x00\x00\x00\x01\x02", 8));
const std::string kNoop = tlv(0x04, std::string("\0\0", 2));

std::string metricLine(std::string_view name, const std::string& listener, const std::string& v) {
  return std::string(name) + "{listener=\"" + listener + "\"} " + v;
}

bool contains(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

// ---------------------------------------------------------------------------------------------

// v2 headers are relayed like v1 lines; their records add the version and the TLVs present,
// in a fixed order whatever the header's, after every attribute a v1 record has.
TEST(Fronts, V2RecordsAddVersionAndTlvs) {
  Harness h;
  h.cfg.Listeners[0].ProxyProtocol = {"v1", "v2"};
  Backend backend("world");
  ASSERT_FALSE(h.Start());
  const uint16_t bp = backend.port();
  struct Case {
    const char* name;
    std::string header;
    Record extra;
  } cases[] = {
      {"v1 stays as it was", proxyLine("TCP4", "192.0.2.7", "127.0.0.1", 600, bp), {}},
      {"v2 without tlvs", v2Header("192.0.2.7", "127.0.0.1", 600, bp), {{"proxy_version", "v2"}}},
      {"v2 every tlv",
       v2Header("192.0.2.7", "127.0.0.1", 600, bp,
                kGcp + kNoop + kAzure + kAws + kUniqueID + kAuthority),
       {{"proxy_version", "v2"},
        {"authority", "lb.example"},
        {"unique_id", "id-1"},
        {"aws_vpce_id", "vpce-0123"},
        {"azure_private_link_id", "305419896"},
        {"gcp_psc_connection_id", "258"}}},
  };
  size_t n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ReadOutcome got = Talk(h.apiPort, tc.header + "hello");
    EXPECT_EQ(got.data, "world");
    EXPECT_EQ(backend.received(n), "hello");
    h.logs.ExpectClosed({.destinationPort = bp, .up = "5", .down = "5", .extra = tc.extra}, n++);
  }
  EXPECT_FALSE(h.Stop());
}

// Refusals that name the header's fields add the v2 attributes last, after "error".
TEST(Fronts, V2RejectionRecordsAddVersionAndTlvs) {
  Harness h;
  h.cfg.Listeners[0].ProxyProtocol = {"v2"};
  ASSERT_FALSE(h.Start());
  const uint16_t closedPort = ReservePort();
  struct Case {
    const char* name;
    std::string header;
    Record want;
  } cases[] = {
      {"port denied",
       v2Header("192.0.2.7", "127.0.0.1", 600, 80, kAuthority),
       {{"reason", word(Reason::DestinationPortDenied)},
        {"peer_ip", "127.0.0.1"},
        {"client_ip", "192.0.2.7"},
        {"destination_ip", "127.0.0.1"},
        {"destination_port", "80"},
        {"proxy_version", "v2"},
        {"authority", "lb.example"}}},
      {"dial failed",
       v2Header("192.0.2.7", "127.0.0.1", 600, closedPort, kAws),
       {{"reason", word(Reason::BackendDialFailed)},
        {"peer_ip", "127.0.0.1"},
        {"client_ip", "192.0.2.7"},
        {"destination_ip", "127.0.0.1"},
        {"destination_port", std::to_string(closedPort)},
        {"error", "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connection refused"},
        {"proxy_version", "v2"},
        {"aws_vpce_id", "vpce-0123"}}},
  };
  size_t n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Talk(h.apiPort, tc.header).data, "");
    Record want = {{"listener", "api"}};
    want.insert(want.end(), tc.want.begin(), tc.want.end());
    h.logs.ExpectRejected(want, n++);
  }
  EXPECT_FALSE(h.Stop());
}

// ---------------------------------------------------------------------------------------------
// Health probes: closed at once, nothing dialled, no record, counted as probes and neither as
// refusals nor as accepted connections (nor in the lifetime histogram).

struct ProbeCase {
  std::string name;
  bool healthProbes;
  std::function<std::string(uint16_t self)> header;  // given the listener's own port
  // The refusal when it is no probe ("" for a probe).
  std::string reason;
};

void PrintTo(const ProbeCase& c, std::ostream* os) {
  *os << c.name;
}

class Probes : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probes, ClosedAtOnceWithoutRecord) {
  const ProbeCase& tc = GetParam();
  Harness h;
  h.cfg.Listeners[0].ProxyProtocol = {"v1", "v2"};
  h.cfg.Listeners[0].HealthProbes = tc.healthProbes;
  ASSERT_FALSE(h.Start());

  // The probe keeps its side open: the gateway ends the connection.
  int c = Dial("127.0.0.1", h.apiPort);
  SendAll(c, tc.header(h.apiPort));
  ReadOutcome got = ReadAll(c);
  ::close(c);
  EXPECT_EQ(got.data, "");
  EXPECT_TRUE(got.ended);

  h.WaitMetric(R"(gateway_active_connections{listener="api"} 0)");
  const std::string probes = std::string(observability::names::kHealthProbesTotal);
  if (!tc.reason.empty()) {
    ASSERT_TRUE(h.logs.WaitFor(msg::kRejected,
                               [&](const Record& r) { return field(r, "reason") == tc.reason; }));
    const std::string m = h.Metrics();
    EXPECT_TRUE(contains(m, metricLine(probes, "api", "0"))) << m;
    EXPECT_TRUE(contains(m, R"(gateway_connections_total{listener="api",result="accepted"} 1)"))
        << m;
    EXPECT_TRUE(contains(m, R"(gateway_connection_duration_seconds_count{listener="api"} 1)"));
    EXPECT_FALSE(h.Stop());
    return;
  }
  const std::string m = h.Metrics();
  EXPECT_TRUE(contains(m, metricLine(probes, "api", "1"))) << m;
  EXPECT_TRUE(contains(m, R"(gateway_connections_total{listener="api",result="accepted"} 0)")) << m;
  EXPECT_TRUE(contains(m, R"(gateway_connection_duration_seconds_count{listener="api"} 0)")) << m;
  EXPECT_TRUE(contains(m, R"(gateway_header_wait_seconds_count{listener="api"} 0)")) << m;
  EXPECT_TRUE(contains(m, R"(gateway_connections_total{listener="api",result="completed"} 0)"));
  EXPECT_EQ(m.find("gateway_rejections_total{"), std::string::npos) << m;
  EXPECT_FALSE(h.Stop());
  ASSERT_TRUE(h.logs.WaitFor(msg::kStopped));
  EXPECT_EQ(h.logs.Messages(),
            (std::vector<std::string>{msgText(msg::kReady), msgText(msg::kStopped)}));
}

std::string v1NamingSelf(uint16_t self) {
  return proxyLine("TCP4", "127.0.0.1", "127.0.0.1", 40000, self);
}

INSTANTIATE_TEST_SUITE_P(
    Fronts, Probes,
    ::testing::Values(ProbeCase{"v2_local", false, [](uint16_t) { return v2Local(); }, ""},
                      ProbeCase{"v2_local_with_tlvs", false,
                                [](uint16_t) {
                                  return v2Local().substr(0, 14) +
                                         be16(static_cast<uint16_t>(kUniqueID.size())) + kUniqueID;
                                },
                                ""},
                      // Nothing to dial without a static backend: what follows is not read.
                      ProbeCase{"v2_local_with_data_on_a_header_routed_listener", false,
                                [](uint16_t) { return v2Local() + "GET / HTTP/1.0\r\n\r\n"; }, ""},
                      ProbeCase{"v1_unknown", true,
                                [](uint16_t) { return std::string("PROXY UNKNOWN\r\n"); }, ""},
                      ProbeCase{"v1_unknown_without_health_probes", false,
                                [](uint16_t) { return std::string("PROXY UNKNOWN\r\n"); },
                                word(Reason::UnsupportedFamily)},
                      ProbeCase{"v1_naming_the_listener", true, v1NamingSelf, ""},
                      ProbeCase{"v1_naming_the_listener_without_health_probes", false, v1NamingSelf,
                                word(Reason::DestinationIsGateway)},
                      ProbeCase{"v2_naming_the_listener", true,
                                [](uint16_t self) {
                                  return v2Header("127.0.0.1", "127.0.0.1", 40000, self);
                                },
                                ""}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Never a dial to the gateway's own sockets.

TEST(Fronts, HeaderNamingAGatewaySocketIsRefused) {
  Harness h;
  const uint16_t otherPort = ReservePort();
  h.cfg.Listeners.push_back(
      Harness::listener("other", "127.0.0.1:" + std::to_string(otherPort), "tcp4"));
  ASSERT_FALSE(h.Start());
  struct Case {
    const char* name;
    uint16_t port;
  } cases[] = {
      {"its own listener", h.apiPort},
      {"another listener", otherPort},
      {"the admin address", h.adminPort},
  };
  size_t n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string header = proxyLine("TCP4", "192.0.2.7", "127.0.0.1", 600, tc.port);
    EXPECT_EQ(Talk(h.apiPort, header + "GET /metrics HTTP/1.0\r\n\r\n").data, "");
    h.logs.ExpectRejected({{"listener", "api"},
                           {"reason", word(Reason::DestinationIsGateway)},
                           {"peer_ip", "127.0.0.1"},
                           {"client_ip", "192.0.2.7"},
                           {"destination_ip", "127.0.0.1"},
                           {"destination_port", std::to_string(tc.port)}},
                          n++);
  }
  // Not one dial reached a listener of the gateway.
  const std::string m = h.Metrics();
  EXPECT_TRUE(contains(m, R"(gateway_connections_total{listener="api",result="accepted"} 3)")) << m;
  EXPECT_EQ(m.find(R"(gateway_connections_total{listener="other",result="accepted"} 1)"),
            std::string::npos);
  EXPECT_TRUE(contains(m, "gateway_rejections_total{listener=\"api\",reason=\"" +
                              word(Reason::DestinationIsGateway) + "\"} 3"));
  EXPECT_FALSE(h.Stop());
}

// Listener "api" behind a balancer that speaks v2: every connection goes to 127.0.0.1:`port`.
config::ListenerConfig& staticBehindBalancer(Harness& h, uint16_t port) {
  auto& l = h.cfg.Listeners[0];
  l.Backend = "static";
  l.BackendAddress = "127.0.0.1:" + std::to_string(port);
  l.ProxyProtocol = {"v2"};
  return l;
}

// Behind a balancer the header names the balancer: a static backend dials its own address,
// and the header's destination is recorded without being checked.
TEST(Fronts, StaticBackendDialsItsAddressAndRecordsTheHeader) {
  Harness h;
  Backend backend("static");
  auto& l = staticBehindBalancer(h, backend.port());
  // Neither the balancer's address nor its port is allowed.
  l.AllowedDestinationPorts = {config::PortRange{8080, 8080}};
  ASSERT_FALSE(h.Start());

  ReadOutcome got = Talk(h.apiPort, v2Header("192.0.2.7", "203.0.113.9", 600, 443, kAws) + "hi");
  EXPECT_EQ(got.data, "static");
  EXPECT_EQ(backend.received(0), "hi");
  h.logs.ExpectClosed({.destinationIP = "203.0.113.9",
                       .destinationPort = 443,
                       .up = "2",
                       .down = "6",
                       .extra = {{"proxy_version", "v2"}, {"aws_vpce_id", "vpce-0123"}}});
  EXPECT_FALSE(h.Stop());
}

TEST(Fronts, StaticBackendNamingAGatewaySocketIsNeverDialled) {
  Harness h;
  h.cfg.Listeners[0].Backend = "static";
  h.cfg.Listeners[0].BackendAddress = "127.0.0.1:" + std::to_string(h.adminPort);
  ASSERT_FALSE(h.Start());
  EXPECT_EQ(Talk(h.apiPort, proxyLine("TCP4", "192.0.2.7", "203.0.113.9", 600, 443)).data, "");
  auto rec = h.logs.WaitFor(msg::kRejected);
  ASSERT_TRUE(rec);
  EXPECT_EQ(field(*rec, "reason"), word(Reason::DestinationIsGateway));
  EXPECT_EQ(field(*rec, "destination_ip"), "203.0.113.9");
  EXPECT_FALSE(h.Stop());
}

// ---------------------------------------------------------------------------------------------
// The header handed on to a backend that reads the client from it: written before the
// client's bytes, and not counted as theirs.

struct SentHeader {
  proxyproto::Header header;
  std::string rest;  // what followed it
};

// Parses the header at the start of what the backend received.
std::optional<SentHeader> parseSent(const std::string& got) {
  if (got.rfind("PROXY ", 0) == 0) {
    auto end = got.find("\r\n");
    if (end == std::string::npos) return std::nullopt;
    auto h = proxyproto::ParseV1Line(std::string_view(got).substr(0, end));
    if (!h.ok()) return std::nullopt;
    return SentHeader{*h, got.substr(end + 2)};
  }
  if (got.size() < 16) return std::nullopt;
  const size_t len = 16 + ((static_cast<uint8_t>(got[14]) << 8) | static_cast<uint8_t>(got[15]));
  if (got.size() < len) return std::nullopt;
  auto h = proxyproto::ParseV2(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(got.data()), len));
  if (!h.ok()) return std::nullopt;
  return SentHeader{*h, got.substr(len)};
}

TEST(Fronts, HeaderSentToTheBackend) {
  struct Case {
    const char* name;
    std::string send;  // backend_proxy_protocol
    bool v2In;
    uint8_t wantVersion;
    // Of the received TLVs, unique id and authority are handed on (v2 out only).
    bool wantTlvs;
  } cases[] = {
      {"v1 from v1", "v1", false, 1, false},
      {"v1 from v2", "v1", true, 1, false},
      {"v2 from v2", "v2", true, 2, true},
      {"v2 from v1", "v2", false, 2, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    h.cfg.Listeners[0].ProxyProtocol = {"v1", "v2"};
    h.cfg.Listeners[0].BackendProxyProtocol = tc.send;
    Backend backend("ok");
    ASSERT_FALSE(h.Start());
    const uint16_t bp = backend.port();
    const std::string header =
        tc.v2In ? v2Header("192.0.2.7", "127.0.0.1", 600, bp, kAuthority + kAws + kUniqueID)
                : proxyLine("TCP4", "192.0.2.7", "127.0.0.1", 600, bp);
    EXPECT_EQ(Talk(h.apiPort, header + "payload").data, "ok");

    auto sent = parseSent(backend.received(0));
    ASSERT_TRUE(sent) << backend.received(0);
    const proxyproto::Header& got = sent->header;
    EXPECT_EQ(got.Version, tc.wantVersion);
    EXPECT_EQ(got.Family, proxyproto::Family::TCP4);
    EXPECT_EQ(got.SourceIP.String() + ":" + std::to_string(got.SourcePort), "192.0.2.7:600");
    EXPECT_EQ(got.DestinationIP.String() + ":" + std::to_string(got.DestinationPort),
              "127.0.0.1:" + std::to_string(bp));
    if (tc.wantTlvs) {
      ASSERT_TRUE(got.Tlvs);
      EXPECT_EQ(got.Tlvs->Authority, "lb.example");
      EXPECT_EQ(got.Tlvs->UniqueID, "id-1");
      EXPECT_FALSE(got.Tlvs->AwsVpceID);
    } else if (got.Tlvs) {
      EXPECT_FALSE(got.Tlvs->Authority || got.Tlvs->UniqueID);
    }
    EXPECT_EQ(sent->rest, "payload");
    // The header written to the backend is not the client's: "payload" alone counts as up.
    const Record v2Fields = {{"proxy_version", "v2"},
                             {"authority", "lb.example"},
                             {"unique_id", "id-1"},
                             {"aws_vpce_id", "vpce-0123"}};
    h.logs.ExpectClosed(
        {.destinationPort = bp, .up = "7", .down = "2", .extra = tc.v2In ? v2Fields : Record{}});
    EXPECT_FALSE(h.Stop());
  }
}

// Before a static backend a front's check that sends a request after its LOCAL header (an
// HTTP check) is relayed, so that it tests the whole path, between the connection's real
// endpoints; it stays a probe: counted as one, no record, not a completed connection. One
// that sends nothing and ends is closed as before, nothing dialled.
TEST(Fronts, LocalWithDataBeforeAStaticBackendIsRelayedAsAProbe) {
  struct Case {
    const char* name;
    std::string sendHeader;  // backend_proxy_protocol
    std::string request;     // after the LOCAL header
    bool apart;              // sent after the header in a write of its own
  } cases[] = {
      {"request with the header", "", "GET / HTTP/1.0\r\n\r\n", false},
      {"request after the header", "", "GET / HTTP/1.0\r\n\r\n", true},
      {"backend told the real endpoints", "v2", "GET / HTTP/1.0\r\n\r\n", false},
      {"nothing", "", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    Backend backend("HTTP/1.0 200 OK\r\n\r\n");
    staticBehindBalancer(h, backend.port()).BackendProxyProtocol = tc.sendHeader;
    ASSERT_FALSE(h.Start());

    int c = Dial("127.0.0.1", h.apiPort);
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ASSERT_EQ(::getsockname(c, reinterpret_cast<sockaddr*>(&self), &len), 0);
    if (tc.apart) {
      SendAll(c, v2Local());
      // Either way the request is relayed: whether the header read took it along or not.
      std::this_thread::sleep_for(50ms);
      SendAll(c, tc.request);
    } else {
      SendAll(c, v2Local() + tc.request);
    }
    ::shutdown(c, SHUT_WR);
    ReadOutcome got = ReadAll(c);
    ::close(c);
    EXPECT_TRUE(got.ended);

    h.WaitMetric(R"(gateway_active_connections{listener="api"} 0)");
    const std::string m = h.Metrics();
    const std::string probes = std::string(observability::names::kHealthProbesTotal);
    EXPECT_TRUE(contains(m, metricLine(probes, "api", "1"))) << m;
    EXPECT_TRUE(contains(m, R"(gateway_connections_total{listener="api",result="completed"} 0)"))
        << m;
    EXPECT_EQ(m.find("gateway_rejections_total{"), std::string::npos) << m;
    if (tc.request.empty()) {
      EXPECT_EQ(got.data, "");
      EXPECT_EQ(backend.accepted(), 0);
    } else {
      EXPECT_EQ(got.data, "HTTP/1.0 200 OK\r\n\r\n");
      std::string rest = backend.received(0);
      if (!tc.sendHeader.empty()) {
        auto sent = parseSent(rest);
        ASSERT_TRUE(sent) << rest;
        EXPECT_EQ(sent->header.Version, 2);
        EXPECT_FALSE(sent->header.Local);
        EXPECT_EQ(sent->header.SourceIP.String() + ":" + std::to_string(sent->header.SourcePort),
                  "127.0.0.1:" + std::to_string(ntohs(self.sin_port)));
        EXPECT_EQ(sent->header.DestinationIP.String() + ":" +
                      std::to_string(sent->header.DestinationPort),
                  "127.0.0.1:" + std::to_string(h.apiPort));
        rest = sent->rest;
      }
      EXPECT_EQ(rest, tc.request);
    }
    EXPECT_FALSE(h.Stop());
    ASSERT_TRUE(h.logs.WaitFor(msg::kStopped));
    EXPECT_EQ(h.logs.Messages(),
              (std::vector<std::string>{msgText(msg::kReady), msgText(msg::kStopped)}));
  }
}

// ---------------------------------------------------------------------------------------------

// A relay silent both ways for the idle timeout is closed, and says so.
TEST(Fronts, IdleRelayIsClosed) {
  Harness h;
  h.cfg.IdleTimeout = ms(300);
  Backend backend("");  // answers only once the client has finished, which it never does
  ASSERT_FALSE(h.Start());
  int c = Dial("127.0.0.1", h.apiPort);
  SendAll(c, proxyLine("TCP4", "192.0.2.7", "127.0.0.1", 600, backend.port()) + "x");
  ReadOutcome got = ReadAll(c, 10s);
  ::close(c);
  EXPECT_TRUE(got.ended);
  h.logs.ExpectClosed(
      {.destinationPort = backend.port(), .up = "1", .down = "0", .closeReason = "idle_timeout"});
  EXPECT_FALSE(h.Stop());
}

// The longest header timeout a configuration accepts is a far deadline, not one that wrapped
// into the past and refused every connection at once.
TEST(Fronts, LongestHeaderTimeoutWaitsForTheHeader) {
  Harness h;
  h.cfg.ProxyHeaderTimeout = config::Duration{std::numeric_limits<int64_t>::max()};
  Backend backend("ok");
  ASSERT_FALSE(h.Start());
  const std::string line = proxyLine("TCP4", "192.0.2.7", "127.0.0.1", 600, backend.port());
  int c = Dial("127.0.0.1", h.apiPort);
  SendAll(c, line.substr(0, 10));
  std::this_thread::sleep_for(100ms);
  SendAll(c, line.substr(10) + "late");
  ::shutdown(c, SHUT_WR);
  EXPECT_EQ(ReadAll(c).data, "ok");
  ::close(c);
  EXPECT_EQ(backend.received(0), "late");
  EXPECT_FALSE(h.logs.WaitFor(msg::kRejected, nullptr, 0ms));
  EXPECT_FALSE(h.Stop());
}

// A dial that would outlast the shutdown grace ends at the forced close: the dial timeout is
// far beyond the time Stop waits for Run.
TEST(Fronts, ForcedCloseEndsADialInProgress) {
  Harness h;
  h.cfg.ShutdownGrace = ms(300);
  h.cfg.BackendDialTimeout = config::Duration{int64_t{120} * 1'000'000'000};
  ASSERT_FALSE(h.Start());
  // A listener with a full accept queue drops further SYNs: a dial to it hangs.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len;
  sockaddr_storage ss = SockAddr("127.0.0.1", 0, len);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&ss), len), 0);
  ASSERT_EQ(::listen(silent, 0), 0);
  const uint16_t port = LocalPort(silent);
  int filler = Dial("127.0.0.1", port);

  int c = Dial("127.0.0.1", h.apiPort);
  SendAll(c, proxyLine("TCP4", "192.0.2.7", "127.0.0.1", 600, port));
  ASSERT_TRUE(h.WaitMetric(R"(gateway_active_connections{listener="api"} 1)"));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(h.Stop());
  EXPECT_TRUE(ReadAll(c).ended);
  ::close(c);
  ::close(filler);
  ::close(silent);
  ASSERT_TRUE(h.logs.WaitFor(msg::kStopped));

  std::vector<std::string> order;
  for (const auto& r : h.logs.All()) {
    if (msgOf(r) != msg::kReady) order.push_back(msgOf(r) + "/" + field(r, "reason"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       msgText(msg::kGraceExpired) + "/<absent>",
                       msgText(msg::kRejected) + "/" + word(Reason::BackendDialFailed),
                       msgText(msg::kStopped) + "/<absent>"}));
}

}  // namespace
}  // namespace ferrox::gateway::gwtest
