#include "internal/sockopt/deadline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace ferrox::sockopt {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connected loopback pair, both ends on `ctx`.
struct pair {
  TcpSocket a, b;
};

pair connectPair(asio::io_context& ctx) {
  tcp::acceptor listener(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  TcpSocket a(ctx), b(ctx);
  a.connect(listener.local_endpoint());
  listener.accept(b);
  return {std::move(a), std::move(b)};
}

struct outcome {
  BoundedWait r;
  clock::duration took{};
  bool done = false;
};

void spawnWait(asio::io_context& ctx, TcpSocket& s, clock::duration after, outcome& out) {
  asio::co_spawn(
      ctx,
      [&s, after, &out]() -> asio::awaitable<void> {
        const auto start = clock::now();
        out.r = co_await WaitUntil(s, TcpSocket::wait_read, start + after);
        out.took = clock::now() - start;
        out.done = true;
      },
      asio::detached);
}

// Silent sockets: each wait ends at its own deadline and not before, in deadline order,
// including one added later with an earlier deadline than the timer was armed for. The
// socket stays open and usable afterwards.
TEST(WaitUntil, SilentSocketsExpireEachAtItsOwnDeadline) {
  asio::io_context ctx;
  std::vector<pair> pairs;
  for (int i = 0; i < 3; ++i) pairs.push_back(connectPair(ctx));
  const std::vector<clock::duration> after = {300ms, 100ms, 200ms};
  std::vector<outcome> out(3);
  for (int i = 0; i < 3; ++i) spawnWait(ctx, pairs[i].b, after[i], out[i]);
  ctx.run();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(out[i].done);
    EXPECT_TRUE(out[i].r.expired);
    EXPECT_EQ(out[i].r.ec, asio::error::operation_aborted);
    EXPECT_GE(out[i].took, after[i]);
    EXPECT_LT(out[i].took, after[i] + 150ms);
    EXPECT_TRUE(pairs[i].b.is_open());
  }
  EXPECT_EQ(PendingBoundedWaits(pairs[0].b), 0u);
  asio::write(pairs[0].a, asio::buffer("x", 1));
  outcome again;
  spawnWait(ctx, pairs[0].b, 1s, again);
  ctx.restart();
  ctx.run();
  EXPECT_FALSE(again.r.expired);
  EXPECT_FALSE(again.r.ec);
}

asio::awaitable<void> waitAndNote(TcpSocket& s, clock::time_point start, int afterMs, outcome& out,
                                  std::vector<int>& order) {
  auto wait = WaitUntil(s, TcpSocket::wait_read, start + std::chrono::milliseconds(afterMs));
  out.r = co_await std::move(wait);
  out.took = clock::now() - start;
  out.done = true;
  order.push_back(afterMs);
}

// Waits of several timeouts arrive interleaved, each timeout in its own deadline order, and a
// run of ever earlier deadlines (second waits of older headers) needs more lanes than there
// are: every wait still expires at its own deadline, in deadline order.
TEST(WaitUntil, InterleavedTimeoutsExpireInDeadlineOrder) {
  asio::io_context ctx;
  const std::vector<int> afterMs = {300, 100, 500, 320, 120, 520, 290, 280, 270, 260,
                                    250, 240, 340, 140, 540, 90,  80,  360, 160, 560};
  std::vector<pair> pairs;
  for (size_t i = 0; i < afterMs.size(); ++i) pairs.push_back(connectPair(ctx));
  std::vector<outcome> out(afterMs.size());
  std::vector<int> order;
  const auto start = clock::now();
  for (size_t i = 0; i < afterMs.size(); ++i) {
    asio::co_spawn(ctx, waitAndNote(pairs[i].b, start, afterMs[i], out[i], order), asio::detached);
  }
  ctx.poll();
  EXPECT_EQ(PendingBoundedWaits(pairs[0].b), afterMs.size());
  ctx.run();
  for (size_t i = 0; i < afterMs.size(); ++i) {
    SCOPED_TRACE(afterMs[i]);
    ASSERT_TRUE(out[i].done);
    EXPECT_TRUE(out[i].r.expired);
    EXPECT_GE(out[i].took, std::chrono::milliseconds(afterMs[i]));
  }
  std::vector<int> sorted = afterMs;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(order, sorted);
  EXPECT_EQ(PendingBoundedWaits(pairs[0].b), 0u);
}

// A wait that ends early leaves the shared timer armed for its deadline; when it fires for
// nothing, the next wait must still expire at its own deadline, not then and not never.
TEST(WaitUntil, ReadyWaitLeavesLaterWaitsOnTime) {
  asio::io_context ctx;
  pair p = connectPair(ctx), q = connectPair(ctx);
  asio::write(p.a, asio::buffer("x", 1));
  outcome ready, silent;
  spawnWait(ctx, p.b, 50ms, ready);
  spawnWait(ctx, q.b, 250ms, silent);
  ctx.run();
  ASSERT_TRUE(ready.done && silent.done);
  EXPECT_FALSE(ready.r.ec);
  EXPECT_FALSE(ready.r.expired);
  EXPECT_LT(ready.took, 50ms);
  EXPECT_TRUE(silent.r.expired);
  EXPECT_GE(silent.took, 250ms);
  EXPECT_LT(silent.took, 400ms);
}

// Closing the socket ends the wait at once, as a failure and not as an expiry, and takes it
// out of the queue.
TEST(WaitUntil, ClosingTheSocketEndsTheWait) {
  asio::io_context ctx;
  pair p = connectPair(ctx);
  outcome out;
  spawnWait(ctx, p.b, 10s, out);
  asio::steady_timer closer(ctx, 20ms);
  closer.async_wait([&](const boost::system::error_code&) { p.b.close(); });
  ctx.run();
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.r.ec, asio::error::operation_aborted);
  EXPECT_FALSE(out.r.expired);
  EXPECT_LT(out.took, 1s);
  EXPECT_EQ(PendingBoundedWaits(p.a), 0u);
}

// A context destroyed with a wait still in its queue destroys the wait without running it.
TEST(WaitUntil, ContextDestroyedWithWaitsPending) {
  outcome out;
  {
    asio::io_context ctx;
    pair p = connectPair(ctx);
    spawnWait(ctx, p.b, 10s, out);
    ctx.run_for(20ms);
    EXPECT_EQ(PendingBoundedWaits(p.b), 1u);
  }
  EXPECT_FALSE(out.done);
}

}  // namespace
}  // namespace ferrox::sockopt
