#include "internal/proxyproto/proxyproto.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/pool/thread_cache.h"
#include "internal/proxyproto/v2.h"
#include "internal/reason/reason.h"

namespace ferrox::proxyproto {

namespace {

constexpr std::string_view kPrefix = "PROXY ";
// The whole line, CR LF included.
constexpr std::size_t kMaxHeader = 107;
constexpr std::size_t kReadChunk = 4096;
constexpr int kMaxEmptyReads = 100;

errors::Error malformed(std::string_view what) {
  return detailed(ErrMalformedHeader(), what);
}

// Failure values are built once: a flood of bad headers should not allocate per failure.
struct Failures {
  errors::Error nonASCII = malformed("non-ASCII field byte");
  errors::Error unknown = detailed(ErrUnsupportedFamily(), "UNKNOWN");
  errors::Error sixFields = malformed("expected six fields");
  errors::Error repeatedSpaces = malformed("repeated spaces");
  errors::Error sourceIP = malformed("invalid source IP");
  errors::Error destinationIP = malformed("invalid destination IP");
  errors::Error tcp4Mismatch = malformed("TCP4 address family mismatch");
  errors::Error tcp6Mismatch = malformed("TCP6 address family mismatch");
  errors::Error sourcePort = malformed("invalid source port");
  errors::Error destinationPort = malformed("invalid destination port");
  errors::Error unexpectedEOF = malformed("unexpected EOF");
  errors::Error emptyReads = errors::New("multiple Read calls return no data or error");
};

const Failures& failures() {
  static const Failures f;
  return f;
}

// Decimal 1..65535 without sign or leading zero.
errors::Result<uint16_t> parsePort(std::string_view s) {
  if (s.empty() || (s.size() >= 2 && s[0] == '0')) return ErrMalformedHeader();
  for (char c : s) {
    if (c < '0' || c > '9') return ErrMalformedHeader();
  }
  if (s.size() > 5) return ErrMalformedHeader();
  uint32_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint32_t>(c - '0');
  if (v > 65535 || v == 0) return ErrMalformedHeader();
  return static_cast<uint16_t>(v);
}

}  // namespace

errors::Error detailed(const errors::Error& sentinel, std::string_view what) {
  std::string msg = sentinel.Message();
  msg.append(": ").append(what);
  return errors::WithCause(std::move(msg), sentinel);
}

const errors::Error& ErrMissingPrefix() {
  static const errors::Error e = errors::New("missing PROXY prefix");
  return e;
}

const errors::Error& ErrHeaderTooLong() {
  static const errors::Error e = errors::New("PROXY v1 header exceeds 107 bytes");
  return e;
}

const errors::Error& ErrMalformedHeader() {
  static const errors::Error e = errors::New("malformed PROXY v1 header");
  return e;
}

const errors::Error& ErrUnsupportedFamily() {
  static const errors::Error e = errors::New("unsupported PROXY protocol family");
  return e;
}

errors::Result<Header> ParseV1Line(std::string_view line) {
  const Failures& fail = failures();
  if (line.size() < kPrefix.size() || line.substr(0, kPrefix.size()) != kPrefix) {
    return ErrMissingPrefix();
  }
  for (char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return fail.nonASCII;
  }

  // Split at every single space; only the first six fields are kept, the count is exact.
  std::array<std::string_view, 6> f;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t sp = line.find(' ', start);
    const std::string_view field =
        line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (count < f.size()) f[count] = field;
    ++count;
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }

  if (f[1] == "UNKNOWN") return fail.unknown;
  if (count != 6) return fail.sixFields;
  for (std::string_view field : f) {
    if (field.empty()) return fail.repeatedSpaces;
  }
  if (f[0] != "PROXY" || (f[1] != "TCP4" && f[1] != "TCP6")) return ErrUnsupportedFamily();

