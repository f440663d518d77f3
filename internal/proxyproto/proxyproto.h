// PROXY protocol v1 and v2: the header parsers, the reader over any byte source that tells the
// versions apart, the encoders for a header sent on, and the error values that name each kind
// of failure.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/loop/task.h"
#include "internal/netip/netip.h"
#include "internal/reason/reason.h"

namespace ferrox::proxyproto {

// The address family a header names; none for a v2 LOCAL header.
enum class Family : uint8_t { None, TCP4, TCP6 };

// As the header spells it: "TCP4", "TCP6", or empty for none.
constexpr std::string_view Word(Family f) {
  switch (f) {
    case Family::TCP4:
      return "TCP4";
    case Family::TCP6:
      return "TCP6";
    case Family::None:
      break;
  }
  return {};
}

// The v2 TLVs the gateway records or passes on; the others are skipped.
struct TLVs {
  std::optional<std::string> Authority;        // 0x02, raw bytes
  std::optional<std::string> UniqueID;         // 0x05, raw bytes (may hold NUL)
  std::optional<std::string> AwsVpceID;        // 0xEA subtype 0x01: the text after the subtype
  std::optional<uint32_t> AzureLinkID;         // 0xEE subtype 0x01: 32-bit little-endian
  std::optional<uint64_t> GcpPscConnectionID;  // 0xE0: 8 bytes, network order

  friend bool operator==(const TLVs&, const TLVs&) = default;
};

struct Header {
  proxyproto::Family Family = proxyproto::Family::None;  // None only for a v2 LOCAL header
  netip::Addr SourceIP, DestinationIP;
  uint16_t SourcePort = 0, DestinationPort = 0;
  uint8_t Version = 1;  // 1 or 2
  bool Local = false;   // v2 LOCAL command (a health check by the sender); addresses unset
  std::shared_ptr<const TLVs> Tlvs;  // v2 only, null when the header had none of the above

  friend bool operator==(const Header& a, const Header& b) {
    return a.Family == b.Family && a.SourceIP == b.SourceIP && a.DestinationIP == b.DestinationIP &&
           a.SourcePort == b.SourcePort && a.DestinationPort == b.DestinationPort &&
           a.Version == b.Version && a.Local == b.Local &&
           (a.Tlvs == b.Tlvs || (a.Tlvs && b.Tlvs && *a.Tlvs == *b.Tlvs));
  }
};

// Which header versions a listener accepts.
struct Versions {
  bool V1 = true;
  bool V2 = false;
};

// Sentinels, compared by identity through the wrap chain. A missing prefix and the v1 family
// fault are the same for both versions; the others say which version failed.
const errors::Error& ErrMissingPrefix();        // "missing PROXY prefix"
const errors::Error& ErrHeaderTooLong();        // "PROXY v1 header exceeds 107 bytes"
const errors::Error& ErrMalformedHeader();      // "malformed PROXY v1 header"
const errors::Error& ErrUnsupportedFamily();    // "unsupported PROXY protocol family"
const errors::Error& ErrV2HeaderTooLong();      // "PROXY v2 header exceeds 4096 bytes"
const errors::Error& ErrV2MalformedHeader();    // "malformed PROXY v2 header"
const errors::Error& ErrV2UnsupportedFamily();  // "unsupported PROXY v2 family"

// Parses one v1 header line given without its CR LF.
errors::Result<Header> ParseV1Line(std::string_view line);

// Parses the v2 header at the start of `bytes` (signature included); bytes past the length
// its fixed part gives are not looked at.
errors::Result<Header> ParseV2(std::span<const uint8_t> bytes);

// The rejection reason for an error that a parser or ReadHeader returned: one of the five
// header reasons, the same for both versions.
reason::Reason ReasonOf(const errors::Error& err);

struct ReadResult {
  Header header;
  // Bytes read past the header on success; every byte read on ErrMissingPrefix; else empty.
  std::vector<uint8_t> leftover;
  errors::Error err;
  // Why the header was refused, when err is set: the reason the connection is refused with.
  reason::Reason why = reason::Reason::HeaderReadError;
  // The v1 line's family was UNKNOWN (err is the unsupported family one).
  bool v1Unknown = false;
};

// Headers for a backend. The family follows the addresses (IPv4-mapped ones count as IPv4,
// zones are dropped). An IPv4 address beside an IPv6 one goes in its IPv4-mapped form in a
// TCP6 header, which common receivers accept; without two valid addresses the header names
// none: v1 "PROXY UNKNOWN", v2 the PROXY command with the UNSPEC family.
std::vector<uint8_t> EncodeV1(const netip::AddrPort& client, const netip::AddrPort& destination);
// Always carries a CRC32c TLV; of `passOn` (may be null) UniqueID (up to 128 bytes) and
// Authority are passed on, Authority only while the header stays within 4096 bytes.
std::vector<uint8_t> EncodeV2(const netip::AddrPort& client, const netip::AddrPort& destination,
                              const TLVs* passOn);

// CRC32c (Castagnoli). `crc` continues an earlier result: Crc32c(b, Crc32c(a)) is the CRC of
// a followed by b.
uint32_t Crc32c(std::span<const uint8_t> bytes, uint32_t crc = 0);

namespace detail {

// The table-driven CRC32c that Crc32c uses where the processor has no CRC32c instruction.
uint32_t Crc32cTable(std::span<const uint8_t> bytes, uint32_t crc);

// The reader's state between reads: it owns the accumulated bytes and decides after each
// read whether the header is complete, invalid, or needs more bytes.
class HeaderReader {
 public:
  explicit HeaderReader(Versions versions);
  ~HeaderReader();
  HeaderReader(const HeaderReader&) = delete;
  HeaderReader& operator=(const HeaderReader&) = delete;

