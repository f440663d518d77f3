// Handing a fresh descriptor to an Asio socket without Asio's precautions for shared ones.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace ferrox::backend {

// Wraps `fd` in `sock` (which must be closed). `fd` must be a non-blocking TCP socket that
// nothing else refers to: no duplicate, no other owner. Asio treats an assigned descriptor as
// possibly shared and blocking, so it would switch it to non-blocking with an ioctl on first
// use and take it out of epoll explicitly on close; neither is needed here, and on the
// connection path each is a system call per socket. With another Boost version than the one
// this was checked against, the socket is simply switched as usual.
boost::system::error_code Adopt(boost::asio::ip::tcp::socket& sock,
                                const boost::asio::ip::tcp& protocol, int fd);

// The same for a socket Asio accepted, whose descriptor nothing else refers to either: it
// leaves epoll with its close. Switching it to non-blocking is still up to the caller (an
// accepted descriptor starts out blocking).
void MarkUnshared(boost::asio::ip::tcp::socket& sock);

}  // namespace ferrox::backend
