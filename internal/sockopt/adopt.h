// Handing sockets that nothing else refers to to Asio without its precautions for shared
// descriptors. Asio treats every assigned or accepted descriptor as possibly duplicated: it
// takes it out of epoll explicitly on close, and it switches an assigned one to non-blocking
// with an ioctl on first use. For a descriptor owned by one socket alone neither is needed,
// and on the connection path each is a system call per socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "internal/sockopt/socket.h"

namespace ferrox::sockopt {

// Whether this Boost keeps a socket's state where this package reaches for it. Elsewhere the
// functions below fall back to Asio's ordinary behaviour, which costs only the system calls.
bool Supported();

// Wraps `fd` in `sock` (which must be closed). `fd` must be a non-blocking TCP socket that
// nothing else refers to: no duplicate, no other owner.
boost::system::error_code Adopt(TcpSocket& sock, const boost::asio::ip::tcp& protocol, int fd);

// Takes one connection waiting on `listener`, which must be non-blocking, with accept4: the
// new descriptor is non-blocking and close-on-exec from the start and is adopted into `sock`
// (which must be closed), so it costs no ioctl later. would_block when none is waiting.
boost::system::error_code AcceptInto(boost::asio::ip::tcp::acceptor& listener, TcpSocket& sock,
                                     boost::asio::ip::tcp::endpoint& peer);

// The same for a socket Asio accepted, whose descriptor nothing else refers to either: it
// leaves epoll with its close. Switching it to non-blocking is still up to the caller (an
// accepted descriptor starts out blocking).
void MarkUnshared(TcpSocket& sock);

}  // namespace ferrox::sockopt
