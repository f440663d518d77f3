// Cost of the counters every connection updates when it ends, and of one exposition.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/observability/metrics.h"

namespace {

using ferrox::observability::Metrics;
using ferrox::observability::NewMetrics;

// Shared by the threads of one run, as the I/O threads share the gateway's registry.
std::shared_ptr<Metrics> shared;

void setUp(const benchmark::State&) {
  shared = NewMetrics();
  shared->RegisterListeners({"web", "api"});
}

void tearDown(const benchmark::State&) {
  shared.reset();
}

void BM_ConnectionEnd(benchmark::State& state) {
  Metrics& m = *shared;
  double seconds = 0.001;
  for (auto _ : state) {
    m.Finished("web", 18324, 9482113, true);
    m.ConnectionDuration("web", seconds);
    seconds = seconds < 1000 ? seconds * 1.7 : 0.001;  // walk through the buckets
  }
}
BENCHMARK(BM_ConnectionEnd)
    ->Setup(setUp)
    ->Teardown(tearDown)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

void BM_WritePrometheus(benchmark::State& state) {
  Metrics& m = *shared;
  for (const char* l : {"web", "api"}) {
    m.Accepted(l);
    m.Finished(l, 10, 20, true);
    m.ConnectionDuration(l, 0.3);
    m.Rejected(l, "untrusted_peer");
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    m.WritePrometheus(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WritePrometheus)->Setup(setUp)->Teardown(tearDown);

}  // namespace
