#include "internal/loop/socket.h"

#include <unistd.h>

#include <utility>

namespace ferrox::loop {

errors::Error Socket::Open(Loop& lp, int fd) {
  Close();
  if (auto err = lp.Watch(fd, *this)) {
    ::close(fd);
    return err;
  }
  loop_ = &lp;
  fd_ = fd;
  ready_ = 0;
  return {};
}

void Socket::Close() {
  if (fd_ < 0) return;
  loop_->Forget(*this);
  ::close(fd_);
  fd_ = -1;
  ready_ = 0;
  if (handler_ != nullptr) {
    // Told once more, after this round, so that a closed socket ends what it was part of.
    SocketHandler* h = std::exchange(handler_, nullptr);
    loop_->Defer([h, this] { h->OnReady(*this); });
  }
  if (waiter_ != nullptr) {
    // Resumed after this round, never inside the caller (which may be closing more).
    Awaiter* w = std::exchange(waiter_, nullptr);
    w->Cancel();
    w->result_ = Wait::closed;
    std::coroutine_handle<> h = w->h_;
    loop_->Defer([h] { h.resume(); });
  }
}

void Socket::OnEvents(uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ready_ |= kIn;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ready_ |= kOut;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ready_ |= kHup;
  if (events & EPOLLHUP) ready_ |= kHangUp;
  if (events & EPOLLERR) ready_ |= kErr;
  if (handler_ != nullptr) {
    handler_->OnReady(*this);
    return;
  }
  if (waiter_ != nullptr && waiter_->wants()) waiter_->finish(Wait::ready);
}

void Socket::Awaiter::finish(Wait why) {
  s_.waiter_ = nullptr;
  Cancel();
  result_ = why;
  h_.resume();
}

void Socket::Awaiter::OnTimer() {
  // The deadline and the report may come in one round: a socket that is ready wins.
  finish(wants() ? Wait::ready : Wait::expired);
}

}  // namespace ferrox::loop
