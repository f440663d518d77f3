/*
 * Wraps setsockopt(2) and builds the shared timeout error; SetInt makes the system call,
 * TuneAccepted runs it five times and drops each result.
 */
#include "internal/sockopt/sockopt.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace ferrox::sockopt {

namespace {

constexpr int kKeepAliveIdleSeconds = 15;
// With these values a vanished idle peer is given up after about 15 + 9 * 15 = 150 s.
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;

}  // namespace

errors::Error SetInt(int fd, int level, int option, int value) {
  // errno is read straight after the failed call, before another call can overwrite it.
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0) return errors::FromErrno(errno);
  return {};
}

void TuneAccepted(int listenFd) {
  (void)SetInt(listenFd, IPPROTO_TCP, TCP_NODELAY, 1);
  (void)SetInt(listenFd, SOL_SOCKET, SO_KEEPALIVE, 1);
  (void)SetInt(listenFd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  (void)SetInt(listenFd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  (void)SetInt(listenFd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
}

errors::Error TimeoutError() {
  return errors::FromCode(std::make_error_code(std::errc::timed_out), "i/o timeout");
}

}  // namespace ferrox::sockopt
