// Counts heap allocations made by this thread while armed, to check the steady-state paths.
// Replaces the global operator new and delete: include it in exactly one file of a test
// binary.
#pragma once

#include <cstdlib>
#include <new>

namespace ferrox::testsupport::detail {
inline thread_local bool countAllocs = false;
inline thread_local int allocCount = 0;
}  // namespace ferrox::testsupport::detail

void* operator new(std::size_t n) {
  if (ferrox::testsupport::detail::countAllocs) ++ferrox::testsupport::detail::allocCount;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace ferrox::testsupport {

// Number of allocations `f` makes on this thread.
template <typename F>
int allocationsIn(F&& f) {
  detail::allocCount = 0;
  detail::countAllocs = true;
  f();
  detail::countAllocs = false;
  return detail::allocCount;
}

}  // namespace ferrox::testsupport
