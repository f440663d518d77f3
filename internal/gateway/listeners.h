// The data listeners: opened in configuration order, one acceptor per I/O thread each.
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
  // One listening socket, with one acceptor per I/O thread, each on a duplicate of the
  // descriptor: a connection is accepted by the thread that serves it and never handed over.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
};

using runtimeListeners = std::vector<std::shared_ptr<const runtimeListener>>;

// A listening socket on `ap` with address reuse, the system's backlog and the options every
// accepted connection gets.
errors::Result<boost::asio::ip::tcp::acceptor> openListener(const boost::asio::any_io_executor& ex,
                                                            const netip::AddrPort& ap, bool v6only);

// Every listening socket of a gateway: the data listeners in configuration order, each with an
// acceptor on every executor, and the admin listener on the first executor.
struct listeningSockets {
  runtimeListeners data;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> admin;
};

// The one place listening sockets come from. Each listener takes the inherited socket bound
// to its address (unmapped), keeping its accept queue, or else binds a new one. Inherited
// sockets that no listener takes are closed when `fromHandover`, an error otherwise; one that
// is not a listening TCP socket is always an error. On failure nothing stays open (inherited
// sockets included): the ports are free again when this returns.
errors::Result<listeningSockets> openListeningSockets(
    const config::Config& cfg, const std::vector<boost::asio::any_io_executor>& executors,
    std::vector<InheritedSocket> inherited, bool fromHandover);

// Closes every acceptor on its own executor, where its accept task runs.
void closeRuntimeListeners(const runtimeListeners& ls);

// Closes every acceptor at once; only before any accept task runs.
void closeRuntimeListenersNow(const runtimeListeners& ls);

}  // namespace ferrox::gateway
