// Clients and backends that each follow a script drawn from a seed: headers split anywhere,
// bytes both ways in random pieces, half-closes, resets at random points, stalls that let the
// header deadline or the idle timeout fire. Whatever happens, every connection ends in exactly
// one record, bytes arrive exactly when neither side cut the stream, and the gateway gives back
// every descriptor, buffer and pipe.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/gateway/gateway_test_harness.h"
#include "internal/relay/relay.h"
#include "test/support/descriptors.h"

namespace ferrox::gateway::gwtest {
namespace {

void resetOnClose(int fd) {
  const linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// Sends `data` in the pieces `split` gives (cycled), pausing a little between some.
void sendInPieces(int fd, const std::string& data, const std::vector<std::size_t>& split,
                  std::mt19937& rng) {
  std::size_t off = 0, k = 0;
  while (off < data.size()) {
    const std::size_t n = std::min(data.size() - off, split[k++ % split.size()]);
    if (::send(fd, data.data() + off, n, MSG_NOSIGNAL) <= 0) return;
    off += n;
    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
  }
}

std::string randomBytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

enum class headerPlan { whole, split, garbage, silent, resetInside };
enum class endPlan { halfClose, reset, stall };

// What one client does, and what the backend it reaches does; the backend finds the script by
// the client port named in the header the gateway sends it.
struct script {
  uint16_t clientPort = 0;
  headerPlan header = headerPlan::whole;
  std::vector<std::size_t> split;
  std::string up, down;
  endPlan clientEnd = endPlan::halfClose;
  bool backendResets = false;  // after reading everything, reset instead of replying
  // Filled in by the run.
  std::string gotDown;
  bool downEnded = false;
};

script draw(std::mt19937& rng, uint16_t clientPort) {
  script s;
  s.clientPort = clientPort;
  const int h = static_cast<int>(rng() % 20);
  s.header = h < 10   ? headerPlan::whole
             : h < 16 ? headerPlan::split
             : h < 17 ? headerPlan::garbage
             : h < 18 ? headerPlan::silent
                      : headerPlan::resetInside;
  for (int i = 0; i < 4; ++i) s.split.push_back(1 + rng() % (i == 0 ? 7 : 70000));
  const std::size_t sizes[] = {0, 1, 100, 5000, 200000};
  s.up = randomBytes(rng, sizes[rng() % 5]);
  s.down = randomBytes(rng, sizes[rng() % 5]);
  const int e = static_cast<int>(rng() % 10);
  s.clientEnd = e < 7 ? endPlan::halfClose : e < 9 ? endPlan::reset : endPlan::stall;
  s.backendResets = rng() % 10 == 0;
  return s;
}

// Reads the header line ferrox sends before the client's bytes.
std::optional<uint16_t> readClientPort(int fd) {
  std::string line;
  char c;
  while (line.size() < 120 && ::recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (c == '\n') break;
  }
  // "PROXY TCP4 <client> <dst> <client port> <dst port>\r\n"
  std::vector<std::string> f;
  std::size_t p = 0;
  while (p < line.size()) {
    std::size_t q = line.find_first_of(" \r", p);
    if (q == std::string::npos) break;
    f.push_back(line.substr(p, q - p));
    p = q + 1;
  }
  if (f.size() < 5) return std::nullopt;
  return static_cast<uint16_t>(std::stoi(f[4]));
}

class scriptedBackend {
 public:
  explicit scriptedBackend(std::map<uint16_t, script*>& scripts)
      : scripts_(scripts), fd_(ListenOn("127.0.0.1", 0)) {
    port_ = LocalPort(fd_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        conns_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~scriptedBackend() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve(int c) {
    auto port = readClientPort(c);
    script* s = port && scripts_.count(*port) ? scripts_.at(*port) : nullptr;
    if (s == nullptr) {
      ::close(c);
      return;
    }
    std::string got = ReadAll(c, 20s).data;
    {
      std::lock_guard lock(mu_);
      received_[s->clientPort] = got;
    }
    if (s->backendResets) {
      resetOnClose(c);
      ::close(c);
      return;
    }
    std::mt19937 rng(s->clientPort);
    sendInPieces(c, s->down, s->split, rng);
    ::close(c);
  }

 public:
  std::string received(uint16_t clientPort) {
    std::lock_guard lock(mu_);
    return received_.count(clientPort) ? received_[clientPort] : "<nothing>";
  }

 private:
  std::map<uint16_t, script*>& scripts_;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::map<uint16_t, std::string> received_;
};

void runClient(script& s, uint16_t gwPort, uint16_t backendPort, uint32_t seed) {
  std::mt19937 rng(seed);
  int fd = Dial("127.0.0.1", gwPort);
  const std::string header = proxyLine("TCP4", "192.0.2.7", "127.0.0.1", s.clientPort, backendPort);
  switch (s.header) {
    case headerPlan::whole:
      SendAll(fd, header + s.up.substr(0, std::min<std::size_t>(s.up.size(), 3000)));
      sendInPieces(fd, s.up.substr(std::min<std::size_t>(s.up.size(), 3000)), s.split, rng);
      break;
    case headerPlan::split:
      sendInPieces(fd, header, {1 + rng() % 9}, rng);
      sendInPieces(fd, s.up, s.split, rng);
      break;
    case headerPlan::garbage:
      SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
      break;
    case headerPlan::silent:
      break;  // the header deadline ends it
    case headerPlan::resetInside:
      SendAll(fd, header.substr(0, 1 + rng() % (header.size() - 2)));
      resetOnClose(fd);
      ::close(fd);
      return;
  }
  switch (s.clientEnd) {
    case endPlan::halfClose:
      ::shutdown(fd, SHUT_WR);
      break;
    case endPlan::reset:
      resetOnClose(fd);
      ::close(fd);
      return;
    case endPlan::stall:
      break;  // neither side sends more: the idle timeout ends it
  }
  ReadOutcome got = ReadAll(fd, 20s);
  s.gotDown = got.data;
  s.downEnded = got.ended;
  ::close(fd);
}

TEST(Gateway, ScriptedClientsAndBackendsEachEndInOneRecord) {
  constexpr int kRounds = 3, kClients = 24;
  for (int round = 0; round < kRounds; ++round) {
    const uint32_t seed = 1000 + static_cast<uint32_t>(round);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<script> scripts;
    std::map<uint16_t, script*> byPort;
    for (int i = 0; i < kClients; ++i)
      scripts.push_back(draw(rng, static_cast<uint16_t>(20000 + i)));
    for (script& s : scripts) byPort[s.clientPort] = &s;

    scriptedBackend backend(byPort);
    std::size_t fdsBefore = 0;
    {
      Harness h;  // its reserved ports stay bound for the rest of the process
      fdsBefore = testsupport::OpenDescriptors(/*pipes=*/false);
      h.cfg.ProxyHeaderTimeout = ms(300);
      h.cfg.IdleTimeout = ms(400);
      h.cfg.Listeners[0].BackendProxyProtocol = "v1";
      ASSERT_FALSE(h.Start());

      std::vector<std::thread> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(runClient, std::ref(scripts[i]), h.apiPort, backend.port(),
                             seed * 100 + static_cast<uint32_t>(i));
      }
      for (auto& t : clients) t.join();

      // One record per connection, closed or rejected, and no more. A header refusal names
      // the peer by address alone, so refusals are counted; closed records carry the client
      // port of the header and are told apart.
      std::size_t total = 0;
      std::map<uint16_t, std::vector<Record>> closed;  // by the header's client port
      auto countAll = [&] {
        total = 0;
        closed.clear();
        for (const Record& r : h.logs.All()) {
          const std::string m = msgOf(r);
          if (m == msgText(msg::kRejected)) ++total;
          if (m != msgText(msg::kClosed)) continue;
          ++total;
          closed[static_cast<uint16_t>(std::stoi(field(r, "client_port")))].push_back(r);
        }
      };
      for (int i = 0; i < 500; ++i) {
        countAll();
        if (total >= scripts.size()) break;
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_FALSE(h.Stop());
      h.DrainLogs();
      countAll();
      EXPECT_EQ(total, scripts.size());
      for (const script& s : scripts) {
        SCOPED_TRACE("client port " + std::to_string(s.clientPort));
        const std::vector<Record>& mine = closed[s.clientPort];
        EXPECT_LE(mine.size(), 1u);
        const bool headerSent = s.header == headerPlan::whole || s.header == headerPlan::split;
        if (!headerSent) {
          EXPECT_TRUE(mine.empty());
          continue;
        }
        // Nobody cut anything: both streams arrive whole, and the record says so.
        const bool clean = s.clientEnd == endPlan::halfClose && !s.backendResets;
        if (!clean) continue;
        ASSERT_EQ(mine.size(), 1u) << "a clean exchange ended without a closed record";
        const Record& r = mine.front();
        EXPECT_EQ(field(r, "close_reason"), "complete");
        EXPECT_EQ(backend.received(s.clientPort), s.up);
        EXPECT_EQ(s.gotDown, s.down);
        EXPECT_TRUE(s.downEnded);
        EXPECT_EQ(field(r, "bytes_up"), std::to_string(s.up.size()));
        EXPECT_EQ(field(r, "bytes_down"), std::to_string(s.down.size()));
      }
    }
    EXPECT_EQ(relay::BuffersInUse(), 0);
    EXPECT_EQ(relay::PipesInUse(), 0);
    // The gateway's sockets, loops' epoll and event descriptors are gone with it.
    EXPECT_EQ(testsupport::OpenDescriptors(/*pipes=*/false), fdsBefore);
  }
}

}  // namespace
}  // namespace ferrox::gateway::gwtest
