#include "internal/relay/relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "internal/relay/pool.h"

namespace ferrox::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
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

// Blocking helpers for the test's own ends of the connections.
void send(sockopt::TcpSocket& s, std::string_view data) {
  error_code ec;
  asio::write(s, asio::buffer(data), ec);
  ASSERT_FALSE(ec) << ec.message();
}

std::string readExactly(sockopt::TcpSocket& s, std::size_t n) {
  std::string out(n, '\0');
  error_code ec;
  asio::read(s, asio::buffer(out), ec);
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

// Reads until end of stream; fails the test on any other error.
std::string readToEof(sockopt::TcpSocket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    error_code ec;
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec == asio::error::eof) return out;
    if (ec) {
      ADD_FAILURE() << "read: " << ec.message();
      return out;
    }
  }
}

// Reads until the stream ends, cleanly or not: the bytes and how it ended (eof, or the error).
struct Ending {
  std::string bytes;
  error_code ec;
};

Ending readToEnd(sockopt::TcpSocket& s) {
  Ending out;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), out.ec);
    out.bytes.append(buf, n);
    if (out.ec) return out;
  }
}

// True when nothing is waiting and the stream has not ended either: no half-close arrived.
bool stillOpenAndQuiet(sockopt::TcpSocket& s) {
  s.non_blocking(true);
  char c;
  error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  s.non_blocking(false);
  return ec == asio::error::would_block;
}

void shutWrite(sockopt::TcpSocket& s) {
  s.shutdown(sockopt::TcpSocket::shutdown_send);
}

void reset(sockopt::TcpSocket& s) {
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

// Writes without blocking until the bytes stop moving for a while: every buffer between this
// socket and a peer that does not read is full, and the relay is stuck writing. Returns the
// count written.
std::size_t fillUntilStalled(sockopt::TcpSocket& s) {
  std::string chunk(1 << 16, 'z');
  std::size_t total = 0;
  s.non_blocking(true);
  auto lastMove = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - lastMove < 200ms) {
    error_code ec;
    std::size_t n = s.write_some(asio::buffer(chunk), ec);
    if (n > 0) {
      total += n;
      lastMove = std::chrono::steady_clock::now();
    } else if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(5ms);
    } else {
      ADD_FAILURE() << "write: " << ec.message();
      break;
    }
  }
  s.non_blocking(false);
  return total;
}

// An io_context run by one thread, as each I/O thread of the gateway runs its own: the relay's
// sockets belong to it, the test's own ends are driven with blocking calls.
class Loop {
 public:
  Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Loop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  asio::io_context& io() { return io_; }

