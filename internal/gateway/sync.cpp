#include "internal/gateway/sync.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/gateway/gateway.h"

namespace ferrox::gateway {

namespace asio = boost::asio;

void waitGroup::Add() {
  // Relaxed: the caller orders an Add before the Wait it should hold (see the class), and the
  // Done that follows it is an acquire-release on the same word.
  state_.fetch_add(kOne, std::memory_order_relaxed);
}

void waitGroup::Done() {
  // Release: a Wait that finds the count at zero sees everything the task did before.
  const int64_t prev = state_.fetch_sub(kOne, std::memory_order_acq_rel);
  if (prev != kOne + kWaiting) return;  // tasks still running, or nobody waiting
  std::vector<std::shared_ptr<signalChannel>> woken;
  {
    std::lock_guard lock(mu_);
    // An Add came in since: the waiters stay (and the flag with them) for the Done that
    // brings the count to zero again.
    if (state_.load(std::memory_order_acquire) >= kOne) return;
    woken.swap(waiters_);
    state_.fetch_and(~kWaiting, std::memory_order_relaxed);
  }
  // Closing a channel wakes its waiter, also one that has not started waiting yet.
  for (const auto& ch : woken) ch->close();
}

asio::awaitable<void> waitGroup::Wait() {
  auto ch = std::make_shared<signalChannel>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    // The flag is set and the count read in one step, so the last Done cannot slip between
    // them. If that Done's decrement comes after this step, it sees the flag and takes the
    // lock, which it gets only once `ch` is listed: it wakes it. If it came before, this
    // step reads a count of zero and the wait ends here. (A Done whose whole lock hold came
    // before this one would have decremented before this step: the lock orders them.)
    const int64_t prev = state_.fetch_or(kWaiting, std::memory_order_acq_rel);
    if (prev >= kOne) {
      waiters_.push_back(ch);
    } else {
      ch->close();
      // Left set while earlier waiters are listed: a Done that found the count at zero is
      // about to take them.
      if (waiters_.empty()) state_.fetch_and(~kWaiting, std::memory_order_relaxed);
    }
  }
  co_await ch->async_receive(kTuple);
}

struct RunContext::impl {
  explicit impl(asio::any_io_executor ex) : closed(std::move(ex)) {}
  std::atomic<bool> cancelled{false};
  signalChannel closed;
};

RunContext::RunContext(asio::any_io_executor ex) : impl_(std::make_unique<impl>(std::move(ex))) {}
RunContext::~RunContext() = default;

void RunContext::Cancel() {
  if (!impl_->cancelled.exchange(true)) impl_->closed.close();
}

bool RunContext::Cancelled() const {
  return impl_->cancelled.load();
}

asio::awaitable<void> RunContext::Wait() {
  if (impl_->cancelled.load()) co_return;
  co_await impl_->closed.async_receive(kTuple);
}

}  // namespace ferrox::gateway
