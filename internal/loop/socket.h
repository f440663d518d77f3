// A TCP socket of the data path: owns its descriptor, registered once on its loop, and keeps
// what the kernel last reported as flags. A read or write that finds nothing clears the flag;
// the next edge sets it again. One coroutine at a time may wait on it; or a handler (the
// relay) takes every report.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>

#include "internal/errors/errors.h"
#include "internal/loop/loop.h"

namespace ferrox::loop {

class Socket;

// Receives every report of the sockets it is set on.
class SocketHandler {
 public:
  virtual void OnReady(Socket& s) = 0;

 protected:
  ~SocketHandler() = default;
};

enum class Wait : uint8_t {
  ready,    // the socket can be read (or written) without blocking, or has failed
  expired,  // the deadline passed first
  closed,   // the socket was closed while waiting (the forced close of shutdown)
};

class Socket final : public Watcher {
 public:
  Socket() = default;
  // Closes without telling the handler: it is being torn down with the socket.
  ~Socket() {
    handler_ = nullptr;
    Close();
  }
  // Registered with its loop: it does not move.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Takes `fd` (non-blocking) and registers it on `lp`; on failure closes it.
  errors::Error Open(Loop& lp, int fd);
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Closes the descriptor; a coroutine waiting on it is resumed (after this round) with
  // Wait::closed, and a handler still set is told once more (after this round, the socket
  // closed): so a closed socket ends what it was part of. Clear the handler first when the
  // handler may be gone by then. Safe to call again.
  void Close();

  // A read would not block: bytes, the peer's end of stream, or an error wait.
  bool Readable() const { return (ready_ & (kIn | kHup | kErr)) != 0; }
  // A write would not block (or would fail at once).
  bool Writable() const { return (ready_ & (kOut | kErr)) != 0; }
  // The peer has ended its stream, or the socket hung up or failed: no further edge comes
  // for reading, so readers go on until they see the end.
  bool PeerClosed() const { return (ready_ & (kHup | kErr)) != 0; }
  bool HungUp() const { return (ready_ & kHangUp) != 0; }
  bool Failed() const { return (ready_ & kErr) != 0; }
  // A read or write found nothing to do: wait for the next edge.
  void NotReadable() { ready_ &= static_cast<uint8_t>(~kIn); }
  // A read took `got` bytes where `full` would have filled its buffer. Fewer drained the
  // socket, so the next bytes come with an edge of their own; not once the peer has closed,
  // when no further edge comes and reading goes on to the end.
  void AfterRead(std::size_t got, std::size_t full) {
    if (got < full && !PeerClosed()) NotReadable();
  }
  void NotWritable() { ready_ &= static_cast<uint8_t>(~kOut); }
  // Assume readable before the first report (a header usually comes with the connection).
  void AssumeReadable() { ready_ |= kIn; }

  // Every report then goes to `h` (null: to the waiting coroutine, if any).
  void SetHandler(SocketHandler* h) { handler_ = h; }

  class Awaiter;
  // co_await s.ReadableBy(deadline) / WritableBy(deadline): Wait::ready at once when the
  // flag is set. Clock::time_point::max() waits without a deadline.
  Awaiter ReadableBy(Clock::time_point deadline);
  Awaiter WritableBy(Clock::time_point deadline);

  Loop* Owner() const { return loop_; }

  void OnEvents(uint32_t events) override;

 private:
  static constexpr uint8_t kIn = 1, kOut = 2, kHup = 4, kErr = 8, kHangUp = 16;
  void wake(Wait why);

  Loop* loop_ = nullptr;
  int fd_ = -1;
  uint8_t ready_ = 0;
  SocketHandler* handler_ = nullptr;
  Awaiter* waiter_ = nullptr;
};

class Socket::Awaiter final : public Timer {
 public:
  Awaiter(Socket& s, bool write, Clock::time_point deadline)
      : s_(s), write_(write), deadline_(deadline) {}
  bool await_ready() {
    if (!s_.IsOpen()) {
      result_ = Wait::closed;
      return true;
    }
    return write_ ? s_.Writable() : s_.Readable();
  }
  void await_suspend(std::coroutine_handle<> h) {
    h_ = h;
    s_.waiter_ = this;
    if (deadline_ != Clock::time_point::max()) s_.loop_->ArmAt(*this, deadline_);
  }
  Wait await_resume() {
    Cancel();
    return result_;
  }

 private:
  friend class Socket;
  void OnTimer() override;
  bool wants() const { return write_ ? s_.Writable() : s_.Readable(); }
  void finish(Wait why);

  Socket& s_;
  bool write_;
  Clock::time_point deadline_;
  std::coroutine_handle<> h_;
  Wait result_ = Wait::ready;
};

inline Socket::Awaiter Socket::ReadableBy(Clock::time_point deadline) {
  return Awaiter(*this, false, deadline);
}
inline Socket::Awaiter Socket::WritableBy(Clock::time_point deadline) {
  return Awaiter(*this, true, deadline);
}

}  // namespace ferrox::loop
