#include "internal/relay/relay.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "internal/relay/copy.h"

namespace ferrox::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// As the binary does: a write or splice into a reset socket must come back as an error.
const bool sigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

const char* modeName(CopyMode m) {
  return m == CopyMode::copy ? "Copy" : "Splice";
}

const auto kModes = testing::Values(CopyMode::copy, CopyMode::splice);

// Runs a test once per copy mode.
class ByMode : public testing::TestWithParam<CopyMode> {
 protected:
  void SetUp() override { setRelayMode(GetParam()); }
};

std::string modeTestName(const testing::TestParamInfo<CopyMode>& info) {
  return modeName(info.param);
}

std::vector<uint8_t> bytesOf(std::string_view s) {
  return {s.begin(), s.end()};
}

// Blocking helpers for the test's own ends of the connections.
template <typename Sock>
void send(Sock& s, std::string_view data) {
  error_code ec;
  asio::write(s, asio::buffer(data), ec);
  ASSERT_FALSE(ec) << ec.message();
}

template <typename Sock>
std::string readExactly(Sock& s, std::size_t n) {
  std::string out(n, '\0');
  error_code ec;
  asio::read(s, asio::buffer(out), ec);
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

// Reads until end of stream; fails the test on any other error.
template <typename Sock>
std::string readToEof(Sock& s) {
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

// True when nothing is waiting and the stream has not ended either: no half-close arrived.
template <typename Sock>
bool stillOpenAndQuiet(Sock& s) {
  s.non_blocking(true);
  char c;
  error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  s.non_blocking(false);
  return ec == asio::error::would_block;
}

void shutWrite(tcp::socket& s) {
  s.shutdown(tcp::socket::shutdown_send);
}

// An io_context served by `threads` threads, a strand that owns the relay's sockets, and
// loopback connections whose relay ends live on that strand.
class Loop {
 public:
  explicit Loop(int threads) : strand_(asio::make_strand(io_)), guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() { stop(); }

  void stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  asio::io_context& io() { return io_; }
  const asio::strand<asio::io_context::executor_type>& strand() const { return strand_; }

 private:
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

struct Conn {
  tcp::socket relay;  // the relay's end, bound to the strand
  tcp::socket peer;   // driven by the test with blocking calls
};

Conn loopbackConn(Loop& loop) {
  tcp::acceptor acceptor(loop.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket peer(loop.io());
  tcp::socket relay(loop.strand());
  peer.connect(acceptor.local_endpoint());
  acceptor.accept(relay);
  return {std::move(relay), std::move(peer)};
}

struct LiveRelay {
  Conn client, backend;
  std::vector<uint8_t> leftover;
  std::future<Result> result;

  LiveRelay(Loop& loop, std::vector<uint8_t> left = {})
      : client(loopbackConn(loop)), backend(loopbackConn(loop)), leftover(std::move(left)) {
    result = asio::co_spawn(loop.strand(), Bidirectional(client.relay, backend.relay, leftover),
                            asio::use_future);
  }

  // The wait is only a guard against a hung test, not a speed check.
  Result finish() {
    if (result.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "relay did not end";
      std::abort();
    }
    return result.get();
  }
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

void PrintTo(const HalfCloseCase& c, std::ostream* os) {
  *os << c.name;
}

class HalfClose : public testing::TestWithParam<std::tuple<HalfCloseCase, CopyMode>> {};

// One side finishes sending first; the other side is told at once and keeps sending until
// it finishes too. Leftover bytes arrive ahead of everything and count as up bytes.
TEST_P(HalfClose, EachEndIsForwardedAndTheOtherDirectionCarriesOn) {
  const auto& [tc, mode] = GetParam();
  setRelayMode(mode);
  Loop loop(2);
  LiveRelay r(loop, bytesOf(tc.leftover));
  const std::string up(100, 'u');
  const std::string down(50, 'd');

  if (tc.clientFirst) {
    send(r.client.peer, up);
    shutWrite(r.client.peer);
    EXPECT_EQ(readToEof(r.backend.peer), tc.leftover + up);
    send(r.backend.peer, down);
    shutWrite(r.backend.peer);
    EXPECT_EQ(readToEof(r.client.peer), down);
  } else {
    EXPECT_EQ(readExactly(r.backend.peer, tc.leftover.size()), tc.leftover);
    send(r.backend.peer, down);
    shutWrite(r.backend.peer);
    EXPECT_EQ(readToEof(r.client.peer), down);
    send(r.client.peer, up);
    shutWrite(r.client.peer);
    EXPECT_EQ(readToEof(r.backend.peer), up);
  }

  Result res = r.finish();
  EXPECT_EQ(res.BytesUp, static_cast<int64_t>(tc.leftover.size() + up.size()));
  EXPECT_EQ(res.BytesDown, static_cast<int64_t>(down.size()));
  EXPECT_FALSE(res.UpErr) << msg(res.UpErr);
  EXPECT_FALSE(res.DownErr) << msg(res.DownErr);
  EXPECT_TRUE(poolDrained());
}

INSTANTIATE_TEST_SUITE_P(
    Relay, HalfClose,
    testing::Combine(testing::Values(HalfCloseCase{"ClientFirstWithLeftover", "hello", true},
                                     HalfCloseCase{"ClientFirstNoLeftover", "", true},
                                     HalfCloseCase{"BackendFirstWithLeftover", "hello", false}),
                     kModes),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + modeName(std::get<1>(info.param));
    });

using Relay = ByMode;

TEST_P(Relay, IdleRelayHoldsNoBufferAndNoPipe) {
  Loop loop(1);
  LiveRelay r(loop);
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

TEST(RelayLeftover, WriteFailureStopsBeforeCopying) {
  Loop loop(1);
  Conn client = loopbackConn(loop);
  Conn backend = loopbackConn(loop);
  // The backend resets the connection before the relay starts.
  backend.peer.set_option(asio::socket_base::linger(true, 0));
  backend.peer.close();
  std::vector<uint8_t> leftover = bytesOf("0123456789");
  auto fut = asio::co_spawn(loop.strand(), Bidirectional(client.relay, backend.relay, leftover),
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

// An owner that closes the sockets once the relay is over is left the last end of stream:
// the first direction to end still half-closes at once.
TEST(RelayClosedAfter, LastEndOfStreamIsLeftToTheOwnersClose) {
  Loop loop(1);
  Conn client = loopbackConn(loop);
  Conn backend = loopbackConn(loop);
  Pump pump;
  std::promise<void> done;
  asio::post(loop.strand(), [&] {
    pump.Start(
        client.relay, backend.relay, {},
        [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &done,
        /*closedAfter=*/true);
  });
  send(client.peer, "a");
  shutWrite(client.peer);
  EXPECT_EQ(readToEof(backend.peer), "a");
  send(backend.peer, "b");
  shutWrite(backend.peer);
  EXPECT_EQ(readExactly(client.peer, 1), "b");
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(stillOpenAndQuiet(client.peer));
  std::promise<void> closed;
  asio::post(loop.strand(), [&] {
    client.relay.close();
    closed.set_value();
  });
  closed.get_future().wait();
  EXPECT_EQ(readToEof(client.peer), "");
  Result res = pump.result();
  EXPECT_EQ(res.BytesUp, 1);
  EXPECT_EQ(res.BytesDown, 1);
}

TEST_P(Relay, ResetOnOneSideLeavesTheOtherToEndOnItsOwn) {
  Loop loop(2);
  LiveRelay r(loop);
  send(r.client.peer, "abc");
  EXPECT_EQ(readExactly(r.backend.peer, 3), "abc");

  r.client.peer.set_option(asio::socket_base::linger(true, 0));
  r.client.peer.close();
  // The up direction fails, and the backend is told the client is gone...
  EXPECT_EQ(readToEof(r.backend.peer), "");
  // ...while the down direction runs until the backend finishes.
  shutWrite(r.backend.peer);

  Result res = r.finish();
  EXPECT_EQ(res.BytesUp, 3);
  ASSERT_TRUE(res.UpErr);
  EXPECT_EQ(res.UpErr.Message(), "read: connection reset by peer");
  EXPECT_FALSE(res.DownErr) << msg(res.DownErr);
}

// Keeps writing until the connection fails; the returned thread ends with it.
std::thread floodUntilError(tcp::socket& s) {
  return std::thread([&s] {
    std::string chunk(1 << 20, 'z');
    error_code ec;
    while (!ec) asio::write(s, asio::buffer(chunk), ec);
  });
}

TEST_P(Relay, ResetOfTheWritingSideEndsBothDirectionsWithErrors) {
  Loop loop(2);
  LiveRelay r(loop);
  std::thread writer = floodUntilError(r.client.peer);
  readExactly(r.backend.peer, 1 << 20);
  r.backend.peer.set_option(asio::socket_base::linger(true, 0));
  r.backend.peer.close();

  // The client is told that nothing more comes from the backend.
  EXPECT_EQ(readToEof(r.client.peer), "");
  Result res = r.finish();
  // The kernel reports the reset once, to whichever half touches the socket first; the other
  // half then sees a broken pipe or a plain end of stream.
  EXPECT_TRUE(msg(res.UpErr) == "write: broken pipe" ||
              msg(res.UpErr) == "write: connection reset by peer")
      << msg(res.UpErr);
  EXPECT_TRUE(msg(res.DownErr) == "<none>" || msg(res.DownErr) == "read: connection reset by peer")
      << msg(res.DownErr);
  EXPECT_GE(res.BytesUp, 1 << 20);
  EXPECT_TRUE(poolDrained());
  asio::post(loop.strand(), [&] { r.client.relay.close(); });  // resets the writer's connection
  writer.join();
}

TEST_P(Relay, ClosingBothSocketsFromOutsideEndsTheRelayWithErrors) {
  Loop loop(2);
  LiveRelay r(loop);
  send(r.backend.peer, "hi");
  EXPECT_EQ(readExactly(r.client.peer, 2), "hi");
  // The backend stops reading, so the up half ends up blocked in a write while holding a
  // buffer or a pipe; the client's writer blocks too.
  std::thread writer = floodUntilError(r.client.peer);
  while (lentOut() == 0) std::this_thread::sleep_for(1ms);

  asio::post(loop.strand(), [&] {
    r.client.relay.close();
    r.backend.relay.close();
  });
  Result res = r.finish();
  writer.join();  // the closed relay socket resets the client, which ends the writer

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

void sendPattern(tcp::socket& s, const Pattern& p, uint64_t total) {
  std::vector<uint8_t> buf(200 * 1000);  // not a multiple of the relay's buffer on purpose
  for (uint64_t pos = 0; pos < total;) {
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
int64_t receivePattern(tcp::socket& s, const Pattern& p) {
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

// A leftover larger than what the sockets can queue is written as the backend reads it, and
// copying starts only after it.
TEST_P(Relay, LeftoverLargerThanTheSocketBuffersArrivesFirstAndWhole) {
  Loop loop(1);
  std::vector<uint8_t> leftover(16 << 20);
  Pattern(7).fill(0, leftover.data(), leftover.size());
  LiveRelay r(loop, leftover);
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

TEST_P(Relay, LargeTransferBothWaysAtOnceArrivesIntact) {
  constexpr uint64_t kTotal = 256ULL << 20;
  Loop loop(2);
  std::vector<uint8_t> leftover(1000);
  Pattern upPattern(1), downPattern(2);
  upPattern.fill(0, leftover.data(), leftover.size());
  LiveRelay r(loop, leftover);

  int64_t gotUp = 0, gotDown = 0;
  std::thread upWriter([&] {
    // Continues the stream where the leftover bytes stopped.
    std::vector<uint8_t> buf(200 * 1000);
    for (uint64_t pos = leftover.size(); pos < kTotal;) {
      std::size_t n = std::min<uint64_t>(buf.size(), kTotal - pos);
      upPattern.fill(pos, buf.data(), n);
      error_code ec;
      asio::write(r.client.peer, asio::buffer(buf.data(), n), ec);
      ASSERT_FALSE(ec) << ec.message();
      pos += n;
    }
    shutWrite(r.client.peer);
  });
  std::thread downWriter([&] { sendPattern(r.backend.peer, downPattern, kTotal); });
  std::thread upReader([&] { gotUp = receivePattern(r.backend.peer, upPattern); });
  gotDown = receivePattern(r.client.peer, downPattern);
  upWriter.join();
  downWriter.join();
  upReader.join();

  Result res = r.finish();
  EXPECT_EQ(gotUp, static_cast<int64_t>(kTotal));
  EXPECT_EQ(gotDown, static_cast<int64_t>(kTotal));
  EXPECT_EQ(res.BytesUp, static_cast<int64_t>(kTotal));
  EXPECT_EQ(res.BytesDown, static_cast<int64_t>(kTotal));
  EXPECT_FALSE(res.UpErr) << msg(res.UpErr);
  EXPECT_FALSE(res.DownErr) << msg(res.DownErr);
}

// In splice mode too: only TCP sockets are spliced.
TEST_P(Relay, NonTcpStreamsAreCopiedButNeverHalfClosed) {
  using Local = asio::local::stream_protocol::socket;
  Loop loop(1);
  Local clientRelay(loop.strand()), clientPeer(loop.io());
  Local backendRelay(loop.strand()), backendPeer(loop.io());
  asio::local::connect_pair(clientRelay, clientPeer);
  asio::local::connect_pair(backendRelay, backendPeer);
  std::vector<uint8_t> leftover = bytesOf("head:");
  auto fut = asio::co_spawn(loop.strand(), bidirectional(clientRelay, backendRelay, leftover),
                            asio::use_future);

  send(clientPeer, "body");
  clientPeer.shutdown(Local::shutdown_send);
  EXPECT_EQ(readExactly(backendPeer, 9), "head:body");
  send(backendPeer, "reply");
  backendPeer.shutdown(Local::shutdown_send);
  EXPECT_EQ(readExactly(clientPeer, 5), "reply");

  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  Result res = fut.get();
  EXPECT_EQ(res.BytesUp, 9);
  EXPECT_EQ(res.BytesDown, 5);
  EXPECT_FALSE(res.UpErr) << msg(res.UpErr);
  EXPECT_FALSE(res.DownErr) << msg(res.DownErr);
  // Both directions have ended, yet neither peer was sent an end of stream.
  EXPECT_TRUE(stillOpenAndQuiet(clientPeer));
  EXPECT_TRUE(stillOpenAndQuiet(backendPeer));
}

INSTANTIATE_TEST_SUITE_P(Modes, Relay, kModes, modeTestName);

std::size_t openDescriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

void relayToTheEnd(Loop& loop) {
  LiveRelay r(loop, bytesOf("lead"));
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

// The backend resets while the up direction is idle, so the down half takes the reset and the
// next write up finds a broken pipe.
Result relayUntilBackendReset(Loop& loop) {
  LiveRelay r(loop);
  r.backend.peer.set_option(asio::socket_base::linger(true, 0));
  r.backend.peer.close();
  EXPECT_EQ(readToEof(r.client.peer), "");
  send(r.client.peer, "late");
  return r.finish();
}

// Closes both relay sockets from outside while the up half is stuck writing to a backend
// that does not read, holding bytes it has already taken from the client.
Result relayUntilForcedClose(Loop& loop) {
  LiveRelay r(loop);
  std::thread writer = floodUntilError(r.client.peer);
  while (lentOut() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // lets the backend's buffers fill up
  asio::post(loop.strand(), [&] {
    r.client.relay.close();
    r.backend.relay.close();
  });
  Result res = r.finish();
  writer.join();
  return res;
}

TEST_P(Relay, ResetBackendGivesReadResetDownAndBrokenPipeUp) {
  Loop loop(2);
  Result res = relayUntilBackendReset(loop);
  EXPECT_EQ(msg(res.DownErr), "read: connection reset by peer");
  EXPECT_EQ(msg(res.UpErr), "write: broken pipe");
  EXPECT_EQ(res.BytesUp, 0);
  EXPECT_TRUE(poolDrained());
}

// Every way out returns or closes the pipes and buffers: once the threads that cached them
// are gone, the process holds exactly the descriptors it had before.
TEST_P(Relay, ManyRelaysLeakNoDescriptor) {
  const std::size_t before = openDescriptors();
  {
    Loop loop(2);
    for (int i = 0; i < 10; ++i) {
      relayToTheEnd(loop);
      relayUntilBackendReset(loop);
      relayUntilForcedClose(loop);
    }
    EXPECT_TRUE(poolDrained());
  }
  EXPECT_EQ(openDescriptors(), before);
}

// A pipe that still held bytes when its direction failed must never carry them into another
// connection. One thread, so the next relay draws from the same pool.
TEST(RelaySplice, PipeAbandonedWithBytesIsNotReused) {
  setRelayMode(CopyMode::splice);
  Loop loop(1);
  relayUntilForcedClose(loop);
  LiveRelay r(loop);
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
  setRelayMode(CopyMode::splice);
  Loop loop(1);  // a fresh thread: no cached pipes
  LiveRelay r(loop);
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

// A splice into a broken connection raises SIGPIPE; in a process that kept the default
// action, the relay must copy through buffers (which suppress it) instead of dying.
TEST(RelaySpliceDeathTest, DefaultSigpipeActionDoesNotKillTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        setRelayMode(CopyMode::splice);
        Loop loop(2);
        Result res = relayUntilBackendReset(loop);
        std::exit(msg(res.UpErr) == "write: broken pipe" ? 0 : 1);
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
       socketError("read", asio::error::make_error_code(asio::error::operation_aborted)), true},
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
