// A few spare items kept per thread, taken and given back without a lock.
#pragma once

#include <array>
#include <cstddef>

namespace ferrox::pool {

// `Kind` names the cache (each kind has caches of its own) and says what it keeps:
//   struct Kind {
//     using Item = ...;                          // trivially copyable
//     static constexpr std::size_t kPerThread = ...;
//     static void Release(Item);                 // lets go of an item the cache cannot keep
//   };
// An item taken on one thread may be given back on another; each thread keeps at most
// kPerThread and releases the rest, and releases what it keeps when it exits.
template <typename Kind>
class ThreadCache {
 public:
  using Item = typename Kind::Item;

  // One of this thread's spare items, if it has one.
  static bool Take(Item& out) {
    if (gone_ || slots_.count == 0) return false;
    out = slots_.items[--slots_.count];
    return true;
  }

  // Keeps `item` for reuse, or releases it when this thread keeps enough or is exiting.
  static void Give(Item item) {
    if (!gone_ && slots_.count < Kind::kPerThread) {
      slots_.items[slots_.count++] = item;
    } else {
      Kind::Release(item);
    }
  }

 private:
  struct slots {
    std::array<Item, Kind::kPerThread> items{};
    std::size_t count = 0;
    ~slots() {
      for (std::size_t i = 0; i < count; ++i) Kind::Release(items[i]);
      count = 0;
      gone_ = true;
    }
  };

  // Set once this thread's slots are destroyed, so that an item given back later during thread
  // exit is released instead of touching them. Trivially destructible, so it stays readable
  // until the thread is gone.
  static inline thread_local bool gone_ = false;
  static inline thread_local slots slots_;
};

}  // namespace ferrox::pool
