/*
 * Parses, prints, compares, classifies and hashes IP addresses, address and port pairs, and
 * prefixes, and converts them to and from socket addresses. ParseAddrPort and ParsePrefix cut off
 * their suffix and hand the rest to ParseAddr, which picks the IPv4 or IPv6 parser by the presence
 * of a colon. An address is a family (4, 6, or another value for invalid), bytes in network order
 * and an optional zone; IPv4 uses the first four bytes. An IPv4-mapped IPv6 address stays family 6
 * until Unmap is called, so each operation has to decide whether to unmap.
 */
#include "internal/netip/netip.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace ferrox::netip {

namespace {

using errors::Error;
using errors::Result;

Error parseError(std::string_view kind, std::string_view in, std::string_view why) {
  std::string msg;
  msg.reserve(kind.size() + in.size() + why.size() + 16);
  msg.append("parse ").append(kind).append(" ").append(errors::Quote(in)).append(": ");
  msg.append(why);
  return errors::New(std::move(msg));
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal fields 0..255 without leading zeros. Returns an empty text on success, else
// the reason.
const char* parse4(std::string_view s, std::array<uint8_t, 4>& out) {
  // The loop runs one step past the end so that the last field is closed by the same code as the
  // others; the size test comes first, so s[i] is not read there.
  int fields = 0;
  int val = 0;
  int digits = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (digits == 0) return "IPv4 field must have at least one digit";
      // Reaching a dot while closing the fourth field means more text follows. Stopping here also
      // keeps the index into out at 3 or below.
      if (fields == 3 && i != s.size()) return "IPv4 address too long";
      out[fields++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
      continue;
    }
    char c = s[i];
    if (c < '0' || c > '9') return "unexpected character";
    if (digits == 1 && val == 0) return "IPv4 field has octet with leading zero";
    val = val * 10 + (c - '0');
    ++digits;
    if (val > 255) return "IPv4 field has value >255";
  }
  if (fields != 4) return "IPv4 address too short";
  // Null means success; callers treat a non-null pointer as the reason for failure.
  return nullptr;
}

const char* parse6(std::string_view s, std::array<uint8_t, 16>& ip) {
  // Byte offset in ip where the "::" stood, or -1 when there was none. The groups after it are
  // first written directly behind those before it and moved to the end once their number is known.
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      ip = {};
      return nullptr;
    }
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int v = hexVal(s[off]);
      if (v < 0) break;
      // Checked before adding the digit, so a fifth one is refused and acc stays within 16 bits.
      if (off > 3) return "each colon-separated field must have at most 4 hex digits";
      acc = (acc << 4) + static_cast<uint32_t>(v);
    }
    // The hex scan has only looked ahead over the first decimal field; s still starts at that
    // field, so parse4 sees the whole dotted text. Without a "::" it must fill bytes 12 to 15;
    // with one, it only has to fit.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return "embedded IPv4 address must replace the final 2 fields of the address";
      }
      if (i + 4 > 16)
        return "too many hex fields to fit an embedded IPv4 at the end of the address";
      std::array<uint8_t, 4> v4{};
      if (const char* why = parse4(s, v4)) return why;
      std::memcpy(&ip[i], v4.data(), 4);
      i += 4;
      s = {};
      break;
    }
    if (off == 0) return "each colon-separated field must have at least one digit";
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return "unexpected character, want colon";
    // A single trailing colon as in "1:" ends here, which also guarantees that s[0] exists after
    // the colon is removed.
    if (s.size() == 1) return "colon must be followed by more characters";
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return "multiple :: in address";
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Reached with text left when eight groups are full, as in "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) return "trailing garbage after address";
  if (i < 16) {
    if (ellipsis < 0) return "address string too short";
    int n = 16 - i;
    // Opens the gap. For "::1", ellipsis is 0, i is 2 and n is 14: bytes 0 and 1 move to 14 and
    // 15, then bytes 0 to 13 are zeroed. Copying runs from the high end because source and target
    // can overlap.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return "the :: must expand to at least one field of zeros";
  }
  return nullptr;
}

void appendDec(std::string& out, unsigned v) {
  char buf[12];
  int n = 0;
  // Digits come out lowest first and are then pushed in reverse; the do loop makes zero print as
  // "0".
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out.push_back(buf[--n]);
}

void append4(std::string& out, const uint8_t* b) {
  for (int k = 0; k < 4; ++k) {
    if (k) out.push_back('.');
    appendDec(out, b[k]);
  }
}

