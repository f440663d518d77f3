// The original destination of a connection that the host's packet filter redirected
// (SO_ORIGINAL_DST; IPv4 only).
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "internal/errors/errors.h"
#include "internal/netip/netip.h"
#include "internal/sockopt/socket.h"

namespace ferrox::originaldst {

// The address and port the client originally connected to, always plain IPv4. Must run on
// the socket's strand, so that a close from another task cannot slip in during the lookup.
errors::Result<netip::AddrPort> Get(sockopt::TcpSocket& conn);

// Connections that are not TCP sockets have no original destination; no system call is made.
template <typename Conn>
errors::Result<netip::AddrPort> Get(Conn&) {
  return errors::New("SO_ORIGINAL_DST requires a TCP connection");
}

// Decodes the kernel's 16-byte sockaddr_in answer of `len` valid bytes.
errors::Result<netip::AddrPort> decodeAnswer(const uint8_t* buf, socklen_t len);

}  // namespace ferrox::originaldst
