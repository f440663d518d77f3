// The client socket as the header reader's source, under one absolute deadline for all of
// the header's reads (Asio sockets have no read deadline of their own).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>

#include "internal/errors/errors.h"
#include "internal/gateway/sync.h"
#include "internal/sockopt/deadline.h"
#include "internal/sockopt/sockopt.h"

namespace ferrox::gateway {

// Every wait runs on the socket's executor, like every step of the connection.
class headerSource {
 public:
  headerSource(sockopt::TcpSocket& sock, std::chrono::steady_clock::time_point deadline)
      : sock_(sock), deadline_(deadline) {}

  // A proxy sends its header at once, so it is usually here already and is taken without
  // waiting or suspending. Nothing to read yet: nullopt.
  std::optional<std::pair<errors::Error, std::size_t>> TryRead(boost::asio::mutable_buffer buf) {
    if (std::chrono::steady_clock::now() >= deadline_) return std::pair{sockopt::TimeoutError(), 0};
    // The accept loop made the socket non-blocking. A closed socket fails the read at once.
    boost::system::error_code ec;
    std::size_t n = sock_.read_some(buf, ec);
    if (ec == boost::asio::error::would_block) return std::nullopt;
    return result(ec, n);
  }

  // Waits, holding no buffer, until the socket can be read or the deadline passes.
  boost::asio::awaitable<errors::Error> WaitReadable() {
    if (std::chrono::steady_clock::now() >= deadline_) co_return sockopt::TimeoutError();
    auto wait = sockopt::WaitUntil(sock_, sockopt::TcpSocket::wait_read, deadline_);
    sockopt::BoundedWait r = co_await std::move(wait);
    if (r.expired) co_return sockopt::TimeoutError();
    if (r.ec) co_return errors::FromCode(r.ec);
    co_return errors::Error();
  }

 private:
  static std::pair<errors::Error, std::size_t> result(const boost::system::error_code& ec,
                                                      std::size_t n) {
    if (ec == boost::asio::error::eof) return {errors::ErrEOF(), n};
    if (ec) return {errors::FromCode(ec), n};
    return {errors::Error(), n};
  }

  sockopt::TcpSocket& sock_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace ferrox::gateway
