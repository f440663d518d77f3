// What every task of one gateway shares: the configuration and the parts built from it, the
// admission slots, the wait groups, and what each I/O thread keeps for itself: its open
// connections and its copy of the trusted list.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/acl/acl.h"
#include "internal/backend/backend.h"
#include "internal/config/config.h"
#include "internal/gateway/connection.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/self.h"
#include "internal/gateway/sync.h"
#include "internal/logging/logging.h"
#include "internal/observability/metrics.h"

namespace ferrox::gateway {

struct gatewayState : std::enable_shared_from_this<gatewayState> {
  gatewayState(std::shared_ptr<const config::Config> cfg, std::shared_ptr<logging::Logger> log,
               std::shared_ptr<backend::Dialer> d, acl::AddressSet dest,
               std::shared_ptr<const acl::PrefixSet> tr, selfAddresses own, Options opts);

  // Read-only after New.
  const std::shared_ptr<const config::Config> config;
  const std::shared_ptr<logging::Logger> logger;
  const std::shared_ptr<backend::Dialer> dialer;
  const acl::AddressSet destinations;
  // The gateway's own sockets and, where needed, the host's addresses.
  const selfAddresses self;
  const bool transparent;  // mode "transparent"
  const std::shared_ptr<observability::Metrics> metrics;
  // The I/O threads' loops; a connection's `thread` is its loop's index here.
  const std::vector<loop::Loop*> loops;
  const boost::asio::any_io_executor control;
  const bool splice;

  // Replaced whole by a reload; connections read it through trustedOn.
  atomicShared<const acl::PrefixSet> trusted;
  std::atomic<bool> ready{false};
  std::atomic<bool> stopping{false};
  waitGroup acceptWG;
  waitGroup connWG;
  std::function<void(Lifecycle)> stateCallback;  // set before Run

  // Sockets passed in for the listeners (see SetInherited); taken by Run.
  std::vector<InheritedSocket> inherited;
  bool inheritedFromHandover = false;
  // Cancelled by HandOver: Run then drains instead of shutting down.
  RunContext handover;
  std::atomic<int> successorPid{0};
  std::atomic<bool> handedOver{false};

  // The listening descriptors while serving, for ListeningSockets.
  void setListening(std::vector<ListeningSocket> fds);
  std::vector<ListeningSocket> listeningDuplicates() const;

  // Takes an admission slot when one is free (never more than max_connections).
  bool tryAdmit();
  void releaseSlot();

  // The calls below that take `thread` (the index of a loop) are made on that loop's thread
  // alone, so they need no lock: every connection runs on the thread that accepted it.

  // Lists a connection for the forced close of shutdown; false once that has run on the
  // thread, when the caller must close its socket itself at once.
  bool track(std::size_t thread, connection& c);
  void untrack(std::size_t thread, connection& c);
  // True once the forced close has run on the thread: a socket opened there afterwards must
  // be closed at once.
  bool forceClosed(std::size_t thread) const;
  // The trusted list, as of the last reload that returned (trusted.exchange).
  const acl::PrefixSet& trustedOn(std::size_t thread);
  // Closes every listed connection, each on its own thread; later ones are refused by track.
  void forceCloseActive();

 private:
  // One I/O thread's own: touched only on that thread. Kept a cache line apart from the
  // others, so that threads do not contend for one.
  struct alignas(64) threadSlot {
    // Linked through the connections themselves: no allocation per connection.
    boost::intrusive::list<connection, boost::intrusive::constant_time_size<false>> active;
    bool forceClosed = false;
    atomicShared<const acl::PrefixSet>::cached trusted;
  };

  std::atomic<int64_t> admitted_{0};
  // One per loop, in the order of `loops`.
  std::vector<threadSlot> slots_;
  mutable std::mutex listeningMu_;
  std::vector<ListeningSocket> listening_;
};

}  // namespace ferrox::gateway