// Folds one more value into a running hash; the order of the calls affects the result.
inline size_t mix(size_t h, size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace

Addr Addr::From4(std::array<uint8_t, 4> b) {
  Addr a;
  a.family_ = 4;
  std::memcpy(a.b_.data(), b.data(), 4);
  return a;
}

// The most significant byte comes first: 0x7f000001 is 127.0.0.1. A value taken from a socket
// address must be converted to host order before the call.
Addr Addr::From4(uint32_t v) {
  return From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

Addr Addr::From16(const std::array<uint8_t, 16>& b, std::string zone) {
  Addr a;
  a.family_ = 6;
  a.b_ = b;
  a.zone_ = zoneText(std::move(zone));
  return a;
}

const std::string& Addr::zoneText::text() const {
  // The result is a reference, so an address without a zone needs an empty string that outlives
  // the call.
  static const std::string none;
  return p_ ? *p_ : none;
}

bool Addr::Is4In6() const {
  if (family_ != 6) return false;
  for (int i = 0; i < 10; ++i)
    if (b_[i]) return false;
  return b_[10] == 0xff && b_[11] == 0xff;
}

// The zone of a mapped address is dropped; an address that is not mapped comes back unchanged,
// zone included.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({b_[12], b_[13], b_[14], b_[15]});
}

bool Addr::IsLoopback() const {
  Addr u = Unmap();
  if (u.family_ == 4) return u.b_[0] == 127;
  if (u.family_ != 6) return false;
  for (int i = 0; i < 15; ++i)
    if (u.b_[i]) return false;
  return u.b_[15] == 1;
}

bool Addr::IsUnspecified() const {
  if (family_ == 0) return false;
  if (family_ == 6 && !zone_.empty()) return false;
  for (int i = 0; i < (family_ == 4 ? 4 : 16); ++i)
    if (b_[i]) return false;
  return true;
}

bool Addr::IsMulticast() const {
  Addr u = Unmap();
  // The top four bits 1110 cover first bytes 224 to 239.
  if (u.family_ == 4) return (u.b_[0] & 0xf0) == 0xe0;
  if (u.family_ == 6) return u.b_[0] == 0xff;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr u = Unmap();
  if (u.family_ == 4) return u.b_[0] == 169 && u.b_[1] == 254;
  // Ten bits are compared, fe80::/10, so the first group runs from fe80 to febf.
  if (u.family_ == 6) return u.b_[0] == 0xfe && (u.b_[1] & 0xc0) == 0x80;
  return false;
}

Addr Addr::WithZone(std::string zone) const {
  Addr a = *this;
  if (family_ == 6) a.zone_ = zoneText(std::move(zone));
  return a;
}

// IPv4 becomes its mapped form, ::ffff:a.b.c.d. An invalid address gives sixteen zero bytes, the
// same as "::", and a zone is lost, so the result alone does not identify the address.
std::array<uint8_t, 16> Addr::As16() const {
  if (family_ == 6) return b_;
  std::array<uint8_t, 16> out{};
  if (family_ == 4) {
    out[10] = out[11] = 0xff;
    std::memcpy(&out[12], b_.data(), 4);
  }
  return out;
}

void Addr::AppendTo(std::string& out) const {
  static const char* hex = "0123456789abcdef";
  if (family_ == 4) {
    append4(out, b_.data());
    return;
  }
  if (family_ != 6) {
    out.append("invalid IP");
    return;
  }
  if (Is4In6()) {
    out.append("::ffff:");
    append4(out, &b_[12]);
  } else {
    // The first longest run of two or more zero groups becomes "::".
    int bestStart = -1, bestLen = 0;
    for (int g = 0; g < 8;) {
      if (b_[2 * g] == 0 && b_[2 * g + 1] == 0) {
        int start = g;
        while (g < 8 && b_[2 * g] == 0 && b_[2 * g + 1] == 0) ++g;
        // Strictly greater, so of two equally long runs the first one wins.
        if (g - start > bestLen) bestStart = start, bestLen = g - start;
      } else {
        ++g;
      }
    }
    // A single zero group is printed as "0". The separator test below still holds then: bestStart
    // + bestLen is at most 0, which no g above 0 equals.
    if (bestLen < 2) bestStart = -1;
    for (int g = 0; g < 8; ++g) {
      if (g == bestStart) {
        out.append("::");
        g += bestLen - 1;
        continue;
      }
      // No colon directly after the "::", which already ends in one. For 2001:db8::1 the run
      // starts at group 2 with length 5, so group 7 is written without a separator.
      if (g > 0 && g != bestStart + bestLen) out.push_back(':');
      unsigned v = (unsigned(b_[2 * g]) << 8) | b_[2 * g + 1];
      bool started = false;
      for (int sh = 12; sh >= 0; sh -= 4) {
        unsigned d = (v >> sh) & 15;
        // Skips leading zeros but keeps the last digit: 0x0db8 prints as "db8" and 0 as "0".
        if (d || started || sh == 0) {
          out.push_back(hex[d]);
          started = true;
        }
      }
    }
  }
  if (!zone_.empty()) out.append("%").append(zone_.text());
}

std::string Addr::String() const {
  std::string s;
  s.reserve(family_ == 4 ? 15 : 46);
  AppendTo(s);
  return s;
}

// Family decides first, so an IPv4 address sorts before any IPv6 one; then the bytes in network
// order, which is numeric order, and last the zone text.
bool operator<(const Addr& a, const Addr& b) {
  if (a.family_ != b.family_) return a.family_ < b.family_;
  if (a.b_ != b.b_) return a.b_ < b.b_;
  return a.zone_.text() < b.zone_.text();
}

size_t Addr::Hash() const {
  // The bytes are loaded in the machine's own order, so the hash can differ between platforms.
  uint64_t hi, lo;
  std::memcpy(&hi, b_.data(), 8);
  std::memcpy(&lo, b_.data() + 8, 8);
  size_t h = mix(family_, hi);
  h = mix(h, lo);
  if (!zone_.empty()) h = mix(h, std::hash<std::string>()(zone_.text()));
  return h;
}

Result<Addr> ParseAddr(std::string_view s) {
  if (s.empty()) return parseError("IP address", s, "missing IP address");
  bool v6 = s.find(':') != std::string_view::npos;
  if (!v6) {
    if (s.find('%') != std::string_view::npos) {
      return parseError("IP address", s, "IPv4 addresses cannot have a zone");
    }
    std::array<uint8_t, 4> b{};
    if (const char* why = parse4(s, b)) return parseError("IP address", s, why);
    return Addr::From4(b);
  }
  std::string_view body = s;
  std::string zone;
  // Splits at the first percent sign; the zone is kept as written, including any later ones.
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    body = s.substr(0, pct);
    zone = std::string(s.substr(pct + 1));
    if (zone.empty()) return parseError("IP address", s, "zone must be a non-empty string");
  }
  std::array<uint8_t, 16> b{};
  if (const char* why = parse6(body, b)) return parseError("IP address", s, why);
  return Addr::From16(b, std::move(zone));
}