  // Where the next read goes. The buffer comes from a per-thread cache when first needed.
  boost::asio::mutable_buffer Space();
  // Takes the outcome of one read into Space(); true once the result is decided.
  bool Feed(std::size_t n, const errors::Error& err);
  ReadResult Take() { return std::move(result_); }
  // Gives the buffer back while it holds nothing: a reader waiting for its first bytes then
  // holds no memory.
  void Idle();

 private:
  bool examine(std::size_t before);
  bool examineV1(std::size_t before);
  bool examineV2();
  bool missingPrefix();

  uint8_t* buf_ = nullptr;
  std::size_t len_ = 0;
  std::size_t space_ = 0;  // the size Space() last offered
  int emptyReads_ = 0;
  Versions versions_;
  // The version a failure speaks of: v1 unless only v2 is accepted, until the first byte says.
  uint8_t version_ = 1;
  ReadResult result_;
};

}  // namespace detail

// A source that can say "nothing yet" and wait for bytes without a buffer:
//   src.TryRead(boost::asio::mutable_buffer) -> std::optional<std::pair<errors::Error, size_t>>
//     (nullopt: nothing to read now)
//   co_await src.WaitReadable() -> errors::Error (none once bytes or an end can be read)
template <typename Source>
concept WaitingSource = requires(Source& s, boost::asio::mutable_buffer b) {
  s.TryRead(b);
  s.WaitReadable();
};

// Reads a PROXY header of one of the accepted versions from `src`, telling them apart byte by
// byte: bytes that only start like a header's signature stay a missing prefix with every byte
// as leftover. A Source is a WaitingSource, or offers
//   co_await src.ReadSome(boost::asio::mutable_buffer) -> std::pair<errors::Error, size_t>
// End of stream is errors::ErrEOF() (possibly together with n > 0).
template <typename Source>
loop::Task<ReadResult> ReadHeader(Source& src, Versions versions) {
  detail::HeaderReader reader(versions);
  for (;;) {
    std::pair<errors::Error, std::size_t> got;
    if constexpr (WaitingSource<Source>) {
      auto now = src.TryRead(reader.Space());
      if (!now) {
        reader.Idle();
        auto wait = src.WaitReadable();
        errors::Error err = co_await std::move(wait);
        if (err && reader.Feed(0, err)) co_return reader.Take();
        continue;
      }
      got = std::move(*now);
    } else {
      auto read = src.ReadSome(reader.Space());
      got = co_await std::move(read);
    }
    if (reader.Feed(got.second, got.first)) co_return reader.Take();
  }
}

// Reads the PROXY v1 line from `src`.
template <typename Source>
loop::Task<ReadResult> ReadV1(Source& src) {
  return ReadHeader(src, Versions{.V1 = true, .V2 = false});
}

}  // namespace ferrox::proxyproto
