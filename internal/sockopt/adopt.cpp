#include "internal/sockopt/adopt.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/version.hpp>
#include <cerrno>

namespace ferrox::sockopt {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Checked against Boost 1.81: the state bits live in the reactive socket service's
// implementation, reached through the socket's protected io_object_impl member.
#if BOOST_VERSION / 100 == 1081
#define FERROX_ADOPT_SUPPORTED 1
#else
#define FERROX_ADOPT_SUPPORTED 0
#endif

namespace {

// Tells Asio that the socket's descriptor is not shared, and that it is non-blocking when
// `nonBlocking`; false where this Boost is not the version this was checked against. The
// state is protected; a pointer to the member, formed in a derived class, reaches it on any
// socket.
bool trustDescriptor(TcpSocket& sock, bool nonBlocking) {
#if FERROX_ADOPT_SUPPORTED
  namespace ops = asio::detail::socket_ops;
  struct access : TcpSocket {
    static ops::state_type& of(TcpSocket& s) {
      return (s.*(&access::impl_)).get_implementation().state_;
    }
  };
  ops::state_type& state = access::of(sock);
  state &= static_cast<ops::state_type>(~ops::possible_dup);
  if (nonBlocking) state |= ops::user_set_non_blocking | ops::internal_non_blocking;
  return true;
#else
  (void)sock, (void)nonBlocking;
  return false;
#endif
}

}  // namespace

bool Supported() {
  return FERROX_ADOPT_SUPPORTED != 0;
}

boost::system::error_code Adopt(TcpSocket& sock, const tcp& protocol, int fd) {
  boost::system::error_code ec;
  sock.assign(protocol, fd, ec);
  if (ec) return ec;
  if (!trustDescriptor(sock, true)) sock.non_blocking(true, ec);
  return ec;
}

boost::system::error_code AcceptInto(tcp::acceptor& listener, TcpSocket& sock,
                                     tcp::endpoint& peer) {
  int fd = -1;
  for (;;) {
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    fd = ::accept4(listener.native_handle(), peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      peer.resize(len);
      break;
    }
    if (errno != EINTR) {
      return boost::system::error_code(errno, boost::asio::error::get_system_category());
    }
  }
  boost::system::error_code ec = Adopt(sock, peer.protocol(), fd);
  if (ec) {
    if (sock.is_open()) {
      boost::system::error_code ignored;
      sock.close(ignored);
    } else {
      ::close(fd);
    }
  }
  return ec;
}

void MarkUnshared(TcpSocket& sock) {
  trustDescriptor(sock, false);
}

}  // namespace ferrox::sockopt
