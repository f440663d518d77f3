// Readiness waits bounded by a deadline, without a timer of their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

#include "internal/sockopt/socket.h"

namespace ferrox::sockopt {

struct BoundedWait {
  boost::system::error_code ec;  // the wait's own result; none when the socket is ready
  bool expired = false;          // the deadline passed first (ec is then operation_aborted)
};

// Waits until `sock` is ready for `what` or `deadline` passes, whichever comes first. Must be
// awaited on the socket's own io_context, run by one thread. All such waits of a context share
// one timer armed at the earliest deadline, so a wait costs a place in a queue and no timer
// operation: racing a timer per wait cost each connection two coroutines, a cancellation
// signal per branch and a timer arm and cancel, twice over (header and dial).
boost::asio::awaitable<BoundedWait> WaitUntil(TcpSocket& sock, TcpSocket::wait_type what,
                                              std::chrono::steady_clock::time_point deadline);

// Waits pending in the queue of `sock`'s context (for tests).
std::size_t PendingBoundedWaits(TcpSocket& sock);

}  // namespace ferrox::sockopt
