// IP address, address-and-port and prefix values with exact parsing and canonical texts.
// Written by hand because no library keeps zones as text, refuses IPv4 leading zeros and
// prints IPv4-mapped addresses in the mixed form.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace ferrox::netip {

class Addr {
 public:
  // The invalid (zero) address: neither IPv4 nor IPv6.
  Addr() = default;

  static Addr From4(std::array<uint8_t, 4> b);
  static Addr From4(uint32_t hostOrder);
  static Addr From16(const std::array<uint8_t, 16>& b, std::string zone = {});

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // Turns an IPv4-mapped IPv6 address into the plain IPv4 address (the zone is dropped);
  // other addresses are returned unchanged.
  Addr Unmap() const;

  bool IsLoopback() const;          // 127.0.0.0/8, ::1
  bool IsUnspecified() const;       // 0.0.0.0, :: (without zone)
  bool IsMulticast() const;         // 224.0.0.0/4, ff00::/8
  bool IsLinkLocalUnicast() const;  // 169.254.0.0/16, fe80::/10

  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }
  const std::string& Zone() const { return zone_.text(); }
  Addr WithZone(std::string zone) const;
  // For IPv4 the first 4 bytes are used.
  const std::array<uint8_t, 16>& Bytes() const { return b_; }
  std::array<uint8_t, 4> As4() const { return {b_[0], b_[1], b_[2], b_[3]}; }
  // The IPv6 (or IPv4-mapped) form.
  std::array<uint8_t, 16> As16() const;

  // Canonical text: dotted decimal; RFC 5952 for IPv6 with the mixed form for IPv4-mapped
  // addresses and "%zone" appended. "invalid IP" for the zero value.
  std::string String() const;
  // Appends String() to out without building a temporary.
  void AppendTo(std::string& out) const;

  friend bool operator==(const Addr& a, const Addr& b) {
    return a.family_ == b.family_ && a.b_ == b.b_ && a.zone_.text() == b.zone_.text();
  }
  // Bytewise order: family, bytes, zone.
  friend bool operator<(const Addr& a, const Addr& b);

  size_t Hash() const;

 private:
  // Almost no address has a zone, and addresses are kept per connection: a pointer instead
  // of an inline string keeps Addr at 32 bytes.
  class zoneText {
   public:
    zoneText() = default;
    explicit zoneText(std::string z)
        : p_(z.empty() ? nullptr : std::make_unique<const std::string>(std::move(z))) {}
    zoneText(const zoneText& o) : p_(o.p_ ? std::make_unique<const std::string>(*o.p_) : nullptr) {}
    zoneText(zoneText&&) noexcept = default;
    zoneText& operator=(const zoneText& o) {
      if (this != &o) p_ = o.p_ ? std::make_unique<const std::string>(*o.p_) : nullptr;
      return *this;
    }
    zoneText& operator=(zoneText&&) noexcept = default;
    bool empty() const { return p_ == nullptr; }
    const std::string& text() const;

   private:
    std::unique_ptr<const std::string> p_;
  };

  std::array<uint8_t, 16> b_{};
  uint8_t family_ = 0;  // 0, 4 or 6
  zoneText zone_;
};

// Parses an IPv4 (four decimal fields, no leading zeros) or IPv6 (RFC 4291 text, optional
// dotted IPv4 tail, optional "%zone") address.
errors::Result<Addr> ParseAddr(std::string_view s);

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr a, uint16_t port) : addr_(std::move(a)), port_(port) {}

  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  // "a.b.c.d:port" or "[v6%zone]:port".
  std::string String() const;
  void AppendTo(std::string& out) const;

  friend bool operator==(const AddrPort& a, const AddrPort& b) {
    return a.port_ == b.port_ && a.addr_ == b.addr_;
  }
  size_t Hash() const;

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

// Splits at the last ":"; IPv6 must be bracketed and IPv4 must not; the port is decimal
// digits 0..65535, leading zeros accepted.
errors::Result<AddrPort> ParseAddrPort(std::string_view s);

// Converts a kernel socket address (AF_INET or AF_INET6) without unmapping. An IPv6 scope id
// becomes the zone (the interface name when it has one, else the number).
errors::Result<AddrPort> FromSockaddr(const sockaddr* sa, socklen_t len);
// Fills a sockaddr_storage for connect/bind; returns its length. An IPv6 zone is turned into
// a scope id (interface name or number).
socklen_t ToSockaddr(const AddrPort& ap, sockaddr_storage& out);

class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr a, int bits) : addr_(std::move(a)), bits_(bits) {}

  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }

  // Clears every address bit beyond the length.
  Prefix Masked() const;
  // Same family, no zone on the address, leading `bits` bits equal. No unmapping here.
  bool Contains(const Addr& a) const;

  std::string String() const;

  friend bool operator==(const Prefix& a, const Prefix& b) {
    return a.bits_ == b.bits_ && a.addr_ == b.addr_;
  }
  size_t Hash() const;

 private:
  Addr addr_;
  int bits_ = -1;
};

// "address/length": no zone, length in decimal without sign or leading zero, 0..32 for IPv4
// and 0..128 for IPv6 (IPv4-mapped counts as IPv6). Host bits may be set.
errors::Result<Prefix> ParsePrefix(std::string_view s);

}  // namespace ferrox::netip

template <>
struct std::hash<ferrox::netip::Addr> {
  size_t operator()(const ferrox::netip::Addr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<ferrox::netip::AddrPort> {
  size_t operator()(const ferrox::netip::AddrPort& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<ferrox::netip::Prefix> {
  size_t operator()(const ferrox::netip::Prefix& p) const noexcept { return p.Hash(); }
};
