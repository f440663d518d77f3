/*
 * Checks the socket helpers against the real kernel: options set on a loopback listener are read
 * back from a connection it accepted, and the two error helpers are compared by system code.
 */
#include "internal/sockopt/sockopt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

namespace ferrox::sockopt {
namespace {

int getInt(int fd, int level, int option) {
  // Stays -1 when getsockopt fails, a value no expectation here accepts.
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, option, &v, &len);
  return v;
}

// The accepted connections carry the options set on their listening socket: the saving rests
// on the kernel copying them at accept.
TEST(TuneAccepted, AcceptedSocketsInheritTheOptions) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  // Runs before the client connects, because a connection only takes over what the listener holds
  // when it is created.
  TuneAccepted(lfd);
  // The bind asked for port 0, so the address is read back to learn the port the kernel chose.
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes this blocking connect from the listen backlog, so one thread can connect
  // first and accept afterwards.
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int afd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(afd, 0);
  EXPECT_EQ(getInt(afd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(getInt(afd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(getInt(afd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(getInt(afd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(getInt(afd, IPPROTO_TCP, TCP_KEEPCNT), 9);
  ::close(afd);
  ::close(cfd);
  ::close(lfd);
}

TEST(SetInt, ReportsTheSystemError) {
  // Descriptor -1 is never open, so the call fails with EBADF whatever the option.
  errors::Error err = SetInt(-1, SOL_SOCKET, SO_KEEPALIVE, 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::SystemCode(err), std::error_code(EBADF, std::generic_category()));
}

TEST(TimeoutError, SaysIoTimeout) {
  errors::Error err = TimeoutError();
  EXPECT_EQ(err.Message(), "i/o timeout");
  EXPECT_EQ(errors::SystemCode(err), std::make_error_code(std::errc::timed_out));
}

}  // namespace
}  // namespace ferrox::sockopt
