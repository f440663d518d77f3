// Backend dialers: open the TCP connection to a destination, from the host's own address
// (mode "relay") or from the client's IPv4 address with a firewall mark ("transparent").
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/loop/socket.h"
#include "internal/loop/task.h"
#include "internal/netip/netip.h"

namespace ferrox::backend {

// Shared read-only by every connection task.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects to `destination` on behalf of the client at `source` (a transparent dial binds
  // its address; a relay dial leaves it unused). The socket is opened into `out` on this
  // thread's loop (the connection's). Bounded by the dialer's timeout, and ended at once by a
  // close of `out` meanwhile (the forced close of shutdown). `out` comes closed, and is left
  // closed on failure. Both addresses and `out` must stay alive until the call completes.
  virtual loop::Task<errors::Error> Dial(const netip::AddrPort& source,
                                         const netip::AddrPort& destination, loop::Socket& out) = 0;
  // Connects to `dst` from the host's own address, in every mode; bounded as Dial.
  virtual loop::Task<errors::Error> DialOriginal(const netip::AddrPort& dst, loop::Socket& out) = 0;
  // Tells at start-up whether this process may open the dialer's sockets.
  virtual errors::Error Preflight() const = 0;
};

class RelayDialer final : public Dialer {
 public:
  explicit RelayDialer(std::chrono::nanoseconds timeout) : timeout_(timeout) {}
  loop::Task<errors::Error> Dial(const netip::AddrPort& source, const netip::AddrPort& destination,
                                 loop::Socket& out) override;
  loop::Task<errors::Error> DialOriginal(const netip::AddrPort& dst, loop::Socket& out) override;
  errors::Error Preflight() const override { return {}; }

 private:
  std::chrono::nanoseconds timeout_;
};

// Linux only: IP_TRANSPARENT and SO_MARK.
class TransparentDialer final : public Dialer {
 public:
  TransparentDialer(std::chrono::nanoseconds timeout, int64_t socketMark)
      : timeout_(timeout), socketMark_(socketMark) {}
  loop::Task<errors::Error> Dial(const netip::AddrPort& source, const netip::AddrPort& destination,
                                 loop::Socket& out) override;
  loop::Task<errors::Error> DialOriginal(const netip::AddrPort& dst, loop::Socket& out) override;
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