  // Runs `f` on the loop's thread and waits for it.
  template <typename F>
  void runOn(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

struct Conn {
  sockopt::TcpSocket relay;  // the relay's end
  sockopt::TcpSocket peer;   // driven by the test with blocking calls
};

// Options of the test's end that only count when set before the connection is made.
using PeerSetup = std::function<void(sockopt::TcpSocket& peer)>;

Conn loopbackConn(Loop& loop, bool v6, const PeerSetup& setup = {}) {
  const asio::ip::address lo = v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                  : asio::ip::address(asio::ip::address_v4::loopback());
  tcp::acceptor acceptor(loop.io(), tcp::endpoint(lo, 0));
  sockopt::TcpSocket peer(loop.io());
  sockopt::TcpSocket relay(loop.io());
  if (setup) {
    peer.open(acceptor.local_endpoint().protocol());
    setup(peer);
  }
  peer.connect(acceptor.local_endpoint());
  acceptor.accept(relay);
  return {std::move(relay), std::move(peer)};
}

// A relay owned as the gateway owns it: both sockets are closed when it is over, which also
// passes the last end of stream on.
class LiveRelay final : public Owner {
 public:
  LiveRelay(Loop& loop, const Kind& s, std::vector<uint8_t> leftover = {}, Options opts = {},
            bool closeWhenDone = true, const PeerSetup& clientSetup = {},
            const PeerSetup& backendSetup = {})
      : loop_(loop),
        client(loopbackConn(loop, s.v6, clientSetup)),
        backend(loopbackConn(loop, s.v6, backendSetup)),
        closeWhenDone_(closeWhenDone),
        result_(done_.get_future()) {
    opts.Splice = s.splice;
    asio::post(loop.io(), [this, opts, l = std::move(leftover)]() mutable {
      inStart_ = true;
      relay.Start(client.relay, backend.relay, std::move(l), *this, opts);
      inStart_ = false;
    });
  }

  // A relay still running when a test gives up is ended by closing its sockets, so that no
  // handler outlives it.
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
      client.relay.close();
      backend.relay.close();
    });
  }

  void OnRelayDone(const Result& r) override {
    EXPECT_FALSE(inStart_) << "told inside Start";
    if (closeWhenDone_) {
      client.relay.close();
      backend.relay.close();
    }
    done_.set_value(r);
  }

 private:
  Loop& loop_;

 public:
  Conn client, backend;
  Relay relay;

 private:
  bool closeWhenDone_;
  bool inStart_ = false;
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
  Loop loop;
  LiveRelay r(loop, kind, bytesOf(tc.leftover));
  const std::string up(100, 'u');
  const std::string down(50, 'd');

  if (tc.clientFirst) {
    send(r.client.peer, up);
    shutWrite(r.client.peer);
    EXPECT_EQ(readToEof(r.backend.peer), tc.leftover + up);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(r.over());
    send(r.backend.peer, down);
    shutWrite(r.backend.peer);
    EXPECT_EQ(readToEof(r.client.peer), down);
  } else {
    EXPECT_EQ(readExactly(r.backend.peer, tc.leftover.size()), tc.leftover);
    send(r.backend.peer, down);
    shutWrite(r.backend.peer);
    EXPECT_EQ(readToEof(r.client.peer), down);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(r.over());
    send(r.client.peer, up);
    shutWrite(r.client.peer);
    EXPECT_EQ(readToEof(r.backend.peer), up);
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
  Loop loop;
  LiveRelay r(loop, GetParam());
  const std::string big(3 * kBufferSize + 7, 'x');
  send(r.client.peer, big);
  EXPECT_EQ(readExactly(r.backend.peer, big.size()), big);
  send(r.backend.peer, "pong");
  EXPECT_EQ(readExactly(r.client.peer, 4), "pong");
  // Both halves are now waiting for readability and must have handed everything back.
  EXPECT_TRUE(poolDrained()) << BuffersInUse() << " buffers, " << PipesInUse()
                             << " pipes still lent";

  shutWrite(r.client.peer);
  shutWrite(r.backend.peer);
  Result res = r.finish();
  EXPECT_EQ(res.BytesUp, static_cast<int64_t>(big.size()));
  EXPECT_EQ(res.BytesDown, 4);
}

// The relay's own awaitable, which leaves the sockets to its caller.
TEST(RelayLeftover, WriteFailureStopsBeforeCopying) {
  Loop loop;
  Conn client = loopbackConn(loop, false);
  Conn backend = loopbackConn(loop, false);
  // The backend resets the connection before the relay starts.
  reset(backend.peer);
  std::vector<uint8_t> leftover = bytesOf("0123456789");
  auto fut = asio::co_spawn(loop.io(), Bidirectional(client.relay, backend.relay, leftover),
                            asio::use_future);
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  Result res = fut.get();

  EXPECT_EQ(res.BytesUp, 0);
  EXPECT_EQ(res.BytesDown, 0);
  ASSERT_TRUE(res.UpErr);
  EXPECT_TRUE(res.UpErr.Message().starts_with("write buffered payload: ")) << msg(res.UpErr);
  EXPECT_FALSE(res.DownErr) << msg(res.DownErr);
  // No copying and no half-close: the client neither got an end of stream nor lost its data.
  send(client.peer, "later");
  EXPECT_TRUE(stillOpenAndQuiet(client.peer));
  EXPECT_EQ(readExactly(client.relay, 5), "later");
}

