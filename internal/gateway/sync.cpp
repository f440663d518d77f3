#include "internal/gateway/sync.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/gateway/gateway.h"

namespace ferrox::gateway {

namespace asio = boost::asio;

void waitGroup::Add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void waitGroup::Done() {
  std::vector<std::shared_ptr<signalChannel>> woken;
  {
    std::lock_guard lock(mu_);
    if (--count_ == 0) woken.swap(waiters_);
  }
  // Closing a channel wakes its waiter, also one that has not started waiting yet.
  for (const auto& ch : woken) ch->close();
}

asio::awaitable<void> waitGroup::Wait() {
  auto ch = std::make_shared<signalChannel>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) {
      ch->close();
    } else {
      waiters_.push_back(ch);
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
