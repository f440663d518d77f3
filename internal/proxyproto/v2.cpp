// The binary v2 header: its parser and its encoder.
#include <algorithm>
#include <array>
#include <cstring>

#include "internal/proxyproto/proxyproto.h"
#include "internal/proxyproto/v2.h"

namespace ferrox::proxyproto {

namespace {

// Byte 12 carries two values: the version in its high four bits and the command in its low four,
// so a version 2 PROXY header has 0x21 there.
constexpr uint8_t kVersion = 0x2;
constexpr uint8_t kLocal = 0x0;
constexpr uint8_t kProxy = 0x1;
constexpr uint8_t kTCP4 = 0x11;
constexpr uint8_t kTCP6 = 0x21;
// Two addresses and two 2-byte ports: 4 + 4 + 2 + 2 = 12 for IPv4, 16 + 16 + 2 + 2 = 36 for IPv6.
constexpr std::size_t kBlock4 = 12;
constexpr std::size_t kBlock6 = 36;
// Type and value length.
constexpr std::size_t kTLVHead = 3;

constexpr uint8_t kTypeAuthority = 0x02;
constexpr uint8_t kTypeCRC32C = 0x03;
constexpr uint8_t kTypeUniqueID = 0x05;
constexpr uint8_t kTypeGCP = 0xE0;
constexpr uint8_t kTypeAWS = 0xEA;
constexpr uint8_t kTypeAzure = 0xEE;
constexpr uint8_t kVendorSubtype = 0x01;
// Receivers may refuse a longer one, so no longer one is sent on.
constexpr std::size_t kMaxUniqueID = 128;

errors::Error malformed(std::string_view what) {
  return detailed(ErrV2MalformedHeader(), what);
}

errors::Error unsupported(std::string_view what) {
  return detailed(ErrV2UnsupportedFamily(), what);
}

// Failure values are built once: a flood of bad headers should not allocate per failure.
struct Failures {
  errors::Error unexpectedEOF = malformed("unexpected EOF");
  errors::Error version = malformed("version is not 2");
  errors::Error command = malformed("unknown command");
  errors::Error family = malformed("unknown address family");
  errors::Error unspec = unsupported("UNSPEC");
  errors::Error udp4 = unsupported("UDP4");
  errors::Error udp6 = unsupported("UDP6");
  errors::Error unixStream = unsupported("UNIX stream");
  errors::Error unixDatagram = unsupported("UNIX datagram");
  errors::Error shortBlock = malformed("address block too short");
  errors::Error tlvOverrun = malformed("TLV overruns the header");
  errors::Error crcLength = malformed("CRC32c TLV is not 4 bytes");
  errors::Error crcRepeated = malformed("repeated CRC32c TLV");
  errors::Error crcMismatch = malformed("CRC32c mismatch");
  errors::Error mapped = malformed("IPv4-mapped address in TCP6");
  errors::Error sourcePort = malformed("invalid source port");
  errors::Error destinationPort = malformed("invalid destination port");
};

// The static is built on the first call, which also builds the base errors it wraps, so no order
// of static initialisation between files matters.
const Failures& failures() {
  static const Failures f;
  return f;
}

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Each byte is widened before its shift, so a top byte of 0x80 or more never lands in the sign bit
// of an int.
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

std::string text(const uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::array<uint8_t, 16> bytes16(const uint8_t* p) {
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), p, a.size());
  return a;
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The length field has 16 bits: a value over 65535 bytes would be appended whole under a truncated
// length, so callers must bound the size first.
void putTLV(std::vector<uint8_t>& out, uint8_t type, std::string_view value) {
  out.push_back(type);
  put16(out, static_cast<uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

const errors::Error& ErrV2HeaderTooLong() {
  static const errors::Error e = errors::New("PROXY v2 header exceeds 4096 bytes");
  return e;
}

const errors::Error& ErrV2MalformedHeader() {
  static const errors::Error e = errors::New("malformed PROXY v2 header");
  return e;
}

const errors::Error& ErrV2UnsupportedFamily() {
  static const errors::Error e = errors::New("unsupported PROXY v2 family");
  return e;
}

const errors::Error& v2::UnexpectedEOF() {
  return failures().unexpectedEOF;
}

// Judges as much of the fixed part as has arrived, so a bad version is refused at 13 bytes without
// waiting for the rest. An error means refuse, no error with a total of 0 means more bytes are
// needed, and a nonzero total is the full header length. The signature is not looked at here;
// ParseV2 compares it first.
v2::Start v2::CheckStart(const uint8_t* b, std::size_t n) {
  const Failures& fail = failures();
  if (n <= 12) return {};
  if (b[12] >> 4 != kVersion) return {fail.version};
  const uint8_t command = b[12] & 0x0F;
  if (command != kLocal && command != kProxy) return {fail.command};
  if (n <= 13) return {};
  // A LOCAL header's family is ignored, whatever it says.
  if (command == kProxy) {
    switch (b[13]) {
      case kTCP4:
      case kTCP6:
        break;
      case 0x00:
        return {fail.unspec};
      case 0x12:
        return {fail.udp4};
      case 0x22:
        return {fail.udp6};
      case 0x31:
        return {fail.unixStream};
      case 0x32:
        return {fail.unixDatagram};
      default:
        return {fail.family};
    }
  }
  if (n < kFixed) return {};
  // The length field counts only what follows the fixed part. A TCP4 header with no TLVs says 12,
  // which gives a total of 16 + 12 = 28.
  const std::size_t total = kFixed + be16(b + 14);
  if (total > kMaxHeader) return {ErrV2HeaderTooLong()};
  return {{}, total};
}

errors::Result<Header> ParseV2(std::span<const uint8_t> bytes) {
  const Failures& fail = failures();
  const uint8_t* b = bytes.data();
  const std::size_t n = bytes.size();
  // Only the bytes present are compared, so a short but matching start is reported as an
  // unexpected EOF and not as a missing prefix.
  const std::size_t m = std::min(n, v2::kSignature.size());
  if (n == 0) return fail.unexpectedEOF;
  if (std::memcmp(b, v2::kSignature.data(), m) != 0) return ErrMissingPrefix();
  const v2::Start start = v2::CheckStart(b, n);
  if (start.err) return start.err;
  if (start.total == 0 || n < start.total) return fail.unexpectedEOF;
  // From here on the bound is the header's own end, not n: bytes after it belong to the
  // connection's payload and must not be read as TLVs.
  const std::size_t end = start.total;

  Header h;
  h.Version = 2;
  if ((b[12] & 0x0F) == kLocal) {
    // The sender's own connection: nothing past the fixed part is looked at.
    h.Local = true;
    return h;
  }

  // CheckStart lets a PROXY command through only with TCP4 or TCP6, so anything that is not TCP4
  // here is TCP6.
  const bool four = b[13] == kTCP4;
  const std::size_t block = four ? kBlock4 : kBlock6;
  if (end - v2::kFixed < block) return fail.shortBlock;

  TLVs tlvs;
  bool recorded = false;
  std::size_t crcAt = 0;  // offset of the CRC32c value, 0 when none came
  for (std::size_t p = v2::kFixed + block; p < end;) {
    if (end - p < kTLVHead) return fail.tlvOverrun;
    const uint8_t type = b[p];
    const std::size_t len = be16(b + p + 1);
    p += kTLVHead;
    // Comparing with the bytes left, before v is read, keeps every value below inside the header.
    if (len > end - p) return fail.tlvOverrun;
    const uint8_t* v = b + p;
    switch (type) {
      case kTypeCRC32C:
        // Zero can stand for "none" because TLVs start after the address block: the earliest value
        // offset is 16 + 12 + 3 = 31.
        if (crcAt != 0) return fail.crcRepeated;
        if (len != 4) return fail.crcLength;
        crcAt = p;
        break;
      case kTypeAuthority:
        // The first value wins and a repeat is skipped without an error, unlike the checksum,
        // where a repeat fails the header.
        if (!tlvs.Authority) {
          tlvs.Authority = text(v, len);
          recorded = true;
        }
        break;
      case kTypeUniqueID:
        if (!tlvs.UniqueID) {
          tlvs.UniqueID = text(v, len);
          recorded = true;
        }
        break;
      // The custom range is shared by vendors: a value of another shape is someone else's.
      case kTypeAWS:
        if (len >= 1 && v[0] == kVendorSubtype && !tlvs.AwsVpceID) {
          tlvs.AwsVpceID = text(v + 1, len - 1);
          recorded = true;
        }
        break;
      case kTypeAzure:
        if (len == 5 && v[0] == kVendorSubtype && !tlvs.AzureLinkID) {
          // This number is little-endian, unlike the others in the header: value bytes 01 02 00 00
          // 00 give a link ID of 2.
          tlvs.AzureLinkID =
              uint32_t{v[1]} | uint32_t{v[2]} << 8 | uint32_t{v[3]} << 16 | uint32_t{v[4]} << 24;
          recorded = true;
        }
        break;
      case kTypeGCP:
        if (len == 8 && !tlvs.GcpPscConnectionID) {
          tlvs.GcpPscConnectionID = uint64_t{be32(v)} << 32 | be32(v + 4);
          recorded = true;
        }
        break;
      default:
        break;
    }
    p += len;
  }

  // The checksum covers the whole header with its own four bytes taken as zero. The input is
  // const, so the sum is chained over three pieces instead: the bytes before the value, four
  // zeros, and the rest. A header without this TLV is accepted unchecked.
  if (crcAt != 0) {
    static constexpr std::array<uint8_t, 4> kZero{};
    uint32_t crc = Crc32c(std::span<const uint8_t>(b, crcAt));
    crc = Crc32c(kZero, crc);
    crc = Crc32c(std::span<const uint8_t>(b + crcAt + 4, end - crcAt - 4), crc);
    if (crc != be32(b + crcAt)) return fail.crcMismatch;
  }

  const uint8_t* a = b + v2::kFixed;
  if (four) {
    h.Family = Family::TCP4;
    h.SourceIP = netip::Addr::From4({a[0], a[1], a[2], a[3]});
    h.DestinationIP = netip::Addr::From4({a[4], a[5], a[6], a[7]});
  } else {
    h.Family = Family::TCP6;
    h.SourceIP = netip::Addr::From16(bytes16(a));
    h.DestinationIP = netip::Addr::From16(bytes16(a + 16));
    if (h.SourceIP.Is4In6() || h.DestinationIP.Is4In6()) return fail.mapped;
  }
  // The ports are the last four bytes of the block, at offsets 8 and 10 for TCP4 and 32 and 34 for
  // TCP6.
  h.SourcePort = be16(a + block - 4);
  h.DestinationPort = be16(a + block - 2);
  if (h.SourcePort == 0) return fail.sourcePort;
  if (h.DestinationPort == 0) return fail.destinationPort;
  // Tlvs stays unset unless a value was kept; a checksum or an unknown type alone does not set it.
  if (recorded) h.Tlvs = std::make_shared<const TLVs>(std::move(tlvs));
  return h;
}

// Unmapping first lets an IPv4 address in IPv6 form count as IPv4, and zones go because the block
// has no room for them. A mixed pair is widened to family 6. If either address is invalid the
// default Pair comes back, which EncodeV2 writes as UNSPEC.
v2::Pair v2::HeaderAddrs(const netip::Addr& source, const netip::Addr& destination) {
  Pair p{source.Unmap().WithZone({}), destination.Unmap().WithZone({})};
  if (!p.source.IsValid() || !p.destination.IsValid()) return {};
  if (p.source.Is4() && p.destination.Is4()) {
    p.family = 4;
    return p;
  }
  if (p.source.Is4()) p.source = netip::Addr::From16(p.source.As16());
  if (p.destination.Is4()) p.destination = netip::Addr::From16(p.destination.As16());
  p.family = 6;
  return p;
}

std::vector<uint8_t> EncodeV2(const netip::AddrPort& client, const netip::AddrPort& destination,
                              const TLVs* passOn) {
  const v2::Pair p = v2::HeaderAddrs(client.addr(), destination.addr());
  const netip::Addr& c = p.source;
  const netip::Addr& d = p.destination;
  // UNSPEC has no address block.
  const uint8_t family = p.family == 4 ? kTCP4 : p.family == 6 ? kTCP6 : 0x00;

  std::vector<uint8_t> out;
  out.reserve(v2::kFixed + kBlock6 + kTLVHead + 4 + kTLVHead + kMaxUniqueID);
  out.insert(out.end(), v2::kSignature.begin(), v2::kSignature.end());
  out.push_back(kVersion << 4 | kProxy);
  out.push_back(family);
  put16(out, 0);  // the length, known at the end
  if (family == kTCP4) {
    const auto cb = c.As4();
    const auto db = d.As4();
    out.insert(out.end(), cb.begin(), cb.end());
    out.insert(out.end(), db.begin(), db.end());
  } else if (family == kTCP6) {
    out.insert(out.end(), c.Bytes().begin(), c.Bytes().end());
    out.insert(out.end(), d.Bytes().begin(), d.Bytes().end());
  }
  if (family != 0x00) {
    put16(out, client.port());
    put16(out, destination.port());
  }

  // Points at the checksum's value, past its type and length, for the patch at the end.
  const std::size_t crcAt = out.size() + kTLVHead;
  // The explicit 4 is needed: without it the view would end at the first NUL and be empty.
  putTLV(out, kTypeCRC32C, std::string_view("\0\0\0\0", 4));
  // A value that is too long is left out and the header is still sent. The unique ID goes before
  // the authority, so it gets its room first.
  if (passOn != nullptr && passOn->UniqueID && passOn->UniqueID->size() <= kMaxUniqueID) {
    putTLV(out, kTypeUniqueID, *passOn->UniqueID);
  }
  if (passOn != nullptr && passOn->Authority &&
      out.size() + kTLVHead + passOn->Authority->size() <= v2::kMaxHeader) {
    putTLV(out, kTypeAuthority, *passOn->Authority);
  }

  // The length must be in place before the checksum is taken, since the sum covers bytes 14 and 15
  // while its own value is still zero.
  const std::size_t len = out.size() - v2::kFixed;
  out[14] = static_cast<uint8_t>(len >> 8);
  out[15] = static_cast<uint8_t>(len);
  const uint32_t crc = Crc32c(out);
  // Highest byte first, as be32 reads it back: 0x01020304 is stored as 01 02 03 04.
  for (int i = 0; i < 4; ++i) out[crcAt + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return out;
}

}  // namespace ferrox::proxyproto
