// The original destination of a connection that the host's packet filter redirected
// (SO_ORIGINAL_DST; IPv4 only).
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "internal/errors/errors.h"
#include "internal/netip/netip.h"

namespace ferrox::originaldst {

// The address and port the client originally connected to, always plain IPv4, for the
// connected socket `fd` (negative: closed). Must run on the socket's own thread, so that a
// close from elsewhere cannot slip in during the lookup. A descriptor that is not a TCP
// socket fails with "SO_ORIGINAL_DST requires a TCP connection".
errors::Result<netip::AddrPort> Get(int fd);

// Decodes the kernel's 16-byte sockaddr_in answer of `len` valid bytes.
errors::Result<netip::AddrPort> decodeAnswer(const uint8_t* buf, socklen_t len);

}  // namespace ferrox::originaldst
