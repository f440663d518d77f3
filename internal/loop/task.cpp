/*
 * Recycles coroutine frames through thread-local free lists, one per 256-byte size class, and
 * starts tasks that nobody awaits. A freed frame joins the list of the thread that frees it.
 */
#include "internal/loop/task.h"

#include <array>
#include <cstdlib>
#include <new>

namespace ferrox::loop {

namespace detail {

namespace {

constexpr std::size_t kClass = 256;
constexpr std::size_t kClasses = 16;  // frames up to 4 KiB are kept
constexpr std::size_t kKeepPerClass = 256;

struct spare {
  spare* next;
};

struct frameCache {
  std::array<spare*, kClasses> heads{};
  std::array<std::size_t, kClasses> counts{};
  ~frameCache() {
    for (spare* f : heads) {
      while (f != nullptr) {
        spare* next = f->next;
        ::operator delete(f);
        f = next;
      }
    }
  }
};

thread_local frameCache cache;

// Rounds up: 1 to 256 bytes give class 0, 257 gives 1 and 4096 gives 15. 4097 gives 16, past the
// lists, so such a frame goes straight to the heap.
std::size_t classOf(std::size_t n) {
  return (n + kClass - 1) / kClass - 1;
}

}  // namespace

void* allocateFrame(std::size_t n) {
  const std::size_t c = classOf(n);
  if (c < kClasses && cache.heads[c] != nullptr) {
    spare* f = cache.heads[c];
    cache.heads[c] = f->next;
    --cache.counts[c];
    return f;
  }
  // The full class size is allocated, not n, because a later and larger frame of the same class
  // may reuse the block.
  return ::operator new(c < kClasses ? (c + 1) * kClass : n);
}

void freeFrame(void* p, std::size_t n) {
  const std::size_t c = classOf(n);
  if (c < kClasses && cache.counts[c] < kKeepPerClass) {
    auto* f = static_cast<spare*>(p);
    f->next = cache.heads[c];
    cache.heads[c] = f;
    ++cache.counts[c];
    return;
  }
  ::operator delete(p);
}

}  // namespace detail

namespace {

// Owns a spawned task's frame: it runs the task to its end and then frees both.
detail::detached runDetached(Task<void> t) {
  co_await std::move(t);
}

}  // namespace

void Spawn(Task<void> t) {
  runDetached(std::move(t));
}

}  // namespace ferrox::loop
