// Per-connection parsing costs: the PROXY v1 line and the trusted proxy scan.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/acl/acl.h"
#include "internal/proxyproto/proxyproto.h"

namespace {

using namespace ferrox;

void BM_ParseV1LineTCP4(benchmark::State& state) {
  const std::string_view line = "PROXY TCP4 192.0.2.10 198.51.100.20 56324 443";
  for (auto _ : state) {
    auto h = proxyproto::ParseV1Line(line);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_ParseV1LineTCP4);

void BM_ParseV1LineTCP6(benchmark::State& state) {
  const std::string_view line = "PROXY TCP6 2001:db8:85a3::8a2e:370:7334 2001:db8::443 56324 443";
  for (auto _ : state) {
    auto h = proxyproto::ParseV1Line(line);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_ParseV1LineTCP6);

// 100 distinct IPv4 /24 prefixes, 10.0.0.0/24 first and 10.0.99.0/24 last.
std::shared_ptr<const acl::PrefixSet> hundredPrefixes() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "micro_parse.XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd >= 0) close(fd);
  {
    std::ofstream out(tmpl);
    for (int i = 0; i < 100; ++i) out << "10.0." << i << ".0/24\n";
  }
  auto set = acl::LoadPrefixFile(tmpl);
  std::filesystem::remove(tmpl);
  return set.ok() ? *set : nullptr;
}

void containsBench(benchmark::State& state, const char* addr) {
  auto set = hundredPrefixes();
  auto a = netip::ParseAddr(addr);
  if (!set || !a) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(set->Contains(*a));
  }
}

void BM_PrefixSetContainsFirst(benchmark::State& state) {
  containsBench(state, "10.0.0.7");
}
BENCHMARK(BM_PrefixSetContainsFirst);

void BM_PrefixSetContainsHundredth(benchmark::State& state) {
  containsBench(state, "10.0.99.7");
}
BENCHMARK(BM_PrefixSetContainsHundredth);

void BM_PrefixSetContainsMiss(benchmark::State& state) {
  containsBench(state, "192.0.2.7");
}
BENCHMARK(BM_PrefixSetContainsMiss);

void BM_PrefixSetContainsMappedPeer(benchmark::State& state) {
  containsBench(state, "::ffff:10.0.99.7");
}
BENCHMARK(BM_PrefixSetContainsMappedPeer);

}  // namespace
