// The PROXY v1 reader over a scripted source. The input's first byte says how many chunk-size
// bytes follow and whether end of stream comes with the last data or on a read of its own;
// the rest is the byte stream. The reader must agree with ParseV1Line on the line, hand back
// exactly the bytes it read past the line (or all of them without a prefix), and stop
// reading as soon as the outcome is decided.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "internal/errors/errors.h"
#include "internal/proxyproto/proxyproto.h"

using namespace ferrox;

namespace {

constexpr size_t kMaxHeader = 107;
constexpr int kMaxEmptyReads = 100;
constexpr std::string_view kPrefix = "PROXY ";
constexpr std::string_view kTooManyEmpty = "multiple Read calls return no data or error";
constexpr std::string_view kUnexpectedEOF = "malformed PROXY v1 header: unexpected EOF";

std::string Q(std::string_view s) {
  return errors::Quote(s);
}

// Delivers the stream in the scripted chunk sizes, cycling through them; 0 is an empty read.
class ScriptedSource {
 public:
  ScriptedSource(std::vector<size_t> chunks, std::string_view stream, bool eofWithData)
      : chunks_(std::move(chunks)), stream_(stream), eofWithData_(eofWithData) {}

  boost::asio::awaitable<std::pair<errors::Error, size_t>> ReadSome(
      boost::asio::mutable_buffer buf) {
    FUZZ_CHECK(!eofSent_, std::string("read after end of stream"));
    ++reads;
    const size_t left = stream_.size() - delivered;
    if (left == 0) {
      eofSent_ = true;
      co_return std::pair<errors::Error, size_t>{errors::ErrEOF(), 0};
    }
    const size_t n = std::min({chunks_[next_++ % chunks_.size()], buf.size(), left});
    std::memcpy(buf.data(), stream_.data() + delivered, n);
    lastStart = delivered;
    delivered += n;
    if (n == 0) {
      ++emptyRun;
    } else {
      emptyRun = 0;
    }
    if (n > 0 && n == left && eofWithData_) {
      eofSent_ = true;
      co_return std::pair<errors::Error, size_t>{errors::ErrEOF(), n};
    }
    co_return std::pair<errors::Error, size_t>{errors::Error(), n};
  }

  size_t delivered = 0;
  size_t lastStart = 0;  // where the last read with data began
  int reads = 0;
  int emptyRun = 0;

 private:
  std::vector<size_t> chunks_;
  std::string_view stream_;
  bool eofWithData_;
  bool eofSent_ = false;
  size_t next_ = 0;
};

proxyproto::ReadResult run(ScriptedSource& src) {
  static boost::asio::io_context ctx;
  std::optional<proxyproto::ReadResult> out;
  boost::asio::co_spawn(ctx, proxyproto::ReadV1(src),
                        [&out](std::exception_ptr e, proxyproto::ReadResult r) {
                          FUZZ_CHECK(!e, std::string("ReadV1 threw"));
                          out = std::move(r);
                        });
  ctx.restart();
  ctx.run();
  FUZZ_CHECK(out.has_value(), std::string("ReadV1 did not finish"));
  return std::move(*out);
}

bool same(const proxyproto::Header& a, const proxyproto::Header& b) {
  return a.Family == b.Family && a.SourceIP == b.SourceIP && a.DestinationIP == b.DestinationIP &&
         a.SourcePort == b.SourcePort && a.DestinationPort == b.DestinationPort;
}

std::string text(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t nChunks = (data[0] & 0x0f) + 1;
  const bool eofWithData = (data[0] & 0x10) != 0;
  if (size < 1 + nChunks) return 0;
  std::vector<size_t> chunks;
  bool allEmpty = true;
  for (size_t i = 0; i < nChunks; ++i) {
    // 255 stands for "as much as the reader asks for".
    const size_t c = data[1 + i] == 255 ? SIZE_MAX : data[1 + i];
    allEmpty = allEmpty && c == 0;
    chunks.push_back(c);
  }
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + nChunks,
                                size - 1 - nChunks);

  ScriptedSource src(chunks, stream, eofWithData);
  proxyproto::ReadResult r = run(src);
  const std::string_view got = stream.substr(0, src.delivered);
  // Built only when a property breaks.
  const auto what = [&] { return Q(stream) + " gave " + Q(r.err.Message()); };

  const std::string_view reason = proxyproto::Reason(r.err);
  if (r.err) {
    FUZZ_CHECK(reason == "missing_prefix" || reason == "header_too_long" ||
                   reason == "unsupported_family" || reason == "malformed_header" ||
                   reason == "header_read_error",
               what() + " with reason " + std::string(reason));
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
    FUZZ_CHECK(r.err.Message() == kTooManyEmpty && src.reads == kMaxEmptyReads, what());
    return 0;
  }
  FUZZ_CHECK(r.err.Message() != kTooManyEmpty && src.emptyRun < kMaxEmptyReads, what());

  const size_t crlf = stream.find("\r\n");
  if (crlf != std::string_view::npos && crlf + 2 <= kMaxHeader) {
    // The reader's outcome is the parser's outcome on the line.
    auto want = proxyproto::ParseV1Line(stream.substr(0, crlf));
    if (want.ok()) {
      FUZZ_CHECK(!r.err, what() + ", ParseV1Line accepts the line");
      FUZZ_CHECK(same(r.header, *want), what() + ": header differs from ParseV1Line's");
    } else {
      FUZZ_CHECK(r.err.Message() == want.error().Message(),
                 what() + ", ParseV1Line gave " + Q(want.error().Message()));
      FUZZ_CHECK(reason == proxyproto::Reason(want.error()), what() + ": reasons differ");
    }
    return 0;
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
  return 0;
}