// The first direction to end half-closes at once; the last end of stream is left to the owner,
// which closes both sockets.
TEST_P(Relaying, LastEndOfStreamIsLeftToTheOwnersClose) {
  Loop loop;
  LiveRelay r(loop, GetParam(), {}, {}, /*closeWhenDone=*/false);
  send(r.client.peer, "a");
  shutWrite(r.client.peer);
  EXPECT_EQ(readToEof(r.backend.peer), "a");
  send(r.backend.peer, "b");
  shutWrite(r.backend.peer);
  EXPECT_EQ(readExactly(r.client.peer, 1), "b");
  Result res = r.finish();
  EXPECT_TRUE(stillOpenAndQuiet(r.client.peer));
  r.closeRelaySockets();
  EXPECT_EQ(readToEof(r.client.peer), "");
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
  Loop loop;
  LiveRelay r(loop, kind);
  Conn& failing = tc.clientFails ? r.client : r.backend;
  Conn& other = tc.clientFails ? r.backend : r.client;

  std::size_t sent = 3;
  send(failing.peer, "abc");
  EXPECT_EQ(readExactly(other.peer, 3), "abc");
  if (tc.otherSideStalled) {
    sent += fillUntilStalled(failing.peer);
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
  Ending got = readToEnd(other.peer);
  EXPECT_EQ(got.ec, asio::error::connection_reset) << got.ec.message();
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

TEST_P(Relaying, ResetOfTheSideBeingWrittenEndsTheRelay) {
  Loop loop;
  LiveRelay r(loop, GetParam());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::string chunk(1 << 20, 'z');
    error_code ec;
    while (!ec && !stop) asio::write(r.client.peer, asio::buffer(chunk), ec);
  });
  readExactly(r.backend.peer, 1 << 20);
  reset(r.backend.peer);

  Result res = r.finish();
  // The kernel reports the reset once, to whichever half touches the socket first.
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
  Loop loop;
  LiveRelay r(loop, GetParam());
  send(r.backend.peer, "hi");
  EXPECT_EQ(readExactly(r.client.peer, 2), "hi");
  // The backend stops reading, so the up half ends up blocked in a write while holding a
  // buffer or a pipe.
  fillUntilStalled(r.client.peer);
  ASSERT_GT(lentOut(), 0);

  r.closeRelaySockets();
  Result res = r.finish();

  EXPECT_TRUE(res.UpErr);
  EXPECT_TRUE(res.DownErr);
  EXPECT_EQ(res.BytesDown, 2);
  // What was counted up is exactly what reached the backend: bytes taken from the client but
  // never written do not count.
  EXPECT_EQ(static_cast<int64_t>(readToEof(r.backend.peer).size()), res.BytesUp);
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
void sendPattern(sockopt::TcpSocket& s, const Pattern& p, uint64_t total, uint64_t from = 0) {
  std::vector<uint8_t> buf(200 * 1000);  // not a multiple of the relay's buffer on purpose
  for (uint64_t pos = from; pos < total;) {
    std::size_t n = std::min<uint64_t>(buf.size(), total - pos);
    p.fill(pos, buf.data(), n);
    error_code ec;
    asio::write(s, asio::buffer(buf.data(), n), ec);
    ASSERT_FALSE(ec) << ec.message();
    pos += n;
  }
  shutWrite(s);
}

// Reads to end of stream; returns the byte count, or -1 at the first byte that differs.
int64_t receivePattern(sockopt::TcpSocket& s, const Pattern& p) {
  std::vector<uint8_t> buf(64 * 1024), want(buf.size());
  uint64_t pos = 0;
  for (;;) {
    error_code ec;
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    p.fill(pos, want.data(), n);
    if (std::memcmp(buf.data(), want.data(), n) != 0) return -1;
    pos += n;
    if (ec == asio::error::eof) return static_cast<int64_t>(pos);
    if (ec) return -2;
  }
}

// Both ways at once, `total` bytes each, the first `leftover` bytes of the up stream given to
// the relay as leftover; checks every byte and the counts.
void transferBothWays(Loop& loop, const Kind& kind, uint64_t total, std::size_t leftoverSize) {
  std::vector<uint8_t> leftover(leftoverSize);
  Pattern upPattern(1), downPattern(2);
  upPattern.fill(0, leftover.data(), leftover.size());
  LiveRelay r(loop, kind, leftover);

  int64_t gotUp = 0, gotDown = 0;
  std::thread upWriter([&] { sendPattern(r.client.peer, upPattern, total, leftover.size()); });
  std::thread downWriter([&] { sendPattern(r.backend.peer, downPattern, total); });
  std::thread upReader([&] { gotUp = receivePattern(r.backend.peer, upPattern); });
  gotDown = receivePattern(r.client.peer, downPattern);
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
  Loop loop;
  std::vector<uint8_t> leftover(16 << 20);
  Pattern(7).fill(0, leftover.data(), leftover.size());
  LiveRelay r(loop, GetParam(), leftover);
  send(r.client.peer, "tail");
  shutWrite(r.client.peer);
  std::string got = readToEof(r.backend.peer);
  ASSERT_EQ(got.size(), leftover.size() + 4);
  EXPECT_EQ(std::memcmp(got.data(), leftover.data(), leftover.size()), 0);
  EXPECT_EQ(got.substr(leftover.size()), "tail");
  shutWrite(r.backend.peer);
  Result res = r.finish();
  EXPECT_EQ(res.BytesUp, static_cast<int64_t>(leftover.size()) + 4);
  EXPECT_FALSE(res.UpErr) << msg(res.UpErr);
}

TEST_P(Relaying, LargeTransferBothWaysAtOnceArrivesIntact) {
  Loop loop;
  transferBothWays(loop, GetParam(), 256ULL << 20, 1000);
}

// No byte either way for the idle timeout ends the relay, with no error, in both copy modes.
TEST_P(Relaying, SilentRelayEndsAfterTheIdleTimeout) {
  constexpr auto kTimeout = 200ms;
  Loop loop;
  Options opts;
  opts.IdleTimeout = kTimeout;
  LiveRelay r(loop, GetParam(), bytesOf("lead"), opts);
  EXPECT_EQ(readExactly(r.backend.peer, 4), "lead");
  // The relay's last activity comes after this: it wakes for the bytes sent next.
  const auto quietFrom = std::chrono::steady_clock::now();
  send(r.backend.peer, std::string(100 * 1000, 'd'));
  EXPECT_EQ(readExactly(r.client.peer, 100 * 1000).size(), 100u * 1000);

  Result res = r.finish();
  EXPECT_GE(std::chrono::steady_clock::now() - quietFrom, kTimeout);
  EXPECT_TRUE(res.IdleTimedOut);
  EXPECT_FALSE(res.UpErr) << msg(res.UpErr);
  EXPECT_FALSE(res.DownErr) << msg(res.DownErr);
  EXPECT_EQ(res.BytesUp, 4);
  EXPECT_EQ(res.BytesDown, 100 * 1000);
  // Cut both ways: each peer is reset, so that neither takes the cut for a whole stream.
  for (Conn* c : {&r.client, &r.backend}) {
    Ending got = readToEnd(c->peer);
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(got.ec, asio::error::connection_reset) << got.ec.message();
  }
  EXPECT_TRUE(poolDrained());
}

// A peer reading slowly moves bytes all the time, yet the relay's write into it wakes only
// once a third of the send buffer has drained, which takes long with a large buffer: the bytes
// the kernel moves meanwhile keep the relay alive, and every byte arrives. Both ways: a slow
// client downloading, a slow backend taking an upload.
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
  Loop loop;
  Options opts;
  opts.IdleTimeout = kTimeout;
  // The reader's buffer is small and its segments are of an ordinary network's size (not
  // loopback's 64 KiB), so that its window reopens as it reads.
  const PeerSetup slow = [](sockopt::TcpSocket& peer) {
    peer.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    const int mss = 1460;
    ASSERT_EQ(::setsockopt(peer.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss), 0);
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
    const int fd = reader.relay.native_handle();
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    }
  });
  Pattern p(3);
  std::thread sender([&] { sendPattern(writer.peer, p, kTotal); });
  std::vector<uint8_t> buf(64 * 1024), want(buf.size());
  uint64_t pos = 0;
  error_code ec;
  // Bytes move at the relay only as the reader takes them: a reader held off the CPU for the
  // whole timeout (a loaded machine) makes a real silence, and then a cut is right.
  const auto start = std::chrono::steady_clock::now();
  auto lastRead = start;
  std::chrono::steady_clock::duration longestGap{};
  while (!ec) {
    const bool slowly = lastRead - start < kSlowFor;
    if (slowly) std::this_thread::sleep_for(kGap);
    std::size_t n =
        reader.peer.read_some(asio::buffer(buf.data(), slowly ? kPiece : buf.size()), ec);
    const auto now = std::chrono::steady_clock::now();
    longestGap = std::max(longestGap, now - lastRead);
    lastRead = now;
    p.fill(pos, want.data(), n);
    if (std::memcmp(buf.data(), want.data(), n) != 0) {
      ADD_FAILURE() << "corrupt at byte " << pos;
      break;
    }
    pos += n;
  }
  error_code ignored;  // cut short, the relay has reset it already
  reader.peer.shutdown(sockopt::TcpSocket::shutdown_send, ignored);
  sender.join();
  Result res = r.finish();
  if (res.IdleTimedOut && longestGap >= kTimeout - 100ms) {
    GTEST_SKIP() << "the reader stalled for "
                 << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()
                 << " ms, so the cut was due";
  }
  EXPECT_EQ(ec, asio::error::eof) << ec.message() << " after " << pos << " bytes";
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
  Loop loop;
  Options opts;
  opts.IdleTimeout = tc.timeout;
  LiveRelay r(loop, kind, {}, opts);
  for (int i = 0; i < tc.bytes; ++i) {
    std::this_thread::sleep_for(tc.gap);
    send(r.client.peer, "x");
    EXPECT_EQ(readExactly(r.backend.peer, 1), "x");
  }
  EXPECT_FALSE(r.over());
  shutWrite(r.client.peer);
  shutWrite(r.backend.peer);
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

