// Cost of one bounded wait's deadline (a dial's) while many others are pending on the same
// loop, as during a flood of slow headers: the deadline is armed in the loop's lanes and taken
// out again when the socket turns ready at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "internal/loop/loop.h"

namespace {

using ferrox::loop::Clock;
using namespace std::chrono_literals;

struct idleTimer final : ferrox::loop::Timer {
  void OnTimer() override {}
};

// state.range(0) header deadlines (5 s) and state.range(1) dial deadlines (3 s), armed
// interleaved and each kind in its order, are pending, while each iteration arms one more, a
// dial's (state.range(2) 0) or a header's (1), and cancels it.
void BM_BoundedWaitAmongPending(benchmark::State& state) {
  const auto headers = static_cast<int>(state.range(0));
  const auto dials = static_cast<int>(state.range(1));
  const Clock::duration timeout = state.range(2) == 0 ? 3s : 5s;

  ferrox::loop::Loop lp;
  std::vector<idleTimer> pending(static_cast<std::size_t>(headers + dials));
  std::size_t next = 0;
  const Clock::time_point start = Clock::now();
  // Interleaved as they arrive in a flood, a microsecond apart.
  for (int i = 0; i < std::max(headers, dials); ++i) {
    const auto at = start + std::chrono::microseconds(i);
    if (i < headers) lp.ArmAt(pending[next++], at + 5s);
    if (i < dials) lp.ArmAt(pending[next++], at + 3s);
  }
  idleTimer t;
  for (auto _ : state) {
    lp.ArmAt(t, Clock::now() + timeout);
    t.Cancel();
  }
}
BENCHMARK(BM_BoundedWaitAmongPending)
    ->ArgNames({"headers", "dials", "adds_header"})
    ->Args({0, 0, 0})
    ->Args({10000, 0, 0})
    ->Args({10000, 10000, 0})
    ->Args({10000, 10000, 1});

}  // namespace
