#include "internal/relay/relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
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

// Waits until every copy buffer is back in the pool; false if that never happens.
bool poolDrained() {
  for (int i = 0; i < 10000; ++i) {
    if (BuffersInUse() == 0) return true;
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

class HalfClose : public testing::TestWithParam<HalfCloseCase> {};

// One side finishes sending first; the other side is told at once and keeps sending until
// it finishes too. Leftover bytes arrive ahead of everything and count as up bytes.
TEST_P(HalfClose, EachEndIsForwardedAndTheOtherDirectionCarriesOn) {
  const auto& tc = GetParam();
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

INSTANTIATE_TEST_SUITE_P(Relay, HalfClose,
                         testing::Values(HalfCloseCase{"ClientFirstWithLeftover", "hello", true},
                                         HalfCloseCase{"ClientFirstNoLeftover", "", true},
                                         HalfCloseCase{"BackendFirstWithLeftover", "hello", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Relay, IdleRelayHoldsNoBuffer) {
  Loop loop(1);
  LiveRelay r(loop);
  const std::string big(3 * kBufferSize + 7, 'x');
  send(r.client.peer, big);
  EXPECT_EQ(readExactly(r.backend.peer, big.size()), big);
  send(r.backend.peer, "pong");
  EXPECT_EQ(readExactly(r.client.peer, 4), "pong");
  // Both halves are now waiting for readability and must have handed their buffers back.
  EXPECT_TRUE(poolDrained()) << BuffersInUse() << " buffers still lent";

  shutWrite(r.client.peer);
  shutWrite(r.backend.peer);
  Result res = r.finish();
  EXPECT_EQ(res.BytesUp, static_cast<int64_t>(big.size()));
  EXPECT_EQ(res.BytesDown, 4);
}

TEST(Relay, LeftoverWriteFailureStopsBeforeCopying) {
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

TEST(Relay, ResetOnOneSideLeavesTheOtherToEndOnItsOwn) {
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

TEST(Relay, ClosingBothSocketsFromOutsideEndsTheRelayWithErrors) {
  Loop loop(2);
  LiveRelay r(loop);
  send(r.backend.peer, "hi");
  EXPECT_EQ(readExactly(r.client.peer, 2), "hi");
  // The backend stops reading, so the up half ends up blocked in a write while holding a
  // buffer; the client's writer blocks too.
  std::thread writer([&] {
    std::string chunk(1 << 20, 'z');
    error_code ec;
    while (!ec) asio::write(r.client.peer, asio::buffer(chunk), ec);
  });
  while (BuffersInUse() == 0) std::this_thread::sleep_for(1ms);

  asio::post(loop.strand(), [&] {
    r.client.relay.close();
    r.backend.relay.close();
  });
  Result res = r.finish();
  writer.join();  // the closed relay socket resets the client, which ends the writer

  EXPECT_TRUE(res.UpErr);
  EXPECT_TRUE(res.DownErr);
  EXPECT_EQ(res.BytesDown, 2);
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

TEST(Relay, LargeTransferBothWaysAtOnceArrivesIntact) {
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

TEST(Relay, NonTcpStreamsAreCopiedButNeverHalfClosed) {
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

// A writer that accepts what its script says, one step per call.
class ScriptedWriter {
 public:
  struct Step {
    std::size_t accept;
    error_code ec;
  };
  ScriptedWriter(asio::any_io_executor ex, std::vector<Step> script)
      : ex_(std::move(ex)), script_(script.begin(), script.end()) {}

  using executor_type = asio::any_io_executor;
  executor_type get_executor() { return ex_; }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, std::size_t offered) {
          Step s = script_.front();
          script_.pop_front();
          written += std::min(s.accept, offered);
          auto ex = asio::get_associated_executor(handler, ex_);
          asio::post(ex, [h = std::move(handler), s, offered]() mutable {
            std::move(h)(s.ec, std::min(s.accept, offered));
          });
        },
        token, asio::buffer_size(b));
  }

  std::size_t written = 0;

 private:
  asio::any_io_executor ex_;
  std::deque<Step> script_;
};

TEST(WriteAll, CountsWhatWasWrittenAndReportsWhyItStopped) {
  const error_code pipe = asio::error::broken_pipe;
  struct Case {
    const char* name;
    std::vector<ScriptedWriter::Step> script;
    int64_t bytes;
    std::string err;
  } cases[] = {
      {"partial writes add up", {{4, {}}, {4, {}}, {2, {}}}, 10, "<none>"},
      {"failure after 3 of 10", {{3, {}}, {0, pipe}}, 3, "write: broken pipe"},
      {"zero bytes without error", {{6, {}}, {0, {}}}, 6, "short write"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    ScriptedWriter w(io.get_executor(), tc.script);
    std::vector<uint8_t> data(10, 'x');
    auto fut = asio::co_spawn(io, writeAll(w, data), asio::use_future);
    io.run();
    Transfer t = fut.get();
    EXPECT_EQ(t.bytes, tc.bytes);
    EXPECT_EQ(msg(t.err), tc.err);
    if (tc.err == "short write") {
      EXPECT_TRUE(t.err.Same(ErrShortWrite()));
    }
  }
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