  auto src = netip::ParseAddr(f[2]);
  if (!src) return fail.sourceIP;
  auto dst = netip::ParseAddr(f[3]);
  if (!dst) return fail.destinationIP;
  if (f[1] == "TCP4") {
    if (!src->Is4() || !dst->Is4()) return fail.tcp4Mismatch;
  } else if (!src->Is6() || !dst->Is6() || src->Is4In6() || dst->Is4In6()) {
    return fail.tcp6Mismatch;
  }
  auto srcPort = parsePort(f[4]);
  if (!srcPort) return fail.sourcePort;
  auto dstPort = parsePort(f[5]);
  if (!dstPort) return fail.destinationPort;

  Header h;
  h.Family = f[1] == "TCP4" ? Family::TCP4 : Family::TCP6;
  h.SourceIP = std::move(*src);
  h.DestinationIP = std::move(*dst);
  h.SourcePort = *srcPort;
  h.DestinationPort = *dstPort;
  return h;
}

reason::Reason ReasonOf(const errors::Error& err) {
  using reason::Reason;
  if (errors::Is(err, ErrMissingPrefix())) return Reason::MissingPrefix;
  if (errors::Is(err, ErrHeaderTooLong()) || errors::Is(err, ErrV2HeaderTooLong())) {
    return Reason::HeaderTooLong;
  }
  if (errors::Is(err, ErrUnsupportedFamily()) || errors::Is(err, ErrV2UnsupportedFamily())) {
    return Reason::UnsupportedFamily;
  }
  if (errors::Is(err, ErrMalformedHeader()) || errors::Is(err, ErrV2MalformedHeader())) {
    return Reason::MalformedHeader;
  }
  return Reason::HeaderReadError;
}

std::vector<uint8_t> EncodeV1(const netip::AddrPort& client, const netip::AddrPort& destination) {
  const v2::Pair p = v2::HeaderAddrs(client.addr(), destination.addr());
  std::string line;
  if (p.family == 4 || p.family == 6) {
    line.append(p.family == 4 ? "PROXY TCP4 " : "PROXY TCP6 ");
    p.source.AppendTo(line);
    line.push_back(' ');
    p.destination.AppendTo(line);
    line.append(" ").append(std::to_string(client.port()));
    line.append(" ").append(std::to_string(destination.port()));
    line.append("\r\n");
  } else {
    line = "PROXY UNKNOWN\r\n";
  }
  return std::vector<uint8_t>(line.begin(), line.end());
}

