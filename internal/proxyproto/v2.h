// The v2 wire constants, the checks the reader makes before a header is whole, and what the
// encoders share. Private to the package.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/netip/netip.h"

namespace ferrox::proxyproto::v2 {

inline constexpr std::array<uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// Signature, version and command, family, length.
inline constexpr std::size_t kFixed = 16;
// The whole header, fixed part included.
inline constexpr std::size_t kMaxHeader = 4096;

struct Start {
  errors::Error err;
  std::size_t total = 0;  // the whole header's size once the length is known, else 0
};

// What the first `n` bytes of a header settle, given that its signature matched: a fault of
// the version, command or family byte or of the length, the header's size once the length has
// arrived, or nothing yet. A failure here is the failure ParseV2 gives for the whole header.
Start CheckStart(const uint8_t* b, std::size_t n);

// "malformed PROXY v2 header: unexpected EOF".
const errors::Error& UnexpectedEOF();

// The addresses a header sent on names, and its family: 4 or 6, 0 when one is not valid.
// Zones are dropped; mapped addresses are unmapped unless the other address is IPv6.
struct Pair {
  netip::Addr source, destination;
  int family = 0;
};
Pair HeaderAddrs(const netip::Addr& source, const netip::Addr& destination);

}  // namespace ferrox::proxyproto::v2

namespace ferrox::proxyproto {

// "%w: what" wrapping a sentinel, for the failures of both versions.
errors::Error detailed(const errors::Error& sentinel, std::string_view what);

}  // namespace ferrox::proxyproto
