// A coroutine of the data path: starts when awaited (or Spawned), runs on the loop thread it
// was started on, and hands its result to the coroutine awaiting it without a trip through
// any queue. Frames come from a per-thread free list, so a connection's coroutines do not
// reach malloc in the steady state.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

namespace ferrox::loop {

namespace detail {

// Frames of up to a few KiB, in size classes of 256 bytes, kept per thread.
void* allocateFrame(std::size_t n);
void freeFrame(void* p, std::size_t n);

struct framed {
  static void* operator new(std::size_t n) { return allocateFrame(n); }
  static void operator delete(void* p, std::size_t n) { freeFrame(p, n); }
};

struct finalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <typename P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
    auto next = h.promise().continuation;
    return next ? next : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

struct promiseBase : framed {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  finalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() { error = std::current_exception(); }
  void rethrow() const {
    if (error) std::rethrow_exception(error);
  }
};

// Where a task's result waits for the coroutine awaiting it.
template <typename T>
struct resultOf : promiseBase {
  std::optional<T> value;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    rethrow();
    return std::move(*value);
  }
};

template <>
struct resultOf<void> : promiseBase {
  void return_void() {}
  void take() const { rethrow(); }
};

}  // namespace detail

template <typename T = void>
class Task {
 public:
  struct promise_type : detail::resultOf<T> {
    Task get_return_object() { return Task(handle::from_promise(*this)); }
  };
  using handle = std::coroutine_handle<promise_type>;

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    h_.promise().continuation = caller;
    return h_;
  }
  T await_resume() { return h_.promise().take(); }

 private:
  explicit Task(handle h) : h_(h) {}
  handle h_;
};

// Starts the task on this thread and lets it run to its end on its own: the frame frees
// itself when it finishes. An exception escaping it ends the process (a bug).
void Spawn(Task<void> t);

namespace detail {

// A coroutine that starts at once and frees itself at its end.
struct detached {
  struct promise_type : framed {
    detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() {}
    [[noreturn]] void unhandled_exception() { std::terminate(); }
  };
};

}  // namespace detail

// Runs `t` on this thread until it first suspends: for a task whose awaits are all ready at
// once (a scripted source in a test or a fuzz target), that is to its end. Nothing when it
// suspended (it must not then outlive its arguments).
template <typename T>
std::optional<T> RunNow(Task<T> t) {
  std::optional<T> out;
  [](Task<T> task, std::optional<T>& result) -> detail::detached {
    result.emplace(co_await std::move(task));
  }(std::move(t), out);
  return out;
}

}  // namespace ferrox::loop
