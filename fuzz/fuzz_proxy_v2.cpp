// The PROXY v2 parser and the reader that tells v1 from v2. Two kinds of input, chosen by the
// first byte's high bit:
// - Round trip: the bytes describe a client, a destination and TLVs to pass on; EncodeV2's
//   header parses (whole, and through the reader in scripted chunks with data after it) to
//   exactly what was encoded, and EncodeV1's line to the same addresses.
// - Stream: the first byte gives the chunk count, end of stream with the data, the reader's
//   branch and whether v1 is accepted beside v2; then chunk sizes and the stream. A stream
//   that starts like the v2 signature ends as ParseV2 says of the whole stream, having read
//   no further than the byte that decided it; any other stream reads as ReadV1 reads it (or
//   is a missing prefix when v1 is not accepted). Every accepted header keeps its invariants
//   and survives EncodeV2 with the TLVs that are passed on.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "internal/errors/errors.h"
#include "internal/netip/netip.h"
#include "internal/proxyproto/proxyproto.h"
#include "test/support/scripted_source.h"

using namespace ferrox;

namespace {

constexpr std::string_view kSignature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr size_t kFixed = 16;
constexpr size_t kMaxHeader = 4096;
constexpr size_t kMaxUniqueID = 128;
constexpr int kMaxEmptyReads = 100;
constexpr std::string_view kTooManyEmpty = "multiple Read calls return no data or error";

std::string Q(std::string_view s) {
  return errors::Quote(s);
}

std::string text(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string describe(const proxyproto::Header& h) {
  std::string s = "v" + std::to_string(h.Version) + (h.Local ? " LOCAL " : " ") +
                  std::string(proxyproto::Word(h.Family)) + " " + h.SourceIP.String() + ":" +
                  std::to_string(h.SourcePort) + " " + h.DestinationIP.String() + ":" +
                  std::to_string(h.DestinationPort);
  if (h.Tlvs) {
    s += " authority=" + Q(h.Tlvs->Authority.value_or("-"));
    s += " unique_id=" + Q(h.Tlvs->UniqueID.value_or("-"));
  }
  return s;
}

template <typename Source>
proxyproto::ReadResult run(Source& src, std::optional<proxyproto::Versions> versions) {
  // A scripted source never really waits: the read runs to its end at once.
  std::optional<proxyproto::ReadResult> out =
      versions ? loop::RunNow(proxyproto::ReadHeader(src, *versions))
               : loop::RunNow(proxyproto::ReadV1(src));
  FUZZ_CHECK(out.has_value(), std::string("the reader did not finish"));
  FUZZ_CHECK(src.fault.empty(), src.fault);
  FUZZ_CHECK(!out->err || out->why == proxyproto::ReasonOf(out->err),
             out->err.Message() + " came with the reason " + std::string(reason::Word(out->why)));
  return std::move(*out);
}

// The TLVs EncodeV2 passes on, and only those; null when none is.
std::shared_ptr<const proxyproto::TLVs> passedOn(const proxyproto::TLVs* t, size_t blockSize) {
  if (t == nullptr) return nullptr;
  proxyproto::TLVs out;
  size_t size = kFixed + blockSize + 7;
  if (t->UniqueID && t->UniqueID->size() <= kMaxUniqueID) {
    out.UniqueID = t->UniqueID;
    size += 3 + t->UniqueID->size();
  }
  if (t->Authority && size + 3 + t->Authority->size() <= kMaxHeader) out.Authority = t->Authority;
  if (!out.UniqueID && !out.Authority) return nullptr;
  return std::make_shared<const proxyproto::TLVs>(std::move(out));
}

// An accepted v2 header keeps the invariants the gateway relies on, and what EncodeV2 makes of
// it parses back to it, less the TLVs that are not passed on.
void checkAccepted(const proxyproto::Header& h, std::string_view input) {
  const auto what = [&] { return Q(input) + " gave " + describe(h); };
  FUZZ_CHECK(h.Version == 2, what());
  if (h.Local) {
    FUZZ_CHECK(h.Family == proxyproto::Family::None && !h.SourceIP.IsValid() &&
                   !h.DestinationIP.IsValid() && h.SourcePort == 0 && h.DestinationPort == 0 &&
                   !h.Tlvs,
               what() + ": LOCAL with addresses or TLVs");
    return;
  }
  FUZZ_CHECK(h.SourcePort != 0 && h.DestinationPort != 0, what() + ": port 0");
  if (h.Family == proxyproto::Family::TCP4) {
    FUZZ_CHECK(h.SourceIP.Is4() && h.DestinationIP.Is4(), what());
  } else {
    FUZZ_CHECK(h.Family == proxyproto::Family::TCP6, what() + ": family");
    FUZZ_CHECK(h.SourceIP.Is6() && h.DestinationIP.Is6() && !h.SourceIP.Is4In6() &&
                   !h.DestinationIP.Is4In6() && h.SourceIP.Zone().empty() &&
                   h.DestinationIP.Zone().empty(),
               what());
  }
  FUZZ_CHECK(!h.Tlvs || *h.Tlvs != proxyproto::TLVs{}, what() + ": empty TLV record");

  const std::vector<uint8_t> again =
      proxyproto::EncodeV2(netip::AddrPort(h.SourceIP, h.SourcePort),
                           netip::AddrPort(h.DestinationIP, h.DestinationPort), h.Tlvs.get());
  auto back = proxyproto::ParseV2(again);
  FUZZ_CHECK(back.ok(), what() + ": encoded again it is refused: " + back.error().Message());
  proxyproto::Header want = h;
  want.Tlvs = passedOn(h.Tlvs.get(), h.Family == proxyproto::Family::TCP4 ? 12 : 36);
  FUZZ_CHECK(*back == want, what() + ": encoded again it parses to " + describe(*back));
}

template <typename Source>
void checkStream(const std::vector<size_t>& chunks, bool allEmpty, std::string_view stream,
                 bool eofWithData, proxyproto::Versions versions) {
  constexpr bool waiting = std::is_same_v<Source, testsupport::WaitingScriptedSource>;
  Source src(std::string(stream), chunks, errors::ErrEOF(), eofWithData);
  proxyproto::ReadResult r = run(src, versions);
  const std::string_view got = stream.substr(0, src.delivered);
  const auto what = [&] { return Q(stream) + " gave " + Q(r.err.Message()); };

  if (r.err) FUZZ_CHECK(r.header == proxyproto::Header{}, what() + " with a header");
  if (errors::Is(r.err, proxyproto::ErrMissingPrefix())) {
    FUZZ_CHECK(text(r.leftover) == got, what() + ": leftover " + Q(text(r.leftover)));
  } else if (r.err) {
    FUZZ_CHECK(r.leftover.empty(), what() + ": leftover " + Q(text(r.leftover)));
  }

  const bool v2 = !stream.empty() ? stream[0] == '\r' : !versions.V1;
  if (allEmpty && !stream.empty()) {
    // No byte came, so the failure speaks of the version a listener expects first.
    const std::string timedOut =
        std::string("read PROXY ") + (versions.V1 ? "v1" : "v2") + " header: i/o timeout";
    if constexpr (waiting) {
      FUZZ_CHECK(r.err.Message() == timedOut, what());
    } else {
      FUZZ_CHECK(r.err.Message() == kTooManyEmpty && src.reads == kMaxEmptyReads, what());
    }
    return;
  }
  FUZZ_CHECK(src.emptyRun < kMaxEmptyReads, what() + ": too many empty reads");

  if (!v2) {
    if (versions.V1) {
      // Exactly what a v1-only reader does with the same reads.
      Source again(std::string(stream), chunks, errors::ErrEOF(), eofWithData);
      proxyproto::ReadResult one = run(again, std::nullopt);
      FUZZ_CHECK(one.err.Message() == r.err.Message() && one.why == r.why &&
                     one.header == r.header && one.leftover == r.leftover &&
                     one.v1Unknown == r.v1Unknown && again.delivered == src.delivered,
                 what() + ", ReadV1 gave " + Q(one.err.Message()));
    } else {
      FUZZ_CHECK(r.err.Same(proxyproto::ErrMissingPrefix()) && src.lastStart == 0,
                 what() + ", expected missing prefix at once");
    }
    return;
  }

  // A v2 stream ends as the parser says of all of it.
  FUZZ_CHECK(!r.v1Unknown, what() + ": v1Unknown on a v2 stream");
  if (stream.empty()) {
    FUZZ_CHECK(r.err.Message() == "malformed PROXY v2 header: unexpected EOF", what());
    return;
  }
  auto want = proxyproto::ParseV2(bytes(stream));
  if (want.ok()) {
    const size_t total =
        kFixed + (static_cast<uint8_t>(stream[14]) << 8 | static_cast<uint8_t>(stream[15]));
    FUZZ_CHECK(!r.err, what() + ", ParseV2 accepts " + describe(*want));
    FUZZ_CHECK(r.header == *want,
               what() + ": " + describe(r.header) + ", ParseV2 gave " + describe(*want));
    FUZZ_CHECK(text(r.leftover) == got.substr(total),
               what() + ": leftover after the header " + Q(text(r.leftover)));
    FUZZ_CHECK(src.lastStart < total, what() + ": read on past the header");
    checkAccepted(r.header, stream);
    return;
  }
  FUZZ_CHECK(r.err.Message() == want.error().Message(),
             what() + ", ParseV2 gave " + Q(want.error().Message()));
  if (want.error().Same(proxyproto::ErrMissingPrefix())) {
    size_t mismatch = 0;
    while (stream[mismatch] == kSignature[mismatch]) ++mismatch;
    FUZZ_CHECK(src.lastStart <= mismatch, what() + ": read on past the mismatched signature");
  } else if (want.error().Same(proxyproto::ErrV2HeaderTooLong())) {
    FUZZ_CHECK(src.lastStart < kFixed, what() + ": read on past the length");
  }
}

netip::Addr addr(FuzzedDataProvider& in, bool six) {
  if (!six) return netip::Addr::From4(in.ConsumeIntegral<uint32_t>());
  std::array<uint8_t, 16> b{};
  in.ConsumeData(b.data(), b.size());
  return netip::Addr::From16(b, in.ConsumeBool() ? "eth0" : "");
}

void roundTrip(FuzzedDataProvider& in) {
  const uint8_t kinds = in.ConsumeIntegral<uint8_t>();
  const netip::AddrPort client(addr(in, kinds & 1), in.ConsumeIntegral<uint16_t>());
  const netip::AddrPort destination(addr(in, kinds & 2), in.ConsumeIntegral<uint16_t>());
  proxyproto::TLVs tlvs;
  if (kinds & 4) tlvs.UniqueID = in.ConsumeRandomLengthString(200);
  if (kinds & 8) tlvs.Authority = in.ConsumeRandomLengthString(5000);
  // Recorded, never passed on.
  if (kinds & 16) tlvs.AwsVpceID = "vpce-0123456789abcdef0";
  const proxyproto::TLVs* passOn = (kinds & 32) ? &tlvs : nullptr;
  const uint8_t reading = in.ConsumeIntegral<uint8_t>();
  const std::vector<uint8_t> chunkBytes = in.ConsumeBytes<uint8_t>(1 + (reading & 7));
  const std::string data = in.ConsumeRemainingBytesAsString();

  const std::vector<uint8_t> encoded = proxyproto::EncodeV2(client, destination, passOn);
  const std::string header = text(encoded);
  const auto what = [&] {
    return client.String() + " -> " + destination.String() + " encoded as " + Q(header);
  };
  FUZZ_CHECK(encoded.size() <= kMaxHeader, what() + ": over the cap");
  auto parsed = proxyproto::ParseV2(encoded);

  const netip::Addr c = client.addr().Unmap().WithZone({});
  const netip::Addr d = destination.addr().Unmap().WithZone({});
  std::optional<std::string> refusal;
  if (c.Is4() != d.Is4()) {
    // Sent as TCP6 with the IPv4 address mapped, which this reader refuses.
    refusal = "malformed PROXY v2 header: IPv4-mapped address in TCP6";
  } else if (client.port() == 0) {
    refusal = "malformed PROXY v2 header: invalid source port";
  } else if (destination.port() == 0) {
    refusal = "malformed PROXY v2 header: invalid destination port";
  }
  proxyproto::Header want;
  if (refusal) {
    FUZZ_CHECK(!parsed.ok() && parsed.error().Message() == *refusal,
               what() + ": " + (parsed.ok() ? describe(*parsed) : parsed.error().Message()));
  } else {
    want.Family = c.Is4() ? proxyproto::Family::TCP4 : proxyproto::Family::TCP6;
    want.SourceIP = c;
    want.DestinationIP = d;
    want.SourcePort = client.port();
    want.DestinationPort = destination.port();
    want.Version = 2;
    want.Tlvs = passedOn(passOn, c.Is4() ? 12 : 36);
    FUZZ_CHECK(parsed.ok(), what() + ": refused: " + parsed.error().Message());
    FUZZ_CHECK(*parsed == want, what() + ": parses to " + describe(*parsed));

    // v1 names the same addresses.
    const std::vector<uint8_t> line = proxyproto::EncodeV1(client, destination);
    FUZZ_CHECK(line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n',
               what() + ": v1 line " + Q(text(line)));
    auto v1 = proxyproto::ParseV1Line(
        std::string_view(reinterpret_cast<const char*>(line.data()), line.size() - 2));
    proxyproto::Header wantV1 = want;
    wantV1.Version = 1;
    wantV1.Tlvs = nullptr;
    FUZZ_CHECK(v1.ok() && *v1 == wantV1, what() + ": v1 line " + Q(text(line)));
  }

  // Through the reader, with the connection's first data behind the header.
  std::vector<size_t> chunks = fuzz::Chunks(chunkBytes.data(), chunkBytes.size());
  if (chunks.empty()) chunks.push_back(SIZE_MAX);
  // Some data must come, or the reader only ever waits.
  if (std::all_of(chunks.begin(), chunks.end(), [](size_t c) { return c == 0; })) chunks[0] = 1;
  const std::string stream = header + data;
  const proxyproto::Versions versions{.V1 = (reading & 8) != 0, .V2 = true};
  const auto read = [&](auto& src) {
    proxyproto::ReadResult r = run(src, versions);
    if (refusal) {
      FUZZ_CHECK(r.err.Message() == *refusal, what() + ": reader gave " + r.err.Message());
      return;
    }
    FUZZ_CHECK(!r.err, what() + ": reader refused: " + r.err.Message());
    FUZZ_CHECK(r.header == want, what() + ": reader gave " + describe(r.header));
    FUZZ_CHECK(text(r.leftover) == stream.substr(header.size(), src.delivered - header.size()),
               what() + ": leftover " + Q(text(r.leftover)));
  };
  if (reading & 16) {
    testsupport::WaitingScriptedSource src(stream, chunks, errors::ErrEOF(), reading & 32);
    read(src);
  } else {
    testsupport::ScriptedSource src(stream, chunks, errors::ErrEOF(), reading & 32);
    read(src);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 0x80) {
    FuzzedDataProvider in(data + 1, size - 1);
    roundTrip(in);
    return 0;
  }
  const size_t nChunks = (data[0] & 0x0f) + 1;
  const bool eofWithData = (data[0] & 0x10) != 0;
  const bool waiting = (data[0] & 0x20) != 0;
  const proxyproto::Versions versions{.V1 = (data[0] & 0x40) != 0, .V2 = true};
  if (size < 1 + nChunks) return 0;
  const std::vector<size_t> chunks = fuzz::Chunks(data + 1, nChunks);
  const bool allEmpty = std::all_of(chunks.begin(), chunks.end(), [](size_t c) { return c == 0; });
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + nChunks,
                                size - 1 - nChunks);
  if (waiting) {
    checkStream<testsupport::WaitingScriptedSource>(chunks, allEmpty, stream, eofWithData,
                                                    versions);
  } else {
    checkStream<testsupport::ScriptedSource>(chunks, allEmpty, stream, eofWithData, versions);
  }
  return 0;
}
