// Package-private pieces shared by both dialers.
#pragma once

#include <chrono>

#include "internal/errors/errors.h"
#include "internal/loop/socket.h"
#include "internal/loop/task.h"
#include "internal/netip/netip.h"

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

// Connects the descriptor (non-blocking, not shared) to `dst` and opens it into `out` on this
// thread's loop, raced against the timeout; a close of `out` ends the wait. The descriptor is
// owned by `out` or closed; on failure `out` is closed. Errors come back as dial errors.
loop::Task<errors::Error> connectWithin(int fd, const netip::AddrPort& dst,
                                        std::chrono::nanoseconds timeout, loop::Socket& out);

// A plain connection from the host's own address, as both dialers make for DialOriginal.
loop::Task<errors::Error> dialPlain(const netip::AddrPort& dst, std::chrono::nanoseconds timeout,
                                    loop::Socket& out);

}  // namespace ferrox::backend::detail
