// The listening sockets: the data listeners in configuration order, and the admin listener.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/policy.h"
#include "internal/netip/netip.h"

namespace ferrox::gateway {

struct runtimeListener {
  // All that the accept loop, the handover and a connection read of the listener.
  listenerPolicy policy;
  // The listening socket, watched by every I/O thread's loop (the kernel wakes one of them
  // per connection): a connection is accepted by the thread that serves it and never handed
  // over. Closed by closeRuntimeListeners, once no loop watches it any more.
  mutable int fd = -1;
};

using runtimeListeners = std::vector<std::shared_ptr<const runtimeListener>>;

// A listening socket on `ap` with address reuse, the system's backlog and the options every
// accepted connection gets.
errors::Result<boost::asio::ip::tcp::acceptor> openListener(const boost::asio::any_io_executor& ex,
                                                            const netip::AddrPort& ap, bool v6only);

// Every listening socket of a gateway: the data listeners in configuration order, and the
// admin listener on the control executor.
struct listeningSockets {
  runtimeListeners data;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> admin;
};

// The one place listening sockets come from. Each listener takes the inherited socket bound
// to its address (unmapped), keeping its accept queue, or else binds a new one. Inherited
// sockets that no listener takes are closed when `fromHandover`, an error otherwise; one that
// is not a listening TCP socket is always an error. On failure nothing stays open (inherited
// sockets included): the ports are free again when this returns.
errors::Result<listeningSockets> openListeningSockets(const config::Config& cfg,
                                                      const boost::asio::any_io_executor& control,
                                                      std::vector<InheritedSocket> inherited,
                                                      bool fromHandover);

// Closes every data listener's socket; only once no loop watches it.
void closeRuntimeListeners(const runtimeListeners& ls);

}  // namespace ferrox::gateway
