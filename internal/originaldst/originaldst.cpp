#include "internal/originaldst/originaldst.h"

// The C library's definitions first: the kernel header then leaves them alone.
#include <netinet/in.h>

#include <linux/netfilter_ipv4.h>

#include <cerrno>
#include <cstring>

namespace ferrox::originaldst {

namespace {

constexpr socklen_t kAnswerLen = 16;  // sizeof(sockaddr_in)

bool isTCP(int fd) {
  int protocol = 0;
  socklen_t len = sizeof protocol;
  return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == IPPROTO_TCP;
}

}  // namespace

errors::Result<netip::AddrPort> decodeAnswer(const uint8_t* buf, socklen_t len) {
  uint16_t family = 0;
  if (len >= 2) std::memcpy(&family, buf, sizeof(family));
  if (len < kAnswerLen || family != AF_INET) {
    return errors::Wrap("get SO_ORIGINAL_DST", errors::New("unexpected SO_ORIGINAL_DST result"));
  }
  auto port = static_cast<uint16_t>((buf[2] << 8) | buf[3]);
  return netip::AddrPort(netip::Addr::From4({buf[4], buf[5], buf[6], buf[7]}), port);
}

errors::Result<netip::AddrPort> Get(int fd) {
  // A closed socket's descriptor number may already belong to another connection.
  if (fd < 0) return errors::Wrap("control TCP connection", errors::ErrClosed());
  uint8_t buf[kAnswerLen] = {};
  socklen_t len = kAnswerLen;
  if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, buf, &len) != 0) {
    const int err = errno;
    // Only a failed lookup asks what the descriptor is: a TCP connection costs one call.
    if (!isTCP(fd)) return errors::New("SO_ORIGINAL_DST requires a TCP connection");
    return errors::Wrap("get SO_ORIGINAL_DST", errors::FromErrno(err));
  }
  return decodeAnswer(buf, len);
}

}  // namespace ferrox::originaldst