std::size_t openDescriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

void relayToTheEnd(Loop& loop, const Kind& kind) {
  LiveRelay r(loop, kind, bytesOf("lead"));
  const std::string up(300 * 1000, 'u');
  std::thread sender([&] {
    send(r.client.peer, up);
    shutWrite(r.client.peer);
  });
  EXPECT_EQ(readToEof(r.backend.peer).size(), 4 + up.size());
  sender.join();
  send(r.backend.peer, "down");
  shutWrite(r.backend.peer);
  EXPECT_EQ(readToEof(r.client.peer), "down");
  Result res = r.finish();
  EXPECT_FALSE(res.UpErr) << msg(res.UpErr);
}

Result relayUntilBackendReset(Loop& loop, const Kind& kind) {
  LiveRelay r(loop, kind);
  reset(r.backend.peer);
  // Its stream cut, the client is reset in turn.
  Ending got = readToEnd(r.client.peer);
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(got.ec, asio::error::connection_reset) << got.ec.message();
  return r.finish();
}

// Closes both relay sockets from outside while the up half is stuck writing to a backend
// that does not read, holding bytes it has already taken from the client.
Result relayUntilForcedClose(Loop& loop, const Kind& kind) {
  LiveRelay r(loop, kind);
  fillUntilStalled(r.client.peer);
  r.closeRelaySockets();
  return r.finish();
}

