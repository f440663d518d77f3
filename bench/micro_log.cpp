// Cost of formatting one "connection closed" record, the most frequent log line.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/logging/logging.h"
#include "internal/netip/netip.h"

namespace {

using ferrox::logging::Attr;

void BM_FormatConnectionClosed(benchmark::State& state) {
  const ferrox::netip::Addr peer = *ferrox::netip::ParseAddr("198.51.100.20");
  const ferrox::netip::Addr client = *ferrox::netip::ParseAddr("2001:db8::1:7");
  const ferrox::netip::Addr dest = *ferrox::netip::ParseAddr("192.0.2.10");
  std::string out;
  out.reserve(4096);
  int64_t now = 1797461208'123456789;
  for (auto _ : state) {
    out.clear();
    const Attr attrs[] = {
        Attr::Str("listener", "web"),       Attr::Addr("peer_ip", peer),
        Attr::Addr("client_ip", client),    Attr::Uint("client_port", 51234),
        Attr::Addr("destination_ip", dest), Attr::Uint("destination_port", 443),
        Attr::Bool("proxy_protocol", true), Attr::Str("mode", "relay"),
        Attr::Int("bytes_up", 18324),       Attr::Int("bytes_down", 9482113),
        Attr::Int("duration_ms", 1532),     Attr::Str("close_reason", "complete"),
    };
    ferrox::logging::FormatRecord(out, now++, 3600, ferrox::logging::Level::Info,
                                  "connection closed", attrs);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_FormatConnectionClosed);

}  // namespace

BENCHMARK_MAIN();