void AddrPort::AppendTo(std::string& out) const {
  // The brackets separate the colons of the address from the one before the port, and
  // ParseAddrPort insists on them.
  if (addr_.Is6()) {
    out.push_back('[');
    addr_.AppendTo(out);
    out.push_back(']');
  } else {
    addr_.AppendTo(out);
  }
  out.push_back(':');
  appendDec(out, port_);
}

std::string AddrPort::String() const {
  std::string s;
  s.reserve(56);
  AppendTo(s);
  return s;
}

size_t AddrPort::Hash() const {
  return mix(addr_.Hash(), port_);
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  // The last colon splits off the port, so "[::1]:80" gives "[::1]" and "80". An unbracketed
  // "fe80::1:80" splits into fe80::1 and 80, and is refused only after the address has parsed as
  // IPv6.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return parseError("address", s, "not an ip:port");
  std::string_view ip = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  bool bracketed = false;
  if (!ip.empty() && ip.front() == '[') {
    if (ip.size() < 2 || ip.back() != ']') return parseError("address", s, "missing ]");
    ip = ip.substr(1, ip.size() - 2);
    bracketed = true;
  } else if (!ip.empty() && ip.back() == ']') {
    return parseError("address", s, "missing [");
  }
  if (port.empty()) return parseError("address", s, "missing port");
  uint32_t pv = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return parseError("address", s, "invalid port");
    pv = pv * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so pv cannot overflow however long the text is. Leading zeros are
    // accepted: "080" is port 80.
    if (pv > 65535) return parseError("address", s, "invalid port");
  }
  auto a = ParseAddr(ip);
  if (!a.ok()) return errors::Wrap("parse address " + errors::Quote(s), a.error());
  if (bracketed && a->Is4()) return parseError("address", s, "IPv4 address must not be bracketed");
  if (!bracketed && a->Is6()) return parseError("address", s, "IPv6 address must be bracketed");
  return AddrPort(std::move(*a), static_cast<uint16_t>(pv));
}

