#include "internal/relay/relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <coroutine>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/loop/loop.h"
#include "internal/loop/socket.h"
#include "internal/loop/task.h"
#include "internal/relay/pool.h"
#include "test/support/descriptors.h"

namespace ferrox::relay {
namespace {

using detail::kBufferSize;
using namespace std::chrono_literals;

// As the binary does: a write or splice into a reset socket must come back as an error.
const bool sigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// How a relay is run: copy mode and the loopback address family.
struct Kind {
  bool splice;
  bool v6;
};

const auto kKinds =
    testing::Values(Kind{false, false}, Kind{true, false}, Kind{false, true}, Kind{true, true});

std::string kindName(const Kind& s) {
  return std::string(s.splice ? "Splice" : "Copy") + (s.v6 ? "V6" : "V4");
}

std::string kindTestName(const testing::TestParamInfo<Kind>& info) {
  return kindName(info.param);
}

std::vector<uint8_t> bytesOf(std::string_view s) {
  return {s.begin(), s.end()};
}

std::string errnoText(int err) {
  return err == 0 ? "end of stream" : std::strerror(err);
}

// Blocking helpers for the test's own ends of the connections (blocking descriptors).
void send(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "send: " << errnoText(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Waits for `fd` to be readable when it is non-blocking (a relay's own end).
ssize_t recvSome(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got >= 0 || errno == EINTR) {
      if (got >= 0) return got;
      continue;
    }
    if (errno != EAGAIN) return got;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, -1);
  }
}

std::string readExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t got = 0; got < n;) {
    ssize_t m = recvSome(fd, out.data() + got, n - got);
    if (m <= 0) {
      ADD_FAILURE() << "read: " << errnoText(m == 0 ? 0 : errno) << " after " << got << " bytes";
      out.resize(got);
      return out;
    }
    got += static_cast<std::size_t>(m);
  }
  return out;
}

// Reads until the stream ends, cleanly or not: the bytes and how it ended (0 for end of
// stream, else the errno).
struct Ending {
  std::string bytes;
  int err = 0;
};

Ending readToEnd(int fd) {
  Ending out;
  char buf[4096];
  for (;;) {
    ssize_t n = recvSome(fd, buf, sizeof buf);
    if (n < 0) {
      out.err = errno;
      return out;
    }
    if (n == 0) return out;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads until end of stream; fails the test on any other error.
std::string readToEof(int fd) {
  Ending e = readToEnd(fd);
  if (e.err != 0) ADD_FAILURE() << "read: " << errnoText(e.err);
  return e.bytes;
}

// True when nothing is waiting and the stream has not ended either: no half-close arrived.
bool stillOpenAndQuiet(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

void shutWrite(int fd) {
  ::shutdown(fd, SHUT_WR);
}

// Writes without blocking until the bytes stop moving for a while: every buffer between this
// socket and a peer that does not read is full, and the relay is stuck writing. Returns the
// count written.
std::size_t fillUntilStalled(int fd) {
  std::string chunk(1 << 16, 'z');
  std::size_t total = 0;
  auto lastMove = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - lastMove < 200ms) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      lastMove = std::chrono::steady_clock::now();
    } else if (errno == EAGAIN) {
      std::this_thread::sleep_for(5ms);
    } else {
      ADD_FAILURE() << "write: " << errnoText(errno);
      break;
    }
  }
  return total;
}

// A loop run by one thread, as each I/O thread of the gateway runs its own: the relay's sockets
// belong to it, the test's own ends are driven with blocking calls.
class TestLoop {
 public:
  TestLoop() : thread_([this] { lp_.Run(); }) {}
  ~TestLoop() {
    lp_.Stop();
    thread_.join();
  }

  loop::Loop& lp() { return lp_; }

