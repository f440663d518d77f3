// Per-connection parsing costs: the PROXY v1 line and v2 header, side by side, and the trusted
// proxy scan.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "internal/acl/acl.h"
#include "internal/proxyproto/proxyproto.h"

namespace {

using namespace ferrox;

// The line is passed without its CRLF, unlike in BM_ReadV1TCP4, where the reader gets the bytes as
// they come from the socket.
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

// The same connections as v2 headers, as a front proxy sends them: bare, and with the CRC32c,
// unique id and authority a proxy adds when asked to.
std::vector<uint8_t> v2Header(const char* client, const char* destination, bool tlvs) {
  // Both results are dereferenced below without a test, so callers must pass valid address and
  // port literals.
  auto c = netip::ParseAddrPort(client);
  auto d = netip::ParseAddrPort(destination);
  proxyproto::TLVs t;
  t.UniqueID = "0A1B2C3D4E5F:C2A7_0A000001:01BB_65F1A2B3_0001:5B3C";
  t.Authority = "www.example.com";
  std::vector<uint8_t> h = proxyproto::EncodeV2(*c, *d, &t);
  if (!tlvs) {
    // Only the block: cut the TLVs and set the length to match.
    const std::size_t block = c->addr().Is4() ? 12 : 36;
    // A v2 header is 16 fixed bytes, then the address block, then the TLVs, so cutting the tail
    // leaves a complete header. The block is two addresses and two ports: 4+4+2+2 = 12 bytes for
    // IPv4, 16+16+2+2 = 36 for IPv6, which makes 28 or 52 bytes in all.
    h.resize(16 + block);
    // Bytes 14 and 15 hold the length of what follows the fixed part, high byte first. Both 12 and
    // 36 fit in the low byte, so the high one is 0.
    h[14] = 0;
    h[15] = static_cast<uint8_t>(block);
  }
  return h;
}

void parseV2Bench(benchmark::State& state, std::vector<uint8_t> h) {
  // One parse before the timed loop, so that a header that does not parse is reported as an error
  // instead of timing the failure path.
  if (!proxyproto::ParseV2(h).ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto r = proxyproto::ParseV2(h);
    benchmark::DoNotOptimize(r);
  }
}

void BM_ParseV2TCP4(benchmark::State& state) {
  parseV2Bench(state, v2Header("192.0.2.10:56324", "198.51.100.20:443", false));
}
BENCHMARK(BM_ParseV2TCP4);

void BM_ParseV2TCP6(benchmark::State& state) {
  parseV2Bench(state,
               v2Header("[2001:db8:85a3::8a2e:370:7334]:56324", "[2001:db8::443]:443", false));
}
BENCHMARK(BM_ParseV2TCP6);

void BM_ParseV2TCP4CrcUniqueIDAuthority(benchmark::State& state) {
  parseV2Bench(state, v2Header("192.0.2.10:56324", "198.51.100.20:443", true));
}
BENCHMARK(BM_ParseV2TCP4CrcUniqueIDAuthority);

// What a connection pays in the reader: the header arrives in one read with the client's first
// bytes behind it; the result, the leftover copied out, and the buffer handed back. The
// coroutine around it is the same for both versions.
void readBench(benchmark::State& state, std::vector<uint8_t> header, proxyproto::Versions v) {
  const std::string data = "GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
  std::vector<uint8_t> stream = header;
  stream.insert(stream.end(), data.begin(), data.end());
  for (auto _ : state) {
    // A new reader for each iteration, as for each connection, so its construction and destruction
    // are part of the measured cost.
    proxyproto::detail::HeaderReader reader(v);
    auto space = reader.Space();
    // Stands in for the socket read: the bytes go straight into the reader's own space, and Feed
    // is then told how many arrived.
    std::memcpy(space.data(), stream.data(), stream.size());
    const bool done = reader.Feed(stream.size(), {});
    proxyproto::ReadResult r = reader.Take();
    // The whole header was in that single Feed, so anything but a finished read without error
    // means the run is not measuring the intended path.
    if (!done || r.err) {
      state.SkipWithError("header not read");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

std::vector<uint8_t> bytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The v1 runs admit only version 1, while the v2 runs admit both.
constexpr proxyproto::Versions kV1{.V1 = true, .V2 = false};
constexpr proxyproto::Versions kBoth{.V1 = true, .V2 = true};

void BM_ReadV1TCP4(benchmark::State& state) {
  readBench(state, bytes("PROXY TCP4 192.0.2.10 198.51.100.20 56324 443\r\n"), kV1);
}
BENCHMARK(BM_ReadV1TCP4);

void BM_ReadV1TCP6(benchmark::State& state) {
  readBench(state, bytes("PROXY TCP6 2001:db8:85a3::8a2e:370:7334 2001:db8::443 56324 443\r\n"),
            kV1);
}
BENCHMARK(BM_ReadV1TCP6);

void BM_ReadV2TCP4(benchmark::State& state) {
  readBench(state, v2Header("192.0.2.10:56324", "198.51.100.20:443", false), kBoth);
}
BENCHMARK(BM_ReadV2TCP4);

void BM_ReadV2TCP6(benchmark::State& state) {
  readBench(state, v2Header("[2001:db8:85a3::8a2e:370:7334]:56324", "[2001:db8::443]:443", false),
            kBoth);
}
BENCHMARK(BM_ReadV2TCP6);

void BM_ReadV2TCP4CrcUniqueIDAuthority(benchmark::State& state) {
  readBench(state, v2Header("192.0.2.10:56324", "198.51.100.20:443", true), kBoth);
}
BENCHMARK(BM_ReadV2TCP4CrcUniqueIDAuthority);

// Addresses and TLVs are prepared outside the loop, so only the encoding and the vector it returns
// are timed. The inputs are those of the TCP4 parse and read runs with TLVs.
void BM_EncodeV2TCP4CrcUniqueIDAuthority(benchmark::State& state) {
  auto c = netip::ParseAddrPort("192.0.2.10:56324");
  auto d = netip::ParseAddrPort("198.51.100.20:443");
  proxyproto::TLVs t;
  t.UniqueID = "0A1B2C3D4E5F:C2A7_0A000001:01BB_65F1A2B3_0001:5B3C";
  t.Authority = "www.example.com";
  for (auto _ : state) {
    auto h = proxyproto::EncodeV2(*c, *d, &t);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_EncodeV2TCP4CrcUniqueIDAuthority);

// The argument is the buffer size in bytes, and each iteration covers the whole buffer once, so
// the reported rate is iterations times that size.
void BM_Crc32c(benchmark::State& state) {
  std::vector<uint8_t> b(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    benchmark::DoNotOptimize(proxyproto::Crc32c(b));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32c)->Arg(100)->Arg(4096);

// 100 distinct IPv4 /24 prefixes, 10.0.0.0/24 first and 10.0.99.0/24 last.
std::shared_ptr<const acl::PrefixSet> hundredPrefixes() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "micro_parse.XXXXXX").string();
  // mkstemp replaces the X's in `tmpl` in place, so from here on it holds the real file name. The
  // descriptor is closed at once because only the name is needed; the stream below opens the file
  // again.
  int fd = mkstemp(tmpl.data());
  if (fd >= 0) close(fd);
  {
    // The scope closes the stream, which flushes it, before LoadPrefixFile reads the file.
    std::ofstream out(tmpl);
    for (int i = 0; i < 100; ++i) out << "10.0." << i << ".0/24\n";
  }
  auto set = acl::LoadPrefixFile(tmpl);
  // Removed before the result is looked at, so the file goes away whether loading worked or not. A
  // failed load becomes a null pointer, which containsBench reports as a failed setup.
  std::filesystem::remove(tmpl);
  return set.ok() ? *set : nullptr;
}

// The set and the address are built once before the loop, so only the lookup is timed.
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

// The IPv4-mapped IPv6 form of the address in BM_PrefixSetContainsHundredth, so comparing the two
// shows what the mapped form adds.
void BM_PrefixSetContainsMappedPeer(benchmark::State& state) {
  containsBench(state, "::ffff:10.0.99.7");
}
BENCHMARK(BM_PrefixSetContainsMappedPeer);

}  // namespace
