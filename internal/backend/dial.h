// Package-private pieces shared by both dialers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "internal/errors/errors.h"
#include "internal/netip/netip.h"
#include "internal/sockopt/socket.h"

namespace ferrox::backend::detail {

// Owns a raw descriptor until it is handed to a socket.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// "dial tcp <destination>: <cause>".
errors::Error dialError(const netip::AddrPort& dst, const errors::Error& cause);

// A non-blocking, close-on-exec TCP socket of the destination's family with keep-alive and
// no-delay on.
errors::Result<int> openSocket(const netip::AddrPort& dst);

// Connects the descriptor (non-blocking, not shared) to `dst` on the calling coroutine's
// executor, raced against the timeout; a signal on `cancel` closes the socket, which ends
// the wait. The descriptor is owned by the returned socket or closed. Errors come back as
// dial errors.
boost::asio::awaitable<errors::Result<sockopt::TcpSocket>> connectWithin(
    int fd, netip::AddrPort dst, std::chrono::nanoseconds timeout,
    boost::asio::cancellation_slot cancel);

// A plain connection from the host's own address, as both dialers make for DialOriginal.
boost::asio::awaitable<errors::Result<sockopt::TcpSocket>> dialPlain(
    netip::AddrPort dst, std::chrono::nanoseconds timeout, boost::asio::cancellation_slot cancel);

}  // namespace ferrox::backend::detail
