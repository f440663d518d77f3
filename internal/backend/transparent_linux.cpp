// The transparent dialer: Linux socket options IP_TRANSPARENT and SO_MARK.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "internal/backend/backend.h"
#include "internal/backend/dial.h"
#include "internal/sockopt/sockopt.h"

namespace ferrox::backend {

namespace {

// The kernel takes the mark as a 32-bit value; validation keeps it within 1..2^31-1.
int markValue(int64_t socketMark) {
  return static_cast<int>(static_cast<uint32_t>(socketMark));
}

}  // namespace

errors::Error TransparentDialer::Preflight() const {
  detail::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (fd.get() < 0) {
    return errors::Wrap("open transparent preflight socket", errors::FromErrno(errno));
  }
  if (auto err = sockopt::SetInt(fd.get(), SOL_IP, IP_TRANSPARENT, 1)) {
    return errors::Wrap("set IP_TRANSPARENT (CAP_NET_ADMIN required)", err);
  }
  if (auto err = sockopt::SetInt(fd.get(), SOL_SOCKET, SO_MARK, markValue(socketMark_))) {
    return errors::Wrap("set SO_MARK (CAP_NET_ADMIN required)", err);
  }
  return {};
}

loop::Task<errors::Error> TransparentDialer::Dial(const netip::AddrPort& source,
                                                  const netip::AddrPort& destination,
                                                  loop::Socket& out) {
  if (!source.addr().Is4() || !destination.addr().Is4()) {
    co_return errors::New("transparent mode currently supports TCP4 only");
  }
  const netip::AddrPort& dst = destination;
  // The client's address alone: the kernel picks the port (see below).
  netip::AddrPort src(source.addr(), 0);

  auto opened = detail::openSocket(dst);
  if (!opened) co_return opened.error();
  detail::UniqueFd fd(*opened);
  if (auto err = sockopt::SetInt(fd.get(), SOL_IP, IP_TRANSPARENT, 1)) {
    co_return detail::dialError(dst, errors::Wrap("set IP_TRANSPARENT", err));
  }
  if (auto err = sockopt::SetInt(fd.get(), SOL_SOCKET, SO_MARK, markValue(socketMark_))) {
    co_return detail::dialError(dst, errors::Wrap("set SO_MARK", err));
  }
  // Let connect pick the source port by the whole address quadruple instead of reserving
  // one at bind: many dials from one client address then cannot exhaust the port range.
  // Only an optimisation, so a kernel without it is fine.
  (void)sockopt::SetInt(fd.get(), SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1);
  sockaddr_storage ss;
  socklen_t len = netip::ToSockaddr(src, ss);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    co_return detail::dialError(dst,
                                errors::Wrap("bind " + src.String(), errors::FromErrno(errno)));
  }
  auto connectOp = detail::connectWithin(fd.release(), dst, timeout_, out);
  co_return co_await connectOp;
}

loop::Task<errors::Error> TransparentDialer::DialOriginal(const netip::AddrPort& dst,
                                                          loop::Socket& out) {
  auto op = detail::dialPlain(dst, timeout_, out);
  co_return co_await op;
}

}  // namespace ferrox::backend
