#include "internal/gateway/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>
#include <vector>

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
      loops(std::move(opts.Loops)),
      control(std::move(opts.Control)),
      splice(opts.Splice),
      trusted(std::move(tr)),
      handover(control),
      slots_(loops.size()) {
  for (threadSlot& s : slots_) s.trusted = trusted.snapshot();
}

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

bool gatewayState::track(std::size_t thread, connection& c) {
  threadSlot& s = slots_[thread];
  if (s.forceClosed) return false;
  s.active.push_front(c);
  return true;
}

void gatewayState::untrack(std::size_t thread, connection& c) {
  threadSlot& s = slots_[thread];
  if (c.is_linked()) s.active.erase(s.active.iterator_to(c));
}

bool gatewayState::forceClosed(std::size_t thread) const {
  return slots_[thread].forceClosed;
}

const acl::PrefixSet& gatewayState::trustedOn(std::size_t thread) {
  return *trusted.load(slots_[thread].trusted);
}

void gatewayState::forceCloseActive() {
  // A socket belongs to its loop's thread, and so does each list: one task per thread marks it
  // and closes what is listed there. What that thread lists or dials afterwards sees the mark.
  // Every loop runs until the wait for the connections has ended, so every task runs and the
  // wait ends.
  for (std::size_t i = 0; i < loops.size(); ++i) {
    loops[i]->Post([self = shared_from_this(), i] {
      threadSlot& s = self->slots_[i];
      s.forceClosed = true;
      // A listed connection has not been cleaned up yet, so its owner still holds it. The
      // list is copied first, so that no close can change it while it is walked; the copies
      // keep each connection alive through its close.
      std::vector<std::shared_ptr<connection>> listed;
      for (connection& c : s.active) listed.push_back(c.shared_from_this());
      for (const auto& c : listed) c->ForceClose();
    });
  }
}

}  // namespace ferrox::gateway
