#include "internal/originaldst/originaldst.h"

#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace ferrox::originaldst {

namespace {
constexpr socklen_t kAnswerLen = 16;  // sizeof(sockaddr_in)
}

errors::Result<netip::AddrPort> decodeAnswer(const uint8_t* buf, socklen_t len) {
  uint16_t family = 0;
  if (len >= 2) std::memcpy(&family, buf, sizeof(family));
  if (len < kAnswerLen || family != AF_INET) {
    return errors::Wrap("get SO_ORIGINAL_DST", errors::New("unexpected SO_ORIGINAL_DST result"));
  }
  auto port = static_cast<uint16_t>((buf[2] << 8) | buf[3]);
  return netip::AddrPort(netip::Addr::From4({buf[4], buf[5], buf[6], buf[7]}), port);
}

errors::Result<netip::AddrPort> Get(sockopt::TcpSocket& conn) {
  // A closed socket's descriptor number may already belong to another connection.
  if (!conn.is_open()) return errors::Wrap("control TCP connection", errors::ErrClosed());
  uint8_t buf[kAnswerLen] = {};
  socklen_t len = kAnswerLen;
  if (getsockopt(conn.native_handle(), SOL_IP, SO_ORIGINAL_DST, buf, &len) != 0) {
    return errors::Wrap("get SO_ORIGINAL_DST", errors::FromErrno(errno));
  }
  return decodeAnswer(buf, len);
}

}  // namespace ferrox::originaldst