  // Runs `f` on the loop's thread and waits for it.
  template <typename F>
  void runOn(F f) {
    std::promise<void> done;
    lp_.Post([&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  loop::Loop lp_;
  std::thread thread_;
};

// The test's end of a connection: a blocking descriptor.
struct Peer {
  int fd = -1;
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void reset(Peer& p) {
  const linger lg{1, 0};
  ::setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  p.close();
}

// Options of the test's end that only count when set before the connection is made.
using PeerSetup = std::function<void(int fd)>;

// A loopback TCP connection: the relay's end on the loop, the test's end blocking.
struct Conn {
  Conn(TestLoop& loop, bool v6, const PeerSetup& setup = {}) : loop_(loop) {
    const int family = v6 ? AF_INET6 : AF_INET;
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a;
    }
    const int lis = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(lis, reinterpret_cast<sockaddr*>(&ss), len), 0) << errnoText(errno);
    EXPECT_EQ(::listen(lis, 1), 0);
    EXPECT_EQ(::getsockname(lis, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    peer.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (setup) setup(peer.fd);
    EXPECT_EQ(::connect(peer.fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << errnoText(errno);
    const int fd = ::accept4(lis, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    EXPECT_GE(fd, 0) << errnoText(errno);
    ::close(lis);
    loop.runOn([&] { EXPECT_FALSE(relay.Open(loop.lp(), fd)); });
  }
  // The relay's socket belongs to the loop's thread.
  ~Conn() {
    loop_.runOn([this] { relay.Close(); });
  }

  TestLoop& loop_;
  loop::Socket relay;  // the relay's end
  Peer peer;           // driven by the test with blocking calls
};

// A relay owned as the gateway owns it: both sockets are closed when it is over, which also
// passes the last end of stream on.
class LiveRelay final : public Owner {
 public:
  LiveRelay(TestLoop& loop, const Kind& s, std::vector<uint8_t> leftover = {}, Options opts = {},
            bool closeWhenDone = true, const PeerSetup& clientSetup = {},
            const PeerSetup& backendSetup = {})
      : loop_(loop),
        client(loop, s.v6, clientSetup),
        backend(loop, s.v6, backendSetup),
        closeWhenDone_(closeWhenDone),
        result_(done_.get_future()) {
    opts.Splice = s.splice;
    opts.CopyWhileSpare = false;  // a test loop mostly waits: the splice path must still run
    loop.lp().Post([this, opts, l = std::move(leftover)]() mutable {
      inStart_ = true;
      relay.Start(client.relay, backend.relay, std::move(l), *this, opts);
      inStart_ = false;
    });
  }

  // A relay still running when a test gives up is ended by closing its sockets, so that
  // nothing reports to it after it is gone.
  ~LiveRelay() {
    if (!result_.valid()) return;
    closeRelaySockets();
    result_.wait();
  }

  // The wait is only a guard against a hung test, not a speed check.
  Result finish() {
    if (result_.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "relay did not end";
      std::abort();
    }
    return result_.get();
  }

  bool over() const { return result_.wait_for(0s) == std::future_status::ready; }

  void closeRelaySockets() {
    loop_.runOn([this] {
      client.relay.Close();
      backend.relay.Close();
    });
  }

  void OnRelayDone(const Result& r) override {
    EXPECT_FALSE(inStart_) << "told inside Start";
    EXPECT_EQ(++calls_, 1) << "told more than once";
    if (calls_ > 1) return;
    if (closeWhenDone_) {
      client.relay.Close();
      backend.relay.Close();
    }
    done_.set_value(r);
  }

 private:
  TestLoop& loop_;

 public:
  Conn client, backend;
  Relay relay;

 private:
  bool closeWhenDone_;
  bool inStart_ = false;
  int calls_ = 0;
  std::promise<Result> done_;
  std::future<Result> result_;
};

std::string msg(const errors::Error& e) {
  return e ? e.Message() : "<none>";
}

int64_t lentOut() {
  return BuffersInUse() + PipesInUse();
}

// Waits until every copy buffer and pipe is back; false if that never happens.
bool poolDrained() {
  for (int i = 0; i < 10000; ++i) {
    if (lentOut() == 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Runs Bidirectional on the loop and hands its result to `out`.
loop::Task<void> relayInto(loop::Socket& client, loop::Socket& backend,
                           std::vector<uint8_t> leftover, Options opts, std::promise<Result>* out) {
  auto relayed = Bidirectional(client, backend, leftover, opts);
  Result r = co_await relayed;
  out->set_value(r);
}

struct HalfCloseCase {
  const char* name;
  std::string leftover;
  bool clientFirst;
};

class HalfClose : public testing::TestWithParam<std::tuple<HalfCloseCase, Kind>> {};

// One side finishes sending first; the other side is told at once and keeps sending until
// it finishes too. Leftover bytes arrive ahead of everything and count as up bytes.
TEST_P(HalfClose, EachEndIsForwardedAndTheOtherDirectionCarriesOn) {
  const auto& [tc, kind] = GetParam();
  TestLoop loop;
  LiveRelay r(loop, kind, bytesOf(tc.leftover));
  const std::string up(100, 'u');
  const std::string down(50, 'd');

  if (tc.clientFirst) {
    send(r.client.peer.fd, up);
    shutWrite(r.client.peer.fd);
    EXPECT_EQ(readToEof(r.backend.peer.fd), tc.leftover + up);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(r.over());
    send(r.backend.peer.fd, down);
    shutWrite(r.backend.peer.fd);
    EXPECT_EQ(readToEof(r.client.peer.fd), down);
  } else {
    EXPECT_EQ(readExactly(r.backend.peer.fd, tc.leftover.size()), tc.leftover);
    send(r.backend.peer.fd, down);
    shutWrite(r.backend.peer.fd);
    EXPECT_EQ(readToEof(r.client.peer.fd), down);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(r.over());
    send(r.client.peer.fd, up);
    shutWrite(r.client.peer.fd);
    EXPECT_EQ(readToEof(r.backend.peer.fd), up);
  }

  Result res = r.finish();
  EXPECT_EQ(res.BytesUp, static_cast<int64_t>(tc.leftover.size() + up.size()));
  EXPECT_EQ(res.BytesDown, static_cast<int64_t>(down.size()));
  EXPECT_FALSE(res.UpErr) << msg(res.UpErr);
  EXPECT_FALSE(res.DownErr) << msg(res.DownErr);
  EXPECT_FALSE(res.IdleTimedOut);
  EXPECT_TRUE(poolDrained());
}

INSTANTIATE_TEST_SUITE_P(
    Relay, HalfClose,
    testing::Combine(testing::Values(HalfCloseCase{"ClientFirstWithLeftover", "hello", true},
                                     HalfCloseCase{"ClientFirstNoLeftover", "", true},
                                     HalfCloseCase{"BackendFirstWithLeftover", "hello", false}),
                     kKinds),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + kindName(std::get<1>(info.param));
    });

class Relaying : public testing::TestWithParam<Kind> {};

TEST_P(Relaying, IdleRelayHoldsNoBufferAndNoPipe) {
  TestLoop loop;
  LiveRelay r(loop, GetParam());
  const std::string big(3 * kBufferSize + 7, 'x');
  send(r.client.peer.fd, big);
  EXPECT_EQ(readExactly(r.backend.peer.fd, big.size()), big);
  send(r.backend.peer.fd, "pong");
  EXPECT_EQ(readExactly(r.client.peer.fd, 4), "pong");
  // Both directions are now waiting for their source and must have handed everything back.
  EXPECT_TRUE(poolDrained()) << BuffersInUse() << " buffers, " << PipesInUse()
                             << " pipes still lent";

  shutWrite(r.client.peer.fd);
  shutWrite(r.backend.peer.fd);
  Result res = r.finish();
  EXPECT_EQ(res.BytesUp, static_cast<int64_t>(big.size()));
  EXPECT_EQ(res.BytesDown, 4);
}

// The relay's own awaitable, which leaves the sockets to its caller.
TEST(RelayLeftover, WriteFailureStopsBeforeCopying) {
  TestLoop loop;
  Conn client(loop, false);
  Conn backend(loop, false);
  // The backend resets the connection before the relay starts.
  reset(backend.peer);
  std::promise<Result> done;
  auto fut = done.get_future();
  loop.runOn([&] {
    loop::Spawn(relayInto(client.relay, backend.relay, bytesOf("0123456789"), {}, &done));
  });
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  Result res = fut.get();

  EXPECT_EQ(res.BytesUp, 0);
  EXPECT_EQ(res.BytesDown, 0);
  ASSERT_TRUE(res.UpErr);
  EXPECT_TRUE(res.UpErr.Message().starts_with("write buffered payload: write: ")) << msg(res.UpErr);
  EXPECT_FALSE(res.DownErr) << msg(res.DownErr);
  // No copying and no half-close: the client neither got an end of stream nor lost its data.
  send(client.peer.fd, "later");
  EXPECT_TRUE(stillOpenAndQuiet(client.peer.fd));
  EXPECT_EQ(readExactly(client.relay.Fd(), 5), "later");
}

// The first direction to end half-closes at once; the last end of stream is left to the owner,
// which closes both sockets.
TEST_P(Relaying, LastEndOfStreamIsLeftToTheOwnersClose) {
  TestLoop loop;
  LiveRelay r(loop, GetParam(), {}, {}, /*closeWhenDone=*/false);
  send(r.client.peer.fd, "a");
  shutWrite(r.client.peer.fd);
  EXPECT_EQ(readToEof(r.backend.peer.fd), "a");
  send(r.backend.peer.fd, "b");
  shutWrite(r.backend.peer.fd);
  EXPECT_EQ(readExactly(r.client.peer.fd, 1), "b");
  Result res = r.finish();
  EXPECT_TRUE(stillOpenAndQuiet(r.client.peer.fd));
  r.closeRelaySockets();
  EXPECT_EQ(readToEof(r.client.peer.fd), "");
  EXPECT_EQ(res.BytesUp, 1);
  EXPECT_EQ(res.BytesDown, 1);
}

// Either socket failing ends the whole relay, whatever the other direction is doing, and the
// failure is reported as the error of the direction that reads the failed socket.
struct FailureCase {
  const char* name;
  bool clientFails;       // else the backend
  bool otherSideStalled;  // the direction into the failing side is stuck on a peer that does
                          // not read; else the other side is just silent
};

class RelayFailure : public testing::TestWithParam<std::tuple<FailureCase, Kind>> {};

TEST_P(RelayFailure, EndsTheWholeRelay) {
  const auto& [tc, kind] = GetParam();
  TestLoop loop;
  LiveRelay r(loop, kind);
  Conn& failing = tc.clientFails ? r.client : r.backend;
  Conn& other = tc.clientFails ? r.backend : r.client;

  std::size_t sent = 3;
  send(failing.peer.fd, "abc");
  EXPECT_EQ(readExactly(other.peer.fd, 3), "abc");
  if (tc.otherSideStalled) {
    sent += fillUntilStalled(failing.peer.fd);
    EXPECT_GT(lentOut(), 0);  // bytes taken and not yet written
  }
  reset(failing.peer);

  Result res = r.finish();
  const errors::Error& failedErr = tc.clientFails ? res.UpErr : res.DownErr;
  const errors::Error& otherErr = tc.clientFails ? res.DownErr : res.UpErr;
  EXPECT_EQ(msg(failedErr), "read: connection reset by peer");
  EXPECT_FALSE(otherErr) << msg(otherErr);
  EXPECT_FALSE(res.IdleTimedOut);
  // The other side's stream was cut: the owner's close resets it rather than ending it as if
  // it were whole. What it got before is what was sent, and no more than was counted.
  const int64_t moved = tc.clientFails ? res.BytesUp : res.BytesDown;
  Ending got = readToEnd(other.peer.fd);
  EXPECT_EQ(got.err, ECONNRESET) << errnoText(got.err);
  EXPECT_LE(static_cast<int64_t>(got.bytes.size()) + 3, moved);
  EXPECT_EQ(got.bytes.find_first_not_of('z'), std::string::npos);
  if (!tc.otherSideStalled) {
    EXPECT_EQ(moved, 3);
  }
  EXPECT_LE(moved, static_cast<int64_t>(sent));
  EXPECT_EQ(tc.clientFails ? res.BytesDown : res.BytesUp, 0);
  EXPECT_TRUE(poolDrained());
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayFailure,
    testing::Combine(testing::Values(FailureCase{"ClientResetWhileBackendSilent", true, false},
                                     FailureCase{"ClientResetWhileBackendNotReading", true, true},
                                     FailureCase{"BackendResetWhileClientSilent", false, false},
                                     FailureCase{"BackendResetWhileClientNotReading", false, true}),
                     kKinds),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + kindName(std::get<1>(info.param));
    });

// A reset of a side whose own stream has ended cuts the direction into it, although nothing
// was being written there: the relay ends at once with that direction's write error.
TEST_P(Relaying, ResetAfterEndOfStreamEndsTheRelayWithAWriteError) {
  TestLoop loop;
  LiveRelay r(loop, GetParam());
  send(r.client.peer.fd, "req");
  shutWrite(r.client.peer.fd);
  EXPECT_EQ(readToEof(r.backend.peer.fd), "req");
  reset(r.client.peer);
  Result res = r.finish();
  EXPECT_FALSE(res.UpErr) << msg(res.UpErr);
  // A reset after the peer's end of stream is reported as a broken pipe.
  EXPECT_TRUE(msg(res.DownErr) == "write: broken pipe" ||
              msg(res.DownErr) == "write: connection reset by peer")
      << msg(res.DownErr);
  EXPECT_TRUE(poolDrained());
}

TEST_P(Relaying, ResetOfTheSideBeingWrittenEndsTheRelay) {
  TestLoop loop;
  LiveRelay r(loop, GetParam());
  std::atomic<bool> stop{false};
  const int writerFd = r.client.peer.fd;
  std::thread writer([&] {
    std::string chunk(1 << 20, 'z');
    while (!stop) {
      if (::send(writerFd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
  });
  readExactly(r.backend.peer.fd, 1 << 20);
  reset(r.backend.peer);

  Result res = r.finish();
  // The kernel reports the reset once, to whichever direction touches the socket first.
  EXPECT_TRUE(msg(res.UpErr) == "write: broken pipe" ||
              msg(res.UpErr) == "write: connection reset by peer" || msg(res.UpErr) == "<none>")
      << msg(res.UpErr);
  EXPECT_TRUE(msg(res.DownErr) == "<none>" || msg(res.DownErr) == "read: connection reset by peer")
      << msg(res.DownErr);
  EXPECT_TRUE(res.UpErr || res.DownErr);
  EXPECT_GE(res.BytesUp, 1 << 20);
  EXPECT_TRUE(poolDrained());
  stop = true;
  writer.join();  // the owner's close reset the writer's connection
}

TEST_P(Relaying, ClosingBothSocketsFromOutsideEndsTheRelayWithErrors) {
  TestLoop loop;
  LiveRelay r(loop, GetParam());
  send(r.backend.peer.fd, "hi");
  EXPECT_EQ(readExactly(r.client.peer.fd, 2), "hi");
  // The backend stops reading, so the up direction ends up blocked in a write while holding
  // a buffer or a pipe.
  fillUntilStalled(r.client.peer.fd);
  ASSERT_GT(lentOut(), 0);

  r.closeRelaySockets();
  Result res = r.finish();

  EXPECT_EQ(msg(res.UpErr), "write: operation canceled");
  EXPECT_EQ(msg(res.DownErr), "read: operation canceled");
  EXPECT_EQ(res.BytesDown, 2);
  // What was counted up is exactly what reached the backend: bytes taken from the client but
  // never written do not count.
  EXPECT_EQ(static_cast<int64_t>(readToEof(r.backend.peer.fd).size()), res.BytesUp);
  EXPECT_TRUE(poolDrained());
}

// A byte stream that both ends can regenerate from a seed, so received data can be checked
// byte for byte without keeping it.
class Pattern {
 public:
  explicit Pattern(uint64_t seed) : seed_(seed) {}
  void fill(uint64_t pos, uint8_t* out, std::size_t n) const {
    while (n > 0) {
      uint64_t w = mix(seed_ + pos / 8);
      std::size_t off = pos % 8;
      std::size_t take = std::min<std::size_t>(8 - off, n);
      std::memcpy(out, reinterpret_cast<const uint8_t*>(&w) + off, take);
      out += take, pos += take, n -= take;
    }
  }
  // True when `data` is the pattern at `pos`.
  bool matches(uint64_t pos, const uint8_t* data, std::size_t n) const {
    uint8_t want[4096];
    while (n > 0) {
      std::size_t take = std::min(n, sizeof want);
      fill(pos, want, take);
      if (std::memcmp(data, want, take) != 0) return false;
      data += take, pos += take, n -= take;
    }
    return true;
  }

 private:
  static uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
  uint64_t seed_;
};

// Sends the pattern from `from` up to `total`, then half-closes.
void sendPattern(int fd, const Pattern& p, uint64_t total, uint64_t from = 0) {
  std::vector<uint8_t> buf(200 * 1000);  // not a multiple of the relay's buffer on purpose
  for (uint64_t pos = from; pos < total;) {
    std::size_t n = std::min<uint64_t>(buf.size(), total - pos);
    p.fill(pos, buf.data(), n);
    send(fd, std::string_view(reinterpret_cast<const char*>(buf.data()), n));
    if (testing::Test::HasFatalFailure()) return;
    pos += n;
  }
  shutWrite(fd);
}

// Reads to end of stream; returns the byte count, or -1 at the first byte that differs, -2 on
// an error.
int64_t receivePattern(int fd, const Pattern& p) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t pos = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -2;
    if (n == 0) return static_cast<int64_t>(pos);
    if (!p.matches(pos, buf.data(), static_cast<std::size_t>(n))) return -1;
    pos += static_cast<uint64_t>(n);
  }
}

// Both ways at once, `total` bytes each, the first `leftover` bytes of the up stream given to
// the relay as leftover; checks every byte and the counts.
void transferBothWays(TestLoop& loop, const Kind& kind, uint64_t total, std::size_t leftoverSize) {
  std::vector<uint8_t> leftover(leftoverSize);
  Pattern upPattern(1), downPattern(2);
  upPattern.fill(0, leftover.data(), leftover.size());
  LiveRelay r(loop, kind, leftover);

  int64_t gotUp = 0, gotDown = 0;
  std::thread upWriter([&] { sendPattern(r.client.peer.fd, upPattern, total, leftover.size()); });
  std::thread downWriter([&] { sendPattern(r.backend.peer.fd, downPattern, total); });
  std::thread upReader([&] { gotUp = receivePattern(r.backend.peer.fd, upPattern); });
  gotDown = receivePattern(r.client.peer.fd, downPattern);
  upWriter.join();
  downWriter.join();
  upReader.join();

  Result res = r.finish();
  EXPECT_EQ(gotUp, static_cast<int64_t>(total));
  EXPECT_EQ(gotDown, static_cast<int64_t>(total));
  EXPECT_EQ(res.BytesUp, static_cast<int64_t>(total));
  EXPECT_EQ(res.BytesDown, static_cast<int64_t>(total));
  EXPECT_FALSE(res.UpErr) << msg(res.UpErr);
  EXPECT_FALSE(res.DownErr) << msg(res.DownErr);
}

// A leftover larger than what the sockets can queue is written as the backend reads it, and
// copying starts only after it.
TEST_P(Relaying, LeftoverLargerThanTheSocketBuffersArrivesFirstAndWhole) {
  TestLoop loop;
  std::vector<uint8_t> leftover(16 << 20);
  Pattern(7).fill(0, leftover.data(), leftover.size());
  LiveRelay r(loop, GetParam(), leftover);
  send(r.client.peer.fd, "tail");
  shutWrite(r.client.peer.fd);
  std::string got = readToEof(r.backend.peer.fd);
  ASSERT_EQ(got.size(), leftover.size() + 4);
  EXPECT_EQ(std::memcmp(got.data(), leftover.data(), leftover.size()), 0);
  EXPECT_EQ(got.substr(leftover.size()), "tail");
  shutWrite(r.backend.peer.fd);
  Result res = r.finish();
  EXPECT_EQ(res.BytesUp, static_cast<int64_t>(leftover.size()) + 4);
  EXPECT_FALSE(res.UpErr) << msg(res.UpErr);
}

TEST_P(Relaying, LargeTransferBothWaysAtOnceArrivesIntact) {
  TestLoop loop;
  transferBothWays(loop, GetParam(), 256ULL << 20, 1000);
}

// No byte either way for the idle timeout ends the relay, with no error, in both copy modes.
TEST_P(Relaying, SilentRelayEndsAfterTheIdleTimeout) {
  constexpr auto kTimeout = 200ms;
  TestLoop loop;
  Options opts;
  opts.IdleTimeout = kTimeout;
  LiveRelay r(loop, GetParam(), bytesOf("lead"), opts);
  EXPECT_EQ(readExactly(r.backend.peer.fd, 4), "lead");
  // The relay's last activity comes after this: it wakes for the bytes sent next.
  const auto quietFrom = std::chrono::steady_clock::now();
  send(r.backend.peer.fd, std::string(100 * 1000, 'd'));
  EXPECT_EQ(readExactly(r.client.peer.fd, 100 * 1000).size(), 100u * 1000);

  Result res = r.finish();
  EXPECT_GE(std::chrono::steady_clock::now() - quietFrom, kTimeout);
  EXPECT_TRUE(res.IdleTimedOut);
  EXPECT_FALSE(res.UpErr) << msg(res.UpErr);
  EXPECT_FALSE(res.DownErr) << msg(res.DownErr);
  EXPECT_EQ(res.BytesUp, 4);
  EXPECT_EQ(res.BytesDown, 100 * 1000);
  // Cut both ways: each peer is reset, so that neither takes the cut for a whole stream.
  for (Conn* c : {&r.client, &r.backend}) {
    Ending got = readToEnd(c->peer.fd);
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(got.err, ECONNRESET) << errnoText(got.err);
  }
  EXPECT_TRUE(poolDrained());
}

// A peer reading slowly moves bytes all the time, yet the relay's write into it is reported
// only once a third of the send buffer has drained, which takes long with a large buffer: the
// bytes the kernel moves meanwhile keep the relay alive, and every byte arrives. Both ways: a
// slow client downloading, a slow backend taking an upload.
struct SlowReaderCase {
  const char* name;
  bool clientReads;  // else the backend
};

class RelaySlowReader : public testing::TestWithParam<std::tuple<SlowReaderCase, Kind>> {};

TEST_P(RelaySlowReader, IsNotIdle) {
  const auto& [tc, kind] = GetParam();
  constexpr auto kTimeout = 1s;
  // Slowly for more than twice the timeout (about 100 KB/s), then as fast as it can.
  constexpr auto kSlowFor = 2500ms;
  constexpr std::size_t kPiece = 2048;
  constexpr auto kGap = 20ms;
  constexpr uint64_t kTotal = 8 << 20;
  TestLoop loop;
  Options opts;
  opts.IdleTimeout = kTimeout;
  // The reader's buffer is small and its segments are of an ordinary network's size (not
  // loopback's 64 KiB), so that its window reopens as it reads.
  const PeerSetup slow = [](int fd) {
    const int rcvbuf = 16 * 1024;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
    const int mss = 1460;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss), 0);
  };
  LiveRelay r(loop, kind, {}, opts, true, tc.clientReads ? slow : PeerSetup(),
              tc.clientReads ? PeerSetup() : slow);
  Conn& reader = tc.clientReads ? r.client : r.backend;
  Conn& writer = tc.clientReads ? r.backend : r.client;
  // A send buffer of megabytes toward the reader, as a busy host's autotuning gives: a third
  // of it takes many timeouts to drain at the reader's pace. Beyond net.core.wmem_max only
  // with privilege; without, the host's largest.
  loop.runOn([&] {
    const int want = 2 << 20;  // the kernel doubles it
    const int fd = reader.relay.Fd();
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    }
  });
  Pattern p(3);
  std::thread sender([&] { sendPattern(writer.peer.fd, p, kTotal); });
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t pos = 0;
  int err = -1;  // how the stream ended: 0 for its end, else the errno
  // Bytes move at the relay only as the reader takes them: a reader held off the CPU for the
  // whole timeout (a loaded machine) makes a real silence, and then a cut is right.
  const auto start = std::chrono::steady_clock::now();
  auto lastRead = start;
  std::chrono::steady_clock::duration longestGap{};
  while (err < 0) {
    const bool slowly = lastRead - start < kSlowFor;
    if (slowly) std::this_thread::sleep_for(kGap);
    ssize_t n = ::recv(reader.peer.fd, buf.data(), slowly ? kPiece : buf.size(), 0);
    const auto now = std::chrono::steady_clock::now();
    longestGap = std::max(longestGap, now - lastRead);
    lastRead = now;
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    if (n == 0) {
      err = 0;
      break;
    }
    if (!p.matches(pos, buf.data(), static_cast<std::size_t>(n))) {
      ADD_FAILURE() << "corrupt at byte " << pos;
      break;
    }
    pos += static_cast<uint64_t>(n);
  }
  shutWrite(reader.peer.fd);  // cut short, the relay has reset it already
  sender.join();
  Result res = r.finish();
  if (res.IdleTimedOut && longestGap >= kTimeout - 100ms) {
    GTEST_SKIP() << "the reader stalled for "
                 << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()
                 << " ms, so the cut was due";
  }
  EXPECT_EQ(err, 0) << errnoText(err) << " after " << pos << " bytes";
  EXPECT_EQ(pos, kTotal);
  EXPECT_FALSE(res.IdleTimedOut)
      << "longest gap between reads "
      << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count() << " ms";
  EXPECT_FALSE(res.UpErr) << msg(res.UpErr);
  EXPECT_FALSE(res.DownErr) << msg(res.DownErr);
  EXPECT_EQ(tc.clientReads ? res.BytesDown : res.BytesUp, static_cast<int64_t>(kTotal));
}

// Each direction once, and each copy mode once.
INSTANTIATE_TEST_SUITE_P(
    Relay, RelaySlowReader,
    testing::Values(std::tuple(SlowReaderCase{"Download", true}, Kind{false, false}),
                    std::tuple(SlowReaderCase{"Upload", false}, Kind{true, false})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + kindName(std::get<1>(info.param));
    });

// Bytes one way, trickling faster than the timeout, keep the whole relay alive for many
// timeouts; a zero timeout never ends a relay.
struct IdleCase {
  const char* name;
  std::chrono::milliseconds timeout;
  std::chrono::milliseconds gap;  // between the bytes sent up
  int bytes;
};

class RelayIdle : public testing::TestWithParam<std::tuple<IdleCase, Kind>> {};

TEST_P(RelayIdle, IsLeftAlone) {
  const auto& [tc, kind] = GetParam();
  TestLoop loop;
  Options opts;
  opts.IdleTimeout = tc.timeout;
  LiveRelay r(loop, kind, {}, opts);
  for (int i = 0; i < tc.bytes; ++i) {
    std::this_thread::sleep_for(tc.gap);
    send(r.client.peer.fd, "x");
    EXPECT_EQ(readExactly(r.backend.peer.fd, 1), "x");
  }
  EXPECT_FALSE(r.over());
  shutWrite(r.client.peer.fd);
  shutWrite(r.backend.peer.fd);
  Result res = r.finish();
  EXPECT_FALSE(res.IdleTimedOut);
  EXPECT_EQ(res.BytesUp, tc.bytes);
  EXPECT_FALSE(res.UpErr) << msg(res.UpErr);
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayIdle,
                         testing::Combine(testing::Values(IdleCase{"Busy", 300ms, 60ms, 20},
                                                          IdleCase{"ZeroMeansNone", 0ms, 100ms, 4}),
                                          kKinds),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  kindName(std::get<1>(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(Relay, Relaying, kKinds, kindTestName);

void relayToTheEnd(TestLoop& loop, const Kind& kind) {
  LiveRelay r(loop, kind, bytesOf("lead"));
  const std::string up(300 * 1000, 'u');
  std::thread sender([&] {
    send(r.client.peer.fd, up);
    shutWrite(r.client.peer.fd);
  });
  EXPECT_EQ(readToEof(r.backend.peer.fd).size(), 4 + up.size());
  sender.join();
  send(r.backend.peer.fd, "down");
  shutWrite(r.backend.peer.fd);
  EXPECT_EQ(readToEof(r.client.peer.fd), "down");
  Result res = r.finish();
  EXPECT_FALSE(res.UpErr) << msg(res.UpErr);
}

Result relayUntilBackendReset(TestLoop& loop, const Kind& kind) {
  LiveRelay r(loop, kind);
  reset(r.backend.peer);
  // Its stream cut, the client is reset in turn.
  Ending got = readToEnd(r.client.peer.fd);
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(got.err, ECONNRESET) << errnoText(got.err);
  return r.finish();
}

// Closes both relay sockets from outside while the up direction is stuck writing to a backend
// that does not read, holding bytes it has already taken from the client.
Result relayUntilForcedClose(TestLoop& loop, const Kind& kind) {
  LiveRelay r(loop, kind);
  fillUntilStalled(r.client.peer.fd);
  r.closeRelaySockets();
  return r.finish();
}

// Every way out returns or closes the pipes and buffers: once the threads that cached them
// are gone, the process holds exactly the descriptors it had before.
TEST_P(Relaying, ManyRelaysLeakNoDescriptor) {
  const std::size_t before = testsupport::OpenDescriptors();
  {
    TestLoop loop;
    for (int i = 0; i < 10; ++i) {
      relayToTheEnd(loop, GetParam());
      Result res = relayUntilBackendReset(loop, GetParam());
      EXPECT_EQ(msg(res.DownErr), "read: connection reset by peer");
      relayUntilForcedClose(loop, GetParam());
    }
    EXPECT_TRUE(poolDrained());
  }
  EXPECT_EQ(testsupport::OpenDescriptors(), before);
  EXPECT_EQ(PipeBytesInUse(), 0);
}

// A pipe that still held bytes when its direction failed must never carry them into another
// connection. One loop, so the next relay draws from the same pool.
TEST(RelaySplice, PipeAbandonedWithBytesIsNotReused) {
  const Kind kind{true, false};
  TestLoop loop;
  relayUntilForcedClose(loop, kind);
  LiveRelay r(loop, kind);
  send(r.client.peer.fd, "fresh");
  shutWrite(r.client.peer.fd);
  EXPECT_EQ(readToEof(r.backend.peer.fd), "fresh");
  shutWrite(r.backend.peer.fd);
  Result res = r.finish();
  EXPECT_EQ(res.BytesUp, 5);
}

// Lowers the descriptor limit for its lifetime.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(RelaySplice, WithoutDescriptorsForPipesCopiesThroughBuffers) {
  TestLoop loop;  // a fresh thread: no cached pipes
  LiveRelay r(loop, Kind{true, false});
  const std::string up(3 * kBufferSize + 11, 'u');
  {
    DescriptorLimit none(3);
    ASSERT_EQ(::pipe(std::array<int, 2>{}.data()), -1);
    std::thread sender([&] {
      send(r.client.peer.fd, up);
      shutWrite(r.client.peer.fd);
    });
    EXPECT_EQ(readToEof(r.backend.peer.fd), up);
    sender.join();
    send(r.backend.peer.fd, "down");
    shutWrite(r.backend.peer.fd);
    EXPECT_EQ(readToEof(r.client.peer.fd), "down");
    Result res = r.finish();
    EXPECT_EQ(res.BytesUp, static_cast<int64_t>(up.size()));
    EXPECT_EQ(res.BytesDown, 4);
    EXPECT_FALSE(res.UpErr) << msg(res.UpErr);
    EXPECT_FALSE(res.DownErr) << msg(res.DownErr);
  }
  EXPECT_TRUE(poolDrained());
}

// Sets the process's pipe budget for its lifetime.
class PipeBudgetOf {
 public:
  explicit PipeBudgetOf(int64_t bytes) : saved_(PipeBudget()) { SetPipeBudget(bytes); }
  ~PipeBudgetOf() { SetPipeBudget(saved_); }

 private:
  int64_t saved_;
};

// Samples the pipe figures until stopped; the largest seen.
class PipeWatch {
 public:
  PipeWatch()
      : thread_([this] {
          while (!stop_) {
            maxPipes_ = std::max<int64_t>(maxPipes_, PipesInUse());
            maxBytes_ = std::max<int64_t>(maxBytes_, PipeBytesInUse());
            std::this_thread::sleep_for(100us);
          }
        }) {}
  ~PipeWatch() { stopNow(); }
  void stopNow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t maxPipes() const { return maxPipes_; }
  int64_t maxBytes() const { return maxBytes_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> maxPipes_{0}, maxBytes_{0};
  std::thread thread_;
};

// With no pipe to be had within the budget, splice mode relays everything through buffers.
TEST(RelayPipeBudget, SpentBudgetCopiesThroughBuffersByteExact) {
  PipeBudgetOf none(0);
  TestLoop loop;  // a fresh thread: no cached pipes
  PipeWatch watch;
  transferBothWays(loop, Kind{true, false}, 64ULL << 20, 1000);
  watch.stopNow();
  EXPECT_EQ(watch.maxPipes(), 0);
  EXPECT_EQ(watch.maxBytes(), 0);
  EXPECT_TRUE(poolDrained());
}

// Four bulk directions share a budget of one pipe: the process never holds more, and every
// byte still arrives.
TEST(RelayPipeBudget, ConcurrentRelaysStayWithinTheBudget) {
  constexpr int64_t kOnePipe = 1 << 20;
  PipeBudgetOf one(kOnePipe);
  TestLoop loop;
  PipeWatch watch;
  std::thread other([&] { transferBothWays(loop, Kind{true, true}, 64ULL << 20, 0); });
  transferBothWays(loop, Kind{true, false}, 64ULL << 20, 0);
  other.join();
  watch.stopNow();
  EXPECT_LE(watch.maxBytes(), kOnePipe);
  EXPECT_LE(watch.maxPipes(), 1);
  EXPECT_TRUE(poolDrained());
}

// Past the kernel's pipe allowance of an unprivileged user, new pipes come tiny and cannot
// grow: the relay copies through buffers instead. Run in a child that takes an unused user id
// and spends that user's allowance first.
TEST(RelayPipeBudgetDeathTest, KernelRefusalOfLargePipesFallsBackToBuffers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user id";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr uid_t kUnusedId = 61717;
        if (::setresgid(kUnusedId, kUnusedId, kUnusedId) != 0 ||
            ::setresuid(kUnusedId, kUnusedId, kUnusedId) != 0) {
          std::exit(2);
        }
        std::vector<int> held;
        for (int i = 0; i < 8192; ++i) {
          int fds[2];
          if (::pipe(fds) != 0) std::exit(3);
          held.push_back(fds[0]);
          held.push_back(fds[1]);
          if (::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) < 0) break;
        }
        if (::fcntl(held.back(), F_SETPIPE_SZ, 1 << 20) >= 0) std::exit(4);
        TestLoop loop;
        PipeWatch watch;
        transferBothWays(loop, Kind{true, false}, 64ULL << 20, 0);
        watch.stopNow();
        std::exit(watch.maxPipes() == 0 && !testing::Test::HasFailure() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The buffered copy suppresses SIGPIPE per send, so a caller that cannot promise SIGPIPE is
// ignored leaves splicing off and survives writes into a reset socket.
TEST(RelayDeathTest, DefaultSigpipeActionDoesNotKillTheBufferedCopy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        TestLoop loop;
        LiveRelay r(loop, Kind{false, false});
        const int fd = r.client.peer.fd;
        std::thread writer([fd] {
          std::string chunk(1 << 20, 'z');
          for (int i = 0; i < 64; ++i) {
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
          }
        });
        readExactly(r.backend.peer.fd, 1 << 20);
        reset(r.backend.peer);
        Result res = r.finish();
        writer.join();
        std::exit(res.UpErr || res.DownErr ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(NormalizeNetworkError, OnlyTheBareEndAndClosedValuesAreBenign) {
  const errors::Error reset = errors::FromCode(std::make_error_code(std::errc::connection_reset));
  struct Case {
    const char* name;
    errors::Error in;
    bool kept;
  } cases[] = {
      {"none", {}, false},
      {"end of stream", errors::ErrEOF(), false},
      {"closed connection", errors::ErrClosed(), false},
      {"wrapped end of stream", errors::Wrap("read", errors::ErrEOF()), true},
      {"wrapped closed connection", errors::Wrap("read", errors::ErrClosed()), true},
      {"same text, other value", errors::New("EOF"), true},
      {"reset", reset, true},
      {"operation canceled", detail::socketError("read", ECANCELED), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    errors::Error out = normalizeNetworkError(tc.in);
    if (tc.kept) {
      EXPECT_TRUE(out.Same(tc.in));
    } else {
      EXPECT_FALSE(out);
    }
  }
}

// The relay as a state machine against scripted peers on its own loop: each peer writes and
// reads pieces of random sizes, pauses, half-closes when it has sent everything, and may
// reset at a random point; the idle timeout, when set, is short enough to fire anywhere.
// Whatever happens, OnRelayDone comes exactly once, every byte that arrives is the right
// one and no more than was counted, and nothing stays lent; without a reset or a timeout,
// every byte arrives and both streams end cleanly.
struct ScriptedPeer {
  loop::Socket sock;
  Pattern out{0}, in{0};  // what it sends, what it must receive
  uint64_t total = 0;     // the end of its stream
  uint64_t sent = 0;      // starts past the leftover for the client
  uint64_t received = 0;
  int resetAt = -1;  // the step it resets its connection at; -1 never
  bool shut = false, eof = false, failed = false, didReset = false, corrupt = false;
  std::mt19937_64 rng;
};

struct FuzzRun final : Owner {
  loop::Loop* lp = nullptr;
  loop::Socket* relaySocks[2] = {};
  int peersDone = 0;
  int relayCalls = 0;
  Result result;

  void OnRelayDone(const Result& r) override {
    ++relayCalls;
    result = r;
    relaySocks[0]->Close();
    relaySocks[1]->Close();
    maybeStop();
  }
  void maybeStop() {
    if (peersDone == 2 && relayCalls > 0) lp->Stop();
  }
};

// Suspends the awaiting coroutine for a while.
struct pause final : loop::Timer {
  pause(loop::Loop& lp, loop::Clock::duration d) : lp(lp), d(d) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> c) {
    h = c;
    lp.Arm(*this, d);
  }
  void await_resume() const noexcept {}
  void OnTimer() override { h.resume(); }

  loop::Loop& lp;
  loop::Clock::duration d;
  std::coroutine_handle<> h;
};

// Piece sizes spread over a few magnitudes: single bytes, small messages, bulk.
std::size_t pieceSize(std::mt19937_64& rng, std::size_t most) {
  static constexpr std::size_t kScales[] = {16, 4096, 300 * 1024};
  const std::size_t n = 1 + rng() % kScales[rng() % 3];
  return std::min(n, most);
}

loop::Task<void> runPeer(ScriptedPeer& p, FuzzRun& run) {
  std::vector<uint8_t> buf(300 * 1024);
  for (int step = 0;; ++step) {
    if (step == p.resetAt) {
      const linger lg{1, 0};
      ::setsockopt(p.sock.Fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      p.sock.Close();
      p.didReset = true;
      break;
    }
    const bool wantWrite = !p.shut && !p.failed;
    const bool wantRead = !p.eof && !p.failed;
    if (!wantWrite && !wantRead) break;
    const int fd = p.sock.Fd();
    switch (p.rng() % 5) {
      case 0:
      case 1:  // write a piece, or half-close once everything is sent
        if (!wantWrite || !p.sock.Writable()) break;
        if (p.sent == p.total) {
          ::shutdown(fd, SHUT_WR);
          p.shut = true;
          break;
        } else {
          const std::size_t n = pieceSize(p.rng, p.total - p.sent);
          p.out.fill(p.sent, buf.data(), n);
          ssize_t w = ::send(fd, buf.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w > 0) {
            p.sent += static_cast<uint64_t>(w);
          } else if (w < 0 && errno == EAGAIN) {
            p.sock.NotWritable();
          } else if (!(w < 0 && errno == EINTR)) {
            p.failed = true;  // the relay cut this connection
          }
        }
        break;
      case 2:
      case 3:  // read a piece
        if (!wantRead || !p.sock.Readable()) break;
        {
          const std::size_t n = pieceSize(p.rng, buf.size());
          ssize_t r = ::recv(fd, buf.data(), n, MSG_DONTWAIT);
          if (r > 0) {
            if (!p.in.matches(p.received, buf.data(), static_cast<std::size_t>(r))) {
              p.corrupt = true;
            }
            p.received += static_cast<uint64_t>(r);
          } else if (r == 0) {
            p.eof = true;
          } else if (errno == EAGAIN) {
            p.sock.NotReadable();
          } else if (errno != EINTR) {
            p.failed = true;
          }
        }
        break;
      default: {  // think a little; now and then long enough for an idle timeout to come due
        const auto most = p.rng() % 16 == 0 ? 40000 : 300;
        pause w(*run.lp, std::chrono::microseconds(p.rng() % most));
        co_await w;
        continue;
      }
    }
    // Nothing to do without waiting: wait for what is needed, never longer than a moment.
    if (!(wantWrite && p.sock.Writable()) && !(wantRead && p.sock.Readable())) {
      const auto until = run.lp->Now() + 1ms;
      if (wantWrite) {
        auto w = p.sock.WritableBy(until);
        co_await w;
      } else {
        auto w = p.sock.ReadableBy(until);
        co_await w;
      }
    }
  }
  ++run.peersDone;
  run.maybeStop();
}

// A loopback connection on `lp`: two non-blocking sockets.
void loopbackPair(loop::Loop& lp, loop::Socket& a, loop::Socket& b) {
  const int lis = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(lis, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::listen(lis, 1), 0);
  ASSERT_EQ(::getsockname(lis, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), len), 0);
  const int s = ::accept4(lis, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ::close(lis);
  ASSERT_GE(s, 0);
  ASSERT_EQ(::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK), 0);
  ASSERT_FALSE(a.Open(lp, c));
  ASSERT_FALSE(b.Open(lp, s));
}

uint64_t streamSize(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return 0;
    case 1:
      return rng() % 1000;
    case 2:
      return rng() % (200 * 1000);
    default:
      return rng() % (1500 * 1000);
  }
}

struct stopWatch final : loop::Timer {
  uint64_t seed = 0;
  void OnTimer() override {
    std::fprintf(stderr, "relay state machine: seed %llu did not finish\n",
                 static_cast<unsigned long long>(seed));
    std::abort();
  }
};

// What the seeds came to, so that a run shows which endings it covered.
struct Outcomes {
  int whole = 0, reset = 0, idle = 0, spliced = 0;
  uint64_t bytes = 0;
};

void runSeed(uint64_t seed, Outcomes& seen) {
  std::mt19937_64 rng(seed);
  loop::Loop lp;
  ScriptedPeer client, backend;  // the peers: the client's, the backend's
  loop::Socket relayClient, relayBackend;
  loopbackPair(lp, client.sock, relayClient);
  loopbackPair(lp, backend.sock, relayBackend);
  if (testing::Test::HasFatalFailure()) return;

  Options opts;
  opts.Splice = rng() % 2 == 0;
  opts.CopyWhileSpare = false;
  if (rng() % 2 == 0) opts.IdleTimeout = std::chrono::milliseconds(2 + rng() % 48);
  const uint64_t up = streamSize(rng), down = streamSize(rng);
  std::vector<uint8_t> leftover(rng() % 3 == 0 ? rng() % std::min<uint64_t>(up + 1, 200 * 1000)
                                               : 0);
  client.out = backend.in = Pattern(seed * 2 + 1);
  backend.out = client.in = Pattern(seed * 2 + 2);
  client.out.fill(0, leftover.data(), leftover.size());
  client.total = up;
  client.sent = leftover.size();
  backend.total = down;
  client.rng.seed(rng());
  backend.rng.seed(rng());
  if (rng() % 4 == 0) (rng() % 2 == 0 ? client : backend).resetAt = static_cast<int>(rng() % 200);

  FuzzRun run;
  run.lp = &lp;
  run.relaySocks[0] = &relayClient;
  run.relaySocks[1] = &relayBackend;
  Relay relay;
  stopWatch watch;
  watch.seed = seed;
  lp.Arm(watch, 120s);
  lp.Post([&] {
    relay.Start(relayClient, relayBackend, leftover, run, opts);
    EXPECT_EQ(run.relayCalls, 0) << "told inside Start";
    loop::Spawn(runPeer(client, run));
    loop::Spawn(runPeer(backend, run));
  });
  lp.Run();
  watch.Cancel();

  const Result& res = run.result;
  const bool reset = client.didReset || backend.didReset;
  seen.reset += reset ? 1 : 0;
  seen.idle += res.IdleTimedOut ? 1 : 0;
  seen.whole += !reset && !res.IdleTimedOut ? 1 : 0;
  seen.spliced += opts.Splice ? 1 : 0;
  seen.bytes += static_cast<uint64_t>(res.BytesUp + res.BytesDown);
  EXPECT_EQ(run.relayCalls, 1);
  EXPECT_EQ(BuffersInUse(), 0);
  EXPECT_EQ(PipesInUse(), 0);
  EXPECT_FALSE(client.corrupt);
  EXPECT_FALSE(backend.corrupt);
  EXPECT_LE(static_cast<int64_t>(backend.received), res.BytesUp);
  EXPECT_LE(static_cast<int64_t>(client.received), res.BytesDown);
  EXPECT_LE(res.BytesUp, static_cast<int64_t>(client.sent));
  EXPECT_LE(res.BytesDown, static_cast<int64_t>(backend.sent));
  if (!reset) {
    EXPECT_FALSE(res.UpErr) << msg(res.UpErr);
    EXPECT_FALSE(res.DownErr) << msg(res.DownErr);
  }
  if (!reset && !res.IdleTimedOut) {
    EXPECT_EQ(backend.received, up);
    EXPECT_EQ(client.received, down);
    EXPECT_EQ(res.BytesUp, static_cast<int64_t>(up));
    EXPECT_EQ(res.BytesDown, static_cast<int64_t>(down));
    EXPECT_TRUE(client.eof && backend.eof);
    EXPECT_FALSE(client.failed || backend.failed);
  }
}

uint64_t envOr(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// FERROX_RELAY_SEEDS runs more seeds, FERROX_RELAY_FIRST_SEED starts elsewhere (one failing
// seed again: FERROX_RELAY_FIRST_SEED=<seed> FERROX_RELAY_SEEDS=1).
TEST(RelayStateMachine, ScriptedPeersWithResetsAndIdleTimeouts) {
  const uint64_t first = envOr("FERROX_RELAY_FIRST_SEED", 1);
  const uint64_t seeds = envOr("FERROX_RELAY_SEEDS", 200);
  // On a thread of its own, whose pools go with it: other tests count what the process holds.
  Outcomes seen;
  std::thread runner([&] {
    for (uint64_t seed = first; seed < first + seeds; ++seed) {
      runSeed(seed, seen);
      if (testing::Test::HasFailure()) {
        ADD_FAILURE() << "failed with seed " << seed;
        break;
      }
    }
  });
  runner.join();
  std::printf("%d relays whole, %d with a reset, %d idle timed out, %d spliced; %llu bytes\n",
              seen.whole, seen.reset, seen.idle, seen.spliced,
              static_cast<unsigned long long>(seen.bytes));
}

}  // namespace
}  // namespace ferrox::relay
