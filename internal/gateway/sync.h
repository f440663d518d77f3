// Small synchronisation pieces of the gateway's tasks: a wait group and an atomically
// replaced shared pointer.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ferrox::gateway {

// Completion without exceptions: errors come back in a tuple.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A channel that never carries a message: closing it wakes every waiter, present and future.
using signalChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Counts running tasks; Wait ends once the count is zero.
class waitGroup {
 public:
  void Add();
  void Done();
  boost::asio::awaitable<void> Wait();

 private:
  std::mutex mu_;
  int64_t count_ = 0;
  std::vector<std::shared_ptr<signalChannel>> waiters_;
};

// An atomically replaced shared pointer. libstdc++ 12's std::atomic<std::shared_ptr> drops
// its internal lock bit with relaxed ordering after a load, so the reader's copy of the
// pointer is not ordered before the next store (ThreadSanitizer reports it, and a weakly
// ordered CPU could pair the new pointer with the old count). The same lock, made explicit,
// is held only for copying one pointer and never across a suspension.
template <typename T>
class atomicShared {
 public:
  explicit atomicShared(std::shared_ptr<T> p) : p_(std::move(p)) {}
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  // Publishes `next` and gives back the pointer it replaced.
  std::shared_ptr<T> exchange(std::shared_ptr<T> next) {
    std::lock_guard lock(mu_);
    p_.swap(next);
    return next;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace ferrox::gateway
