// Small synchronisation pieces of the gateway's tasks: a wait group and an atomically
// replaced shared pointer.
#pragma once

#include <atomic>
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

// Counts running tasks; Wait ends once the count is zero. Add and Done are one atomic
// operation each (every connection takes both, on every I/O thread); the lock is taken only
// by Wait and by the Done that brings the count to zero while someone waits. As with any wait
// group, an Add that may raise the count from zero must happen before the Wait it should hold.
class waitGroup {
 public:
  void Add();
  void Done();
  boost::asio::awaitable<void> Wait();

 private:
  // The count times two, and in the lowest bit whether waiters_ may hold a channel.
  static constexpr int64_t kOne = 2;
  static constexpr int64_t kWaiting = 1;
  std::atomic<int64_t> state_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<signalChannel>> waiters_;
};

// An atomically replaced shared pointer. libstdc++ 12's std::atomic<std::shared_ptr> drops
// its internal lock bit with relaxed ordering after a load, so the reader's copy of the
// pointer is not ordered before the next store (ThreadSanitizer reports it, and a weakly
// ordered CPU could pair the new pointer with the old count). The same lock, made explicit,
// is held only for copying one pointer and never across a suspension. Readers that load
// often keep a copy of their own (`cached`) and take the lock only after an exchange.
template <typename T>
class atomicShared {
 public:
  // One thread's copy of the pointer and the generation it was copied at; used by that
  // thread alone.
  struct cached {
    uint64_t generation = 0;  // never a published one: the first load copies
    std::shared_ptr<T> p;
  };

  explicit atomicShared(std::shared_ptr<T> p) : p_(std::move(p)) {}
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  // A copy for a reader to keep: its first load then takes no lock.
  cached snapshot() const {
    std::lock_guard lock(mu_);
    return {generation_.load(std::memory_order_relaxed), p_};
  }
  // The current pointer through the caller's copy, refreshed (under the lock) only when an
  // exchange happened since. Once exchange has returned, every later load sees its pointer.
  const std::shared_ptr<T>& load(cached& c) const {
    if (generation_.load(std::memory_order_acquire) != c.generation) {
      std::lock_guard lock(mu_);
      c.p = p_;
      c.generation = generation_.load(std::memory_order_relaxed);
    }
    return c.p;
  }
  // Publishes `next` and gives back the pointer it replaced.
  std::shared_ptr<T> exchange(std::shared_ptr<T> next) {
    std::lock_guard lock(mu_);
    p_.swap(next);
    generation_.fetch_add(1, std::memory_order_release);
    return next;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
  // Bumped with each exchange, under mu_; starts above any cached generation.
  std::atomic<uint64_t> generation_{1};
};

}  // namespace ferrox::gateway
