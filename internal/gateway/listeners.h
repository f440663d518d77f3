// The data listeners: opened in configuration order, one acceptor per I/O thread each.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "internal/config/config.h"
#include "internal/errors/errors.h"
#include "internal/netip/netip.h"

namespace ferrox::gateway {

struct runtimeListener {
  config::ListenerConfig config;
  netip::AddrPort address;  // parsed and unmapped
  // What a "static" backend dials instead of the header's destination, unmapped.
  std::optional<netip::AddrPort> staticBackend;
  // One listening socket, with one acceptor per I/O thread, each on a duplicate of the
  // descriptor: a connection is accepted by the thread that serves it and never handed over.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
};

using runtimeListeners = std::vector<std::shared_ptr<const runtimeListener>>;

// A listening socket on `ap` with address reuse, the system's backlog and the options every
// accepted connection gets.
errors::Result<boost::asio::ip::tcp::acceptor> openListener(const boost::asio::any_io_executor& ex,
                                                            const netip::AddrPort& ap, bool v6only);

// Opens every data listener of `cfg` in order, with an acceptor on each executor. On failure
// nothing stays open: the ports are free again when this returns.
errors::Result<runtimeListeners> openDataListeners(
    const config::Config& cfg, const std::vector<boost::asio::any_io_executor>& executors);

// Closes every acceptor on its own executor, where its accept task runs.
void closeRuntimeListeners(const runtimeListeners& ls);

// Closes every acceptor at once; only before any accept task runs.
void closeRuntimeListenersNow(const runtimeListeners& ls);

}  // namespace ferrox::gateway
