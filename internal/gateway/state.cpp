#include "internal/gateway/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <utility>

namespace ferrox::gateway {

gatewayState::gatewayState(std::shared_ptr<const config::Config> cfg,
                           std::shared_ptr<logging::Logger> log, std::shared_ptr<backend::Dialer> d,
                           acl::AddressSet dest, std::shared_ptr<const acl::PrefixSet> tr,
                           selfAddresses own, Options opts)
    : config(std::move(cfg)),
      logger(std::move(log)),
      dialer(std::move(d)),
      destinations(std::move(dest)),
      self(std::move(own)),
      transparent(config->Mode == "transparent"),
      metrics(observability::NewMetrics()),
      executors(std::move(opts.Executors)),
      splice(opts.Splice),
      trusted(std::move(tr)),
      handover(executors.front()) {}

void gatewayState::setListening(std::vector<ListeningSocket> fds) {
  std::lock_guard lock(listeningMu_);
  listening_ = std::move(fds);
}

std::vector<ListeningSocket> gatewayState::listeningDuplicates() const {
  std::lock_guard lock(listeningMu_);
  std::vector<ListeningSocket> out;
  for (const ListeningSocket& s : listening_) {
    int fd = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
      for (const ListeningSocket& d : out) ::close(d.fd);
      return {};
    }
    out.push_back({fd, s.name});
  }
  return out;
}

bool gatewayState::tryAdmit() {
  const int64_t limit = config->MaxConnections;
  int64_t cur = admitted_.load(std::memory_order_relaxed);
  while (cur < limit) {
    if (admitted_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void gatewayState::releaseSlot() {
  admitted_.fetch_sub(1, std::memory_order_acq_rel);
}

bool gatewayState::track(connection& c) {
  std::lock_guard lock(activeMu_);
  if (forceClosed_) return false;
  active_.push_front(c);
  return true;
}

void gatewayState::untrack(connection& c) {
  std::lock_guard lock(activeMu_);
  if (c.is_linked()) active_.erase(active_.iterator_to(c));
}

bool gatewayState::forceClosed() {
  std::lock_guard lock(activeMu_);
  return forceClosed_;
}

void gatewayState::forceCloseActive() {
  std::lock_guard lock(activeMu_);
  forceClosed_ = true;
  // Asio sockets are not safe to close from another thread: each close runs on the
  // connection's own thread, where it makes the pending reads and writes fail. A listed
  // connection has not been cleaned up yet, so its owner still holds it.
  for (connection& c : active_) {
    boost::asio::post(c.Executor(), [owner = c.shared_from_this()] { owner->ForceClose(); });
  }
}

}  // namespace ferrox::gateway
