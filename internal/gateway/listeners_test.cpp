// Listening sockets passed in (socket activation, a reload) against those bound here.
#include "internal/gateway/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace ferrox::gateway {
namespace {

// F_GETFD fails on a closed descriptor. The answer is about the number, so it holds only until
// another open reuses it.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

// A socket on 127.0.0.1 (or ::ffff:127.0.0.1) with a port the kernel picks; listening unless
// told otherwise.
int loopbackSocket(bool mapped, bool listen = true, int type = SOCK_STREAM) {
  int fd = -1;
  if (mapped) {
    fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    // The mapped address can be bound only with IPV6_V6ONLY off, whatever the system's default is.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  } else {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // The zeroed port stays 0, which makes the kernel choose a free one; portOf reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  if (listen) {
    EXPECT_EQ(::listen(fd, 16), 0);
  }
  return fd;
}

// Needs an open, bound socket, so tests call it before anything closes the descriptor.
int portOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// One IPv4 data listener and an admin address, both on loopback; passing ports from portOf makes
// them match sockets that are already bound.
config::Config configFor(int dataPort, int adminPort) {
  config::Config c;
  config::ListenerConfig l;
  l.Name = "web";
  l.Listen = "127.0.0.1:" + std::to_string(dataPort);
  l.Backend = "proxy-destination";
  l.AddressFamily = "tcp4";
  c.Listeners.push_back(l);
  c.AdminListen = "127.0.0.1:" + std::to_string(adminPort);
  return c;
}

// With fromHandover false, a passed socket that failed to match would turn the whole call into an
// error.
TEST(OpenListeningSockets, ListenersTakeThePassedSocketOfTheirAddress) {
  boost::asio::io_context io(1);
  const boost::asio::any_io_executor ex = io.get_executor();
  // Only the data socket varies; the mapped round checks that an IPv6 socket satisfies a "tcp4"
  // listener.
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "IPv4-mapped IPv6 socket" : "IPv4 socket");
    int data = loopbackSocket(mapped);
    int admin = loopbackSocket(false);
    auto got = openListeningSockets(configFor(portOf(data), portOf(admin)), ex,
                                    {{data, "web"}, {admin, "admin"}}, false);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->data.size(), 1u);
    // The same descriptor number shows that the passed socket itself was taken, not replaced by a
    // new bind.
    EXPECT_EQ(got->data[0]->fd, data);
    EXPECT_EQ(got->admin->native_handle(), admin);
    // Data descriptors have no owner that closes them on destruction, so the test has to do it.
    closeRuntimeListeners(got->data);
    got->admin->close();
    EXPECT_FALSE(isOpen(data));
  }
}

// Each case passes a matching data socket and one extra, and leaves the admin address to be bound
// afresh. That covers taking and binding in one call when the pool passes its checks.
TEST(OpenListeningSockets, SocketsNoListenerWants) {
  boost::asio::io_context io(1);
  const boost::asio::any_io_executor ex = io.get_executor();
  struct Case {
    const char* name;
    bool listening;
    int type;
    bool fromHandover;
    std::string error;  // after "inherited socket N bound to 127.0.0.1:P"; empty: accepted
  } cases[] = {
      {"unwanted, from a reload: closed", true, SOCK_STREAM, true, ""},
      {"unwanted, socket activation: refused", true, SOCK_STREAM, false, " matches no listener"},
      {"not listening", false, SOCK_STREAM, true, " is not a listening TCP socket"},
      {"datagram", false, SOCK_DGRAM, false, " is not a listening TCP socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int data = loopbackSocket(false);
    int admin = loopbackSocket(false);  // bound here, not passed: its port is free after close
    // Read while the socket is still open, as the port cannot be queried after the close.
    const int adminPort = portOf(admin);
    ::close(admin);
    // May receive the number that admin just gave up, which is harmless since admin is not used
    // again.
    int extra = loopbackSocket(false, c.listening, c.type);
    // Built before the call, which closes extra and with it the means to ask for its port.
    const std::string where = "inherited socket " + std::to_string(extra) +
                              " bound to 127.0.0.1:" + std::to_string(portOf(extra));
    auto got = openListeningSockets(configFor(portOf(data), adminPort), ex,
                                    {{data, "web"}, {extra, "x"}}, c.fromHandover);
    // Whatever the outcome, the passed socket that no listener wants is closed.
    EXPECT_FALSE(isOpen(extra));
    // The accepted case closes its sockets so that none carries over into the next round.
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      closeRuntimeListeners(got->data);
      got->admin->close();
    } else {
      ASSERT_FALSE(got.ok());
      // Compares the full text, so the descriptor number and the bound address in the message are
      // checked too.
      EXPECT_EQ(got.error().Message(), where + c.error);
      // Nothing stays open on failure, the passed sockets included.
      EXPECT_FALSE(isOpen(data));
    }
  }
}

}  // namespace
}  // namespace ferrox::gateway
