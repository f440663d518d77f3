// Cost of one bounded readiness wait (a dial's) while many others are pending in the same
// context, as during a flood of slow headers: the wait is added to the context's deadline
// queue, becomes ready at once and is taken out again.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "internal/sockopt/deadline.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;
using ferrox::sockopt::TcpSocket;
using ferrox::sockopt::WaitUntil;
using namespace std::chrono_literals;

asio::awaitable<void> waitOnce(TcpSocket& s, TcpSocket::wait_type what, clock::time_point deadline,
                               int& done) {
  auto wait = WaitUntil(s, what, deadline);
  co_await std::move(wait);
  ++done;
}

// state.range(0) header waits (5 s) and state.range(1) dial waits (3 s), arriving
// interleaved and each kind in its deadline order, are pending on a socket that stays silent,
// while each iteration adds one more wait, a dial's (state.range(2) 0) or a header's (1), on a
// socket that is ready at once.
void BM_BoundedWaitAmongPending(benchmark::State& state) {
  const auto headers = static_cast<int>(state.range(0));
  const auto dials = static_cast<int>(state.range(1));
  const clock::duration timeout = state.range(2) == 0 ? 3s : 5s;

  asio::io_context ctx;
  // Keeps poll() running handlers when nothing is pending.
  auto busy = asio::make_work_guard(ctx);
  tcp::acceptor listener(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  TcpSocket silent(ctx), ready(ctx);
  silent.connect(listener.local_endpoint());
  listener.accept(ready);

  int pendingDone = 0;
  const clock::time_point start = clock::now();
  // Interleaved as they arrive in a flood, a microsecond apart.
  for (int i = 0; i < std::max(headers, dials); ++i) {
    const auto at = start + std::chrono::microseconds(i);
    if (i < headers) {
      asio::co_spawn(ctx, waitOnce(silent, TcpSocket::wait_read, at + 5s, pendingDone),
                     asio::detached);
    }
    if (i < dials) {
      asio::co_spawn(ctx, waitOnce(silent, TcpSocket::wait_read, at + 3s, pendingDone),
                     asio::detached);
    }
  }
  ctx.poll();
  if (ferrox::sockopt::PendingBoundedWaits(silent) != static_cast<std::size_t>(headers + dials)) {
    state.SkipWithError("the pending waits did not all start");
    return;
  }

  int done = 0;
  for (auto _ : state) {
    asio::co_spawn(ctx, waitOnce(ready, TcpSocket::wait_write, clock::now() + timeout, done),
                   asio::detached);
    ctx.poll();
  }
  if (done != static_cast<int>(state.iterations())) state.SkipWithError("a wait did not end");

  silent.cancel();
  ctx.poll();
}
BENCHMARK(BM_BoundedWaitAmongPending)
    ->ArgNames({"headers", "dials", "adds_header"})
    ->Args({0, 0, 0})
    ->Args({10000, 0, 0})
    ->Args({10000, 10000, 0})
    ->Args({10000, 10000, 1});

}  // namespace