// Accepts a socket address only if len covers the whole structure of its family; null and other
// families give an error. A mapped IPv4 peer on an IPv6 socket is returned as IPv6, not unmapped.
Result<AddrPort> FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa && sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return AddrPort(Addr::From4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port));
  }
  if (sa && sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    std::string zone;
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      // The interface may have no name any more; the decimal index then serves as the zone, and
      // ToSockaddr can read it back.
      if (if_indextoname(in6->sin6_scope_id, name)) {
        zone = name;
      } else {
        zone = std::to_string(in6->sin6_scope_id);
      }
    }
    return AddrPort(Addr::From16(b, std::move(zone)), ntohs(in6->sin6_port));
  }
  return errors::New("unsupported socket address");
}

// Returns the length to pass along with the structure. The address bytes are already in network
// order and are copied as they are; only the port is swapped.
socklen_t ToSockaddr(const AddrPort& ap, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof(out));
  const Addr& a = ap.addr();
  if (a.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(ap.port());
    std::memcpy(&in->sin_addr, a.Bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(ap.port());
  std::memcpy(&in6->sin6_addr, a.Bytes().data(), 16);
  if (!a.Zone().empty()) {
    // An interface name is tried first, then a plain decimal index. The number counts only if it
    // takes up the whole zone, so "7" can become 7 but "7x" cannot.
    unsigned idx = if_nametoindex(a.Zone().c_str());
    if (idx == 0) {
      char* end = nullptr;
      unsigned long v = std::strtoul(a.Zone().c_str(), &end, 10);
      if (end && *end == '\0') idx = static_cast<unsigned>(v);
    }
    in6->sin6_scope_id = idx;
  }
  return sizeof(sockaddr_in6);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  std::array<uint8_t, 16> b = addr_.Bytes();
  int nbytes = addr_.BitLen() / 8;
  for (int i = 0; i < nbytes; ++i) {
    int keep = bits_ - 8 * i;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  Addr a = addr_.Is4() ? Addr::From4({b[0], b[1], b[2], b[3]}) : Addr::From16(b);
  return Prefix(std::move(a), bits_);
}

bool Prefix::Contains(const Addr& a) const {
  // Nothing is unmapped here, so both sides must already be of the same family. An address with a
  // zone is in no prefix.
  if (!IsValid() || !a.IsValid() || a.Is4() != addr_.Is4() || !a.Zone().empty()) return false;
  const auto& x = a.Bytes();
  const auto& p = addr_.Bytes();
  int full = bits_ / 8;
  if (std::memcmp(x.data(), p.data(), full) != 0) return false;
  int rest = bits_ % 8;
  // Has to return before x[full] is read: for a /128, full is 16, one past the last byte.
  if (rest == 0) return true;
  // Both sides are masked, so the prefix need not have been through Masked. For a /20, two whole
  // bytes are compared and then the high four bits of the third.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (x[full] & mask) == (p[full] & mask);
}

std::string Prefix::String() const {
  std::string s;
  s.reserve(50);
  addr_.AppendTo(s);
  s.push_back('/');
  appendDec(s, static_cast<unsigned>(bits_));
  return s;
}

size_t Prefix::Hash() const {
  return mix(addr_.Hash(), static_cast<size_t>(bits_));
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return parseError("prefix", s, "no '/'");
  auto a = ParseAddr(s.substr(0, slash));
  if (!a.ok()) return errors::Wrap("parse prefix " + errors::Quote(s), a.error());
  if (!a->Zone().empty())
    return parseError("prefix", s, "IPv6 zones cannot be present in a prefix");
  std::string_view bits = s.substr(slash + 1);
  if (bits.empty()) return parseError("prefix", s, "bad bits after slash");
  // "/0" is valid, while "/08" and "/00" are not.
  if (bits.size() > 1 && bits[0] == '0') return parseError("prefix", s, "bad bits after slash");
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return parseError("prefix", s, "bad bits after slash");
    n = n * 10 + (c - '0');
    if (n > 128) return parseError("prefix", s, "prefix length out of range");
  }
  if (n > a->BitLen()) return parseError("prefix", s, "prefix length out of range");
  // Host bits are kept as written; a caller that wants the network address calls Masked.
  return Prefix(std::move(*a), n);
}

}  // namespace ferrox::netip