// Every way out returns or closes the pipes and buffers: once the threads that cached them
// are gone, the process holds exactly the descriptors it had before.
TEST_P(Relaying, ManyRelaysLeakNoDescriptor) {
  const std::size_t before = openDescriptors();
  {
    Loop loop;
    for (int i = 0; i < 10; ++i) {
      relayToTheEnd(loop, GetParam());
      Result res = relayUntilBackendReset(loop, GetParam());
      EXPECT_EQ(msg(res.DownErr), "read: connection reset by peer");
      relayUntilForcedClose(loop, GetParam());
    }
    EXPECT_TRUE(poolDrained());
  }
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(PipeBytesInUse(), 0);
}

// A pipe that still held bytes when its direction failed must never carry them into another
// connection. One loop, so the next relay draws from the same pool.
TEST(RelaySplice, PipeAbandonedWithBytesIsNotReused) {
  const Kind kind{true, false};
  Loop loop;
  relayUntilForcedClose(loop, kind);
  LiveRelay r(loop, kind);
  send(r.client.peer, "fresh");
  shutWrite(r.client.peer);
  EXPECT_EQ(readToEof(r.backend.peer), "fresh");
  shutWrite(r.backend.peer);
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
  Loop loop;  // a fresh thread: no cached pipes
  LiveRelay r(loop, Kind{true, false});
  const std::string up(3 * kBufferSize + 11, 'u');
  {
    DescriptorLimit none(3);
    ASSERT_EQ(::pipe(std::array<int, 2>{}.data()), -1);
    std::thread sender([&] {
      send(r.client.peer, up);
      shutWrite(r.client.peer);
    });
    EXPECT_EQ(readToEof(r.backend.peer), up);
    sender.join();
    send(r.backend.peer, "down");
    shutWrite(r.backend.peer);
    EXPECT_EQ(readToEof(r.client.peer), "down");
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
  Loop loop;  // a fresh thread: no cached pipes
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
  Loop loop;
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
        Loop loop;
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
        Loop loop;
        LiveRelay r(loop, Kind{false, false});
        std::thread writer([&] {
          std::string chunk(1 << 20, 'z');
          error_code ec;
          for (int i = 0; i < 64 && !ec; ++i) asio::write(r.client.peer, asio::buffer(chunk), ec);
        });
        readExactly(r.backend.peer, 1 << 20);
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
      {"operation aborted",
       detail::socketError("read", asio::error::make_error_code(asio::error::operation_aborted)),
       true},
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

}  // namespace
}  // namespace ferrox::relay
