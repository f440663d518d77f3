// Backend dialers: open the TCP connection to a destination, from the host's own address
// (mode "relay") or from the client's IPv4 address with a firewall mark ("transparent").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/netip/netip.h"
#include "internal/sockopt/socket.h"

namespace ferrox::backend {

using tcp = boost::asio::ip::tcp;

// Shared read-only by every connection task. The returned socket belongs to the caller.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connect to `destination` on behalf of the client at `source` (a transparent dial binds
  // its address; a relay dial leaves it unused); the socket is created on the calling
  // coroutine's executor (the connection's thread). Bounded by the dialer's timeout, by
  // cancellation of the calling coroutine, and by a signal on `cancel` (emitted on that
  // executor), which closes the socket being connected. Both addresses must stay alive until
  // the call completes.
  virtual boost::asio::awaitable<errors::Result<sockopt::TcpSocket>> Dial(
      const netip::AddrPort& source, const netip::AddrPort& destination,
      boost::asio::cancellation_slot cancel = {}) = 0;
  // Connect to `dst` from the host's own address, in every mode; bounded as Dial.
  virtual boost::asio::awaitable<errors::Result<sockopt::TcpSocket>> DialOriginal(
      const netip::AddrPort& dst, boost::asio::cancellation_slot cancel = {}) = 0;
  // Tells at start-up whether this process may open the dialer's sockets.
  virtual errors::Error Preflight() const = 0;
};

class RelayDialer final : public Dialer {
 public:
  explicit RelayDialer(std::chrono::nanoseconds timeout) : timeout_(timeout) {}
  boost::asio::awaitable<errors::Result<sockopt::TcpSocket>> Dial(
      const netip::AddrPort& source, const netip::AddrPort& destination,
      boost::asio::cancellation_slot cancel = {}) override;
  boost::asio::awaitable<errors::Result<sockopt::TcpSocket>> DialOriginal(
      const netip::AddrPort& dst, boost::asio::cancellation_slot cancel = {}) override;
  errors::Error Preflight() const override { return {}; }

 private:
  std::chrono::nanoseconds timeout_;
};

// Linux only: IP_TRANSPARENT and SO_MARK.
class TransparentDialer final : public Dialer {
 public:
  TransparentDialer(std::chrono::nanoseconds timeout, int64_t socketMark)
      : timeout_(timeout), socketMark_(socketMark) {}
  boost::asio::awaitable<errors::Result<sockopt::TcpSocket>> Dial(
      const netip::AddrPort& source, const netip::AddrPort& destination,
      boost::asio::cancellation_slot cancel = {}) override;
  boost::asio::awaitable<errors::Result<sockopt::TcpSocket>> DialOriginal(
      const netip::AddrPort& dst, boost::asio::cancellation_slot cancel = {}) override;
  errors::Error Preflight() const override;

 private:
  std::chrono::nanoseconds timeout_;
  int64_t socketMark_;
};

// "relay" or "transparent"; any other mode fails with "unsupported backend mode %q". A
// timeout of zero or less sets no time limit.
errors::Result<std::shared_ptr<Dialer>> New(std::string_view mode, std::chrono::nanoseconds timeout,
                                            int64_t socketMark);

}  // namespace ferrox::backend
