// Copies bytes both ways between a client and its backend, half-closing each side as its
// direction ends.
#pragma once

#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/errors/errors.h"

namespace ferrox::relay {

struct Result {
  int64_t BytesUp = 0;    // written to the backend, leftover bytes included
  int64_t BytesDown = 0;  // written to the client
  errors::Error UpErr;    // none when the client simply finished sending
  errors::Error DownErr;  // none when the backend simply finished sending
};

// Writes `leftover` to the backend first, then copies both ways until both directions have
// ended. Must be co_awaited on the strand that owns both sockets; both copy halves run on it.
// `leftover` must stay valid until the returned awaitable completes. Never closes either
// socket (closing them from the strand ends the relay promptly) but leaves them in
// non-blocking mode. Between TCP sockets the bytes move inside the kernel through pooled pipes
// (splice), with a buffered copy as the fallback.
boost::asio::awaitable<Result> Bidirectional(boost::asio::ip::tcp::socket& client,
                                             boost::asio::ip::tcp::socket& backend,
                                             std::span<const uint8_t> leftover);

}  // namespace ferrox::relay
