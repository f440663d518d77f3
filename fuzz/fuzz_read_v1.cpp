// The PROXY v1 reader over a scripted source. The input's first byte says how many chunk-size
// bytes follow, whether end of stream comes with the last data or on a read of its own, and
// whether the reader takes its non-blocking branch (a chunk of 0 then means "nothing yet");
// the rest is the byte stream. The reader must agree with ParseV1Line on the line, hand back
// exactly the bytes it read past the line (or all of them without a prefix), stop reading as
// soon as the outcome is decided, and give the same outcome when v2 is accepted too unless the
// stream starts like a v2 signature.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "internal/errors/errors.h"
#include "internal/proxyproto/proxyproto.h"
#include "test/support/scripted_source.h"

using namespace ferrox;

namespace {

constexpr size_t kMaxHeader = 107;
constexpr int kMaxEmptyReads = 100;
constexpr std::string_view kPrefix = "PROXY ";
constexpr std::string_view kTooManyEmpty = "multiple Read calls return no data or error";
constexpr std::string_view kUnexpectedEOF = "malformed PROXY v1 header: unexpected EOF";
constexpr std::string_view kTimedOut = "read PROXY v1 header: i/o timeout";
constexpr proxyproto::Versions kBoth{.V1 = true, .V2 = true};

std::string Q(std::string_view s) {
  return errors::Quote(s);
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

std::string text(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

template <typename Source>
void check(const std::vector<size_t>& chunks, bool allEmpty, std::string_view stream,
           bool eofWithData) {
  constexpr bool waiting = std::is_same_v<Source, testsupport::WaitingScriptedSource>;
  Source src(std::string(stream), chunks, errors::ErrEOF(), eofWithData);
  proxyproto::ReadResult r = run(src, std::nullopt);
  const std::string_view got = stream.substr(0, src.delivered);
  // Built only when a property breaks.
  const auto what = [&] { return Q(stream) + " gave " + Q(r.err.Message()); };

  FUZZ_CHECK(r.header.Version == 1 && !r.header.Local && !r.header.Tlvs,
             what() + ": v2 fields set by a v1 read");
  FUZZ_CHECK(r.v1Unknown == (r.err.Message() == "unsupported PROXY protocol family: UNKNOWN"),
             what() + ": v1Unknown is " + (r.v1Unknown ? "set" : "clear"));

  // With v2 accepted too, a stream that does not start like its signature reads as before.
  if (stream.empty() || stream[0] != '\r') {
    Source again(std::string(stream), chunks, errors::ErrEOF(), eofWithData);
    proxyproto::ReadResult both = run(again, kBoth);
    FUZZ_CHECK(both.err.Message() == r.err.Message() && both.why == r.why &&
                   both.header == r.header && both.leftover == r.leftover &&
                   both.v1Unknown == r.v1Unknown && again.delivered == src.delivered,
               what() + ", but " + Q(both.err.Message()) + " with v2 accepted too");
  }

  // Leftover: what was read past the line on success, everything read without a prefix,
  // nothing otherwise.
  if (!r.err) {
    const size_t end = got.find("\r\n");
    FUZZ_CHECK(end != std::string_view::npos, what() + ": success without CR LF");
    FUZZ_CHECK(text(r.leftover) == got.substr(end + 2),
               what() + ": leftover " + Q(text(r.leftover)) + " after reading " + Q(got));
    FUZZ_CHECK(end + 1 >= src.lastStart, what() + ": line was complete before the last read");
  } else if (errors::Is(r.err, proxyproto::ErrMissingPrefix())) {
    FUZZ_CHECK(text(r.leftover) == got,
               what() + ": leftover " + Q(text(r.leftover)) + " after reading " + Q(got));
  } else {
    FUZZ_CHECK(r.leftover.empty(), what() + ": leftover " + Q(text(r.leftover)));
  }

  if (allEmpty && !stream.empty()) {
    if constexpr (waiting) {
      FUZZ_CHECK(r.err.Message() == kTimedOut && src.waits == Source::kMaxWaits, what());
    } else {
      FUZZ_CHECK(r.err.Message() == kTooManyEmpty && src.reads == kMaxEmptyReads, what());
    }
    return;
  }
  FUZZ_CHECK(r.err.Message() != kTooManyEmpty && src.emptyRun < kMaxEmptyReads &&
                 r.err.Message() != kTimedOut,
             what());

  const size_t crlf = stream.find("\r\n");
  if (crlf != std::string_view::npos && crlf + 2 <= kMaxHeader) {
    // The reader's outcome is the parser's outcome on the line.
    auto want = proxyproto::ParseV1Line(stream.substr(0, crlf));
    if (want.ok()) {
      FUZZ_CHECK(!r.err, what() + ", ParseV1Line accepts the line");
      FUZZ_CHECK(r.header == *want, what() + ": header differs from ParseV1Line's");
    } else {
      FUZZ_CHECK(r.err.Message() == want.error().Message(),
                 what() + ", ParseV1Line gave " + Q(want.error().Message()));
      FUZZ_CHECK(r.why == proxyproto::ReasonOf(want.error()), what() + ": reasons differ");
    }
    return;
  }

  // No acceptable line in the stream: the outcome follows from the prefix and the length.
  FUZZ_CHECK(r.err, what() + ": accepted without a line within 107 bytes");
  const size_t p = std::min(stream.size(), kPrefix.size());
  if (stream.substr(0, p) != kPrefix.substr(0, p)) {
    FUZZ_CHECK(r.err.Same(proxyproto::ErrMissingPrefix()), what() + ", expected missing prefix");
    size_t mismatch = 0;
    while (stream[mismatch] == kPrefix[mismatch]) ++mismatch;
    FUZZ_CHECK(mismatch >= src.lastStart, what() + ": read on past the mismatched prefix");
  } else if (stream.size() >= kMaxHeader) {
    FUZZ_CHECK(r.err.Same(proxyproto::ErrHeaderTooLong()), what() + ", expected header too long");
    FUZZ_CHECK(src.lastStart < kMaxHeader, what() + ": read on past 107 bytes");
  } else {
    FUZZ_CHECK(r.err.Message() == kUnexpectedEOF, what() + ", expected unexpected EOF");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t nChunks = (data[0] & 0x0f) + 1;
  const bool eofWithData = (data[0] & 0x10) != 0;
  const bool waiting = (data[0] & 0x20) != 0;
  if (size < 1 + nChunks) return 0;
  const std::vector<size_t> chunks = fuzz::Chunks(data + 1, nChunks);
  const bool allEmpty = std::all_of(chunks.begin(), chunks.end(), [](size_t c) { return c == 0; });
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + nChunks,
                                size - 1 - nChunks);
  if (waiting) {
    check<testsupport::WaitingScriptedSource>(chunks, allEmpty, stream, eofWithData);
  } else {
    check<testsupport::ScriptedSource>(chunks, allEmpty, stream, eofWithData);
  }
  return 0;
}