namespace detail {

namespace {

// Before a read at most kMaxHeader - 1 bytes of a v1 line wait undecided, so one buffer holds
// them and a whole read. A v2 header may keep more waiting; reads then shrink to what fits,
// which still completes the largest header accepted.
constexpr std::size_t kReaderBuffer = kMaxHeader - 1 + kReadChunk;
static_assert(kReaderBuffer > v2::kMaxHeader);

// Headers usually arrive whole in one read, so a thread needs only a few buffers at a time;
// more are freed rather than kept.
struct readerBuffers {
  using Item = uint8_t*;
  static constexpr std::size_t kPerThread = 4;
  static void Release(uint8_t* b) { delete[] b; }
};
using readerCache = pool::ThreadCache<readerBuffers>;

}  // namespace

HeaderReader::HeaderReader(Versions versions)
    : versions_(versions), version_(versions.V2 && !versions.V1 ? 2 : 1) {}

HeaderReader::~HeaderReader() {
  if (buf_ != nullptr) readerCache::Give(buf_);
}

boost::asio::mutable_buffer HeaderReader::Space() {
  if (buf_ == nullptr && !readerCache::Take(buf_)) buf_ = new uint8_t[kReaderBuffer];
  space_ = std::min(kReadChunk, kReaderBuffer - len_);
  return boost::asio::mutable_buffer(buf_ + len_, space_);
}

void HeaderReader::Idle() {
  if (buf_ != nullptr && len_ == 0) {
    readerCache::Give(buf_);
    buf_ = nullptr;
  }
}

bool HeaderReader::Feed(std::size_t n, const errors::Error& err) {
  // The data of a read counts before its error: a read may complete the header and report
  // end of stream at once.
  if (n > 0) {
    const std::size_t before = len_;
    len_ += std::min(n, space_);  // a source that claims more than it was given is capped
    if (examine(before)) return true;
    emptyReads_ = 0;
  }
  if (err) {
    const bool two = version_ == 2;
    if (errors::Is(err, errors::ErrEOF())) {
      // A header cut short is a malformed one.
      result_.err = two ? v2::UnexpectedEOF() : failures().unexpectedEOF;
      result_.why = reason::Reason::MalformedHeader;
    } else {
      result_.err = errors::Wrap(two ? "read PROXY v2 header" : "read PROXY v1 header", err);
      result_.why = reason::Reason::HeaderReadError;
    }
    return true;
  }
  if (n == 0 && ++emptyReads_ >= kMaxEmptyReads) {
    result_.err = failures().emptyReads;
    result_.why = reason::Reason::HeaderReadError;
    return true;
  }
  return false;
}

bool HeaderReader::examine(std::size_t before) {
  // The signatures differ in their first byte, so that byte picks the version to follow.
  if (versions_.V2 && buf_[0] == v2::kSignature[0]) {
    version_ = 2;
    return examineV2();
  }
  if (!versions_.V1) return missingPrefix();
  return examineV1(before);
}

bool HeaderReader::missingPrefix() {
  result_.leftover.assign(buf_, buf_ + len_);
  result_.err = ErrMissingPrefix();
  result_.why = reason::Reason::MissingPrefix;
  return true;
}

bool HeaderReader::examineV1(std::size_t before) {
  const uint8_t* b = buf_;
  if (before < kPrefix.size()) {
    const std::size_t m = std::min(len_, kPrefix.size());
    if (std::memcmp(b, kPrefix.data(), m) != 0) return missingPrefix();
  }
  // Only a CR LF ending within the first kMaxHeader bytes can end a valid line; one further
  // on, or none in kMaxHeader bytes, means the line is too long either way.
  const std::size_t limit = std::min(len_, kMaxHeader);
  for (std::size_t i = before > 0 ? before - 1 : 0; i + 1 < limit; ++i) {
    const void* cr = std::memchr(b + i, '\r', limit - 1 - i);
    if (cr == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const uint8_t*>(cr) - b);
    if (b[i + 1] != '\n') continue;
    auto parsed = ParseV1Line(std::string_view(reinterpret_cast<const char*>(b), i));
    if (!parsed) {
      result_.err = parsed.error();
      result_.why = ReasonOf(result_.err);
      result_.v1Unknown = result_.err.Same(failures().unknown);
      return true;
    }
    result_.header = std::move(*parsed);
    result_.leftover.assign(b + i + 2, b + len_);
    return true;
  }
  if (len_ >= kMaxHeader) {
    result_.err = ErrHeaderTooLong();
    result_.why = reason::Reason::HeaderTooLong;
    return true;
  }
  return false;
}

bool HeaderReader::examineV2() {
  const uint8_t* b = buf_;
  const std::size_t m = std::min(len_, v2::kSignature.size());
  if (std::memcmp(b, v2::kSignature.data(), m) != 0) return missingPrefix();
  // Nothing is parsed before the whole header is here, but a fault in its fixed part is
  // refused as soon as it arrives, and a length over the cap before any more is read.
  const v2::Start start = v2::CheckStart(b, len_);
  if (start.err) {
    result_.err = start.err;
    result_.why = ReasonOf(result_.err);
    return true;
  }
  if (start.total == 0 || len_ < start.total) return false;
  auto parsed = ParseV2(std::span<const uint8_t>(b, start.total));
  if (!parsed) {
    result_.err = parsed.error();
    result_.why = ReasonOf(result_.err);
    return true;
  }
  result_.header = std::move(*parsed);
  result_.leftover.assign(b + start.total, b + len_);
  return true;
}

}  // namespace detail

}  // namespace ferrox::proxyproto
