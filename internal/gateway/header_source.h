// The client socket as the header reader's source, under one absolute deadline for all of
// the header's reads.
#pragma once

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "internal/errors/errors.h"
#include "internal/loop/socket.h"
#include "internal/loop/task.h"
#include "internal/sockopt/sockopt.h"

namespace ferrox::gateway {

// Every wait runs on the socket's loop, like every step of the connection.
class headerSource {
 public:
  headerSource(loop::Socket& sock, std::chrono::steady_clock::time_point deadline)
      : sock_(sock), deadline_(deadline) {}

  // Nothing to read yet: nullopt. Before the socket's first report nothing is tried: the
  // report comes at once, readable when the header is there, and a read before it would
  // mostly find nothing yet.
  std::optional<std::pair<errors::Error, std::size_t>> TryRead(boost::asio::mutable_buffer buf) {
    if (std::chrono::steady_clock::now() >= deadline_) return std::pair{sockopt::TimeoutError(), 0};
    // A closed socket fails the read at once.
    if (!sock_.IsOpen()) return std::pair{errors::ErrClosed(), 0};
    if (!sock_.Readable()) return std::nullopt;
    const ssize_t n = ::recv(sock_.Fd(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        sock_.NotReadable();
        return std::nullopt;
      }
      return std::pair{errors::FromErrno(errno), 0};
    }
    if (n == 0) return std::pair{errors::ErrEOF(), 0};
    sock_.AfterRead(static_cast<std::size_t>(n), buf.size());
    return std::pair{errors::Error(), static_cast<std::size_t>(n)};
  }

  // Waits, holding no buffer, until the socket can be read or the deadline passes.
  loop::Task<errors::Error> WaitReadable() {
    if (std::chrono::steady_clock::now() >= deadline_) co_return sockopt::TimeoutError();
    const loop::Wait w = co_await sock_.ReadableBy(deadline_);
    switch (w) {
      case loop::Wait::ready:
        co_return errors::Error();
      case loop::Wait::expired:
        co_return sockopt::TimeoutError();
      case loop::Wait::closed:
        break;
    }
    co_return errors::ErrClosed();
  }

 private:
  loop::Socket& sock_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace ferrox::gateway
