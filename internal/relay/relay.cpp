#include "internal/relay/relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <coroutine>
#include <optional>
#include <utility>

#include "internal/pool/thread_cache.h"
#include "internal/relay/pool.h"

namespace ferrox::relay {

namespace {

using loop::Clock;

std::atomic<int64_t> buffersInUse{0};

// Enough for a few busy relays per thread; more are freed rather than kept.
struct copyBuffers {
  using Item = uint8_t*;
  static constexpr std::size_t kPerThread = 8;
  static void Release(uint8_t* b) { delete[] b; }
};
using bufferCache = pool::ThreadCache<copyBuffers>;

// Clock::time_point::max() rather than an overflow for a timeout too large to add.
Clock::time_point saturatingAdd(Clock::time_point t, std::chrono::nanoseconds d) {
  if (d >= Clock::time_point::max() - t) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

// How long ago the kernel last moved a data byte on the socket: took one in from the peer, or
// sent one out to it (new bytes go out only as the peer acknowledges and reads the earlier
// ones). None when the socket cannot tell.
std::optional<std::chrono::milliseconds> sinceKernelMoved(const loop::Socket& s) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (!s.IsOpen() || ::getsockopt(s.Fd(), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::min(ti.tcpi_last_data_sent, ti.tcpi_last_data_recv));
}

}  // namespace

namespace detail {

uint8_t* takeBuffer() {
  buffersInUse.fetch_add(1, std::memory_order_relaxed);
  uint8_t* buf;
  if (!bufferCache::Take(buf)) buf = new uint8_t[kBufferSize];
  return buf;
}

// A buffer taken on one thread may come back on another.
void giveBuffer(uint8_t* buf) {
  buffersInUse.fetch_sub(1, std::memory_order_relaxed);
  bufferCache::Give(buf);
}

errors::Error socketError(std::string_view op, int err) {
  return errors::Wrap(op, errors::FromErrno(err));
}

}  // namespace detail

using detail::socketError;

int64_t BuffersInUse() {
  return buffersInUse.load(std::memory_order_relaxed);
}

const errors::Error& ErrShortWrite() {
  static const errors::Error e = errors::New("short write");
  return e;
}

errors::Error normalizeNetworkError(const errors::Error& err) {
  // Only the bare values: a wrapped end of stream or a closed socket (a relay cut short by
  // the forced close at shutdown) is a real error for the caller.
  if (err.Same(errors::ErrEOF()) || err.Same(errors::ErrClosed())) return {};
  return err;
}

Relay::Relay() {
  idle_.relay = this;
}

Relay::~Relay() {
  // Destroyed while running (its caller gave up): the sockets must not report to it.
  detach();
  for (Direction& d : dirs_) release(d);
}

void Relay::Start(loop::Socket& client, loop::Socket& backend, std::vector<uint8_t> leftover,
                  Owner& owner, const Options& opts) {
  client_ = &client;
  backend_ = &backend;
  loop_ = client.Owner() != nullptr ? client.Owner() : loop::Loop::Current();
  owner_ = &owner;
  splice_ = opts.Splice;
  copyWhileSpare_ = opts.CopyWhileSpare;
  leftover_ = std::move(leftover);
  if (!client.IsOpen() || !backend.IsOpen()) {
    closedFromOutside();
    return;
  }
  client.SetHandler(this);
  backend.SetHandler(this);
  attached_ = true;
  lastActive_ = loop_->Now();
  if (opts.IdleTimeout > std::chrono::nanoseconds::zero()) {
    idleTimeout_ = opts.IdleTimeout;
    loop_->ArmAt(idle_, saturatingAdd(lastActive_, idleTimeout_));
  }
  // What the sockets reported before the relay took them over is in their flags.
  pumpAll();
  for (int s = 0; s < 2 && !stopping_; ++s) {
    if (sock(s).Failed()) checkFailed(s);
  }
}

void Relay::OnReady(loop::Socket& s) {
  if (stopping_) return;
  if (!s.IsOpen()) {
    closedFromOutside();
    return;
  }
  // Every report is the kernel moving bytes (in, or out as the peer takes them) or ending a
  // stream; the time of the round is enough for the idle timer.
  lastActive_ = loop_->Now();
  pumpAll();
  if (!stopping_ && s.Failed()) checkFailed(&s == client_ ? 0 : 1);
}

void Relay::pumpAll() {
  if (!writeLeftover()) return;
  pump(0);
  pump(1);
}

// True once the leftover is written and copying may go on.
bool Relay::writeLeftover() {
  if (stopping_) return false;
  if (leftover_.empty()) return true;
  Direction& up = dirs_[0];
  // Until the leftover is written, the up direction's count is also the offset into it.
  while (static_cast<std::size_t>(up.bytes) < leftover_.size()) {
    if (!backend_->Writable()) return false;
    const auto done = static_cast<std::size_t>(up.bytes);
    ssize_t n = ::send(backend_->Fd(), leftover_.data() + done, leftover_.size() - done,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      up.bytes += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      backend_->NotWritable();
      return false;
    }
    up.err = errors::Wrap("write buffered payload",
                          n == 0 ? ErrShortWrite() : socketError("write", errno));
    // Nothing is copied and nothing half-closed once the buffered payload failed.
    stop();
    return false;
  }
  std::vector<uint8_t>().swap(leftover_);  // an idle relay keeps nothing it has written
  return true;
}

// Moves what the source has ready, writing each piece in full before the next read, until the
// source is drained (then holds no buffer or pipe), the destination is full, or the direction
// ends. A short read drains the source, so the next report says when there is more; except
// once the peer has closed, when no further report comes and reading goes on to the end.
void Relay::pump(int i) {
  Direction& d = dirs_[i];
  while (!d.ended && !stopping_) {
    if (d.holding()) {
      if (!dst(i).Writable()) return;
      switch (flush(i)) {
        case Step::moved:
          continue;
        case Step::blocked:
          dst(i).NotWritable();
          return;
        case Step::stopped:
          stop();
          return;
      }
    }
    if (!src(i).Readable()) {
      release(d);
      return;
    }
    switch (fill(i)) {
      case Step::moved:
        continue;
      case Step::blocked:
        src(i).NotReadable();
        release(d);
        return;
      case Step::stopped:
        if (d.err) {
          stop();
        } else {
          end(i);
        }
        return;
    }
  }
}

// A direction splices its next read when its last one filled the whole buffer (more was waiting
// than one copy takes) and its loop has no time to spare; otherwise it copies (see
// kSpliceFrom). Splice mode only.
bool Relay::spliceNext(int i) const {
  return splice_ && dirs_[i].lastRead >= detail::kSpliceFrom &&
         !(copyWhileSpare_ && loop_->HasTimeToSpare());
}

void Relay::afterRead(int i, std::size_t n) {
  dirs_[i].lastRead = static_cast<uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
  src(i).AfterRead(n, detail::kSpliceFrom);
}

Relay::Step Relay::fill(int i) {
  Direction& d = dirs_[i];
  // Without a pipe (budget spent, out of descriptors) this round goes through a buffer.
  if (spliceNext(i) && (d.pipe.ok() || detail::takePipe(d.pipe))) return spliceIntoPipe(i);
  return readIntoBuffer(i);
}

// Only bytes that reached the destination count.
Relay::Step Relay::flush(int i) {
  return dirs_[i].held > 0 ? spliceFromPipe(i) : writeFromBuffer(i);
}

Relay::Step Relay::readIntoBuffer(int i) {
  Direction& d = dirs_[i];
  if (d.buf == nullptr) d.buf = detail::takeBuffer();
  for (;;) {
    ssize_t n = ::recv(src(i).Fd(), d.buf, detail::kBufferSize, MSG_DONTWAIT);
    if (n > 0) {
      d.off = 0;
      d.len = static_cast<uint32_t>(n);
      afterRead(i, static_cast<std::size_t>(n));
      return Step::moved;
    }
    if (n == 0) return Step::stopped;  // end of stream
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Step::blocked;
    d.err = socketError("read", errno);
    return Step::stopped;
  }
}

Relay::Step Relay::writeFromBuffer(int i) {
  Direction& d = dirs_[i];
  for (;;) {
    // No SIGPIPE per send: a caller that cannot promise SIGPIPE is ignored copies safely.
    ssize_t n = ::send(dst(i).Fd(), d.buf + d.off, d.len - d.off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      d.off += static_cast<uint32_t>(n);
      d.bytes += n;
      return Step::moved;
    }
    if (n == 0) {
      d.err = ErrShortWrite();
      return Step::stopped;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Step::blocked;
    d.err = socketError("write", errno);
    return Step::stopped;
  }
}

void Relay::release(Direction& d) {
  if (d.pipe.ok()) detail::givePipe(d.pipe, d.held == 0);
  d.held = 0;
  if (d.buf != nullptr) {
    detail::giveBuffer(d.buf);
    d.buf = nullptr;
  }
  d.off = d.len = 0;
}

// Socket `s` reported an error that no read or write of this round has met (its reader is
// blocked writing, or nothing moves into it): reported where the next operation on it would
// have, in the direction reading it, or once that has ended, in the direction writing into it.
void Relay::checkFailed(int s) {
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(sock(s).Fd(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr == 0) return;
  if (!dirs_[s].ended) {
    dirs_[s].err = socketError("read", soErr);
  } else {
    dirs_[1 - s].err = socketError("write", soErr);
  }
  stop();
}

// The owner closed a socket (the forced close of shutdown): every direction still going failed
// in what it was doing. Before the leftover is written, only the up direction had started.
void Relay::closedFromOutside() {
  if (stopping_) return;
  for (int i = 0; i < 2; ++i) {
    Direction& d = dirs_[i];
    if (d.ended || d.err) continue;
    if (!leftover_.empty()) {
      if (i == 0) d.err = errors::Wrap("write buffered payload", socketError("write", ECANCELED));
      continue;
    }
    d.err = socketError(d.holding() ? "write" : "read", ECANCELED);
  }
  stop();
}

void Relay::onIdleTimer() {
  if (stopping_) return;
  // Reports miss what the kernel moves on its own: a direction blocked in a write is told only
  // once a good part of a send buffer of megabytes has drained to a slow reader. Such a relay
  // is busy, not idle.
  const Clock::time_point now = loop_->Now();
  for (loop::Socket* s : {client_, backend_}) {
    if (auto since = sinceKernelMoved(*s)) lastActive_ = std::max(lastActive_, now - *since);
  }
  if (now - lastActive_ >= idleTimeout_) {
    idleTimedOut_ = true;
    stop();
    return;
  }
  // Bytes moved meanwhile: the silence starts at the last of them.
  loop_->ArmAt(idle_, saturatingAdd(lastActive_, idleTimeout_));
}

// A plain end of stream: passed on at once (the destination's peer sees it only after every
// byte read from the source has been written), while the other direction carries on. The
// last one is left to the owner, which closes both sockets.
void Relay::end(int i) {
  Direction& d = dirs_[i];
  d.ended = true;
  release(d);
  if (dirs_[1 - i].ended) {
    stop();
    return;
  }
  ::shutdown(dst(i).Fd(), SHUT_WR);  // the peer may be gone already
}

// Ends the relay: no direction goes on, nothing reports to it any more, and the owner is told
// after this round.
void Relay::stop() {
  if (stopping_) return;
  stopping_ = true;
  abortCutStreams();
  for (Direction& d : dirs_) release(d);
  idle_.Cancel();
  detach();
  loop_->Defer([this] { complete(); });
}

void Relay::detach() {
  if (!attached_) return;
  attached_ = false;
  client_->SetHandler(nullptr);
  backend_->SetHandler(nullptr);
}

// A direction that did not end with its source's end of stream was cut (an error either way,
// the idle timeout). Its destination's peer must not take the owner's close for the end of a
// whole stream: with linger zero that close resets it, and drops what it still queues for
// it. A direction that ended passed its end of stream on, and its peer has it all.
void Relay::abortCutStreams() {
  static const linger kReset{1, 0};
  for (int i = 0; i < 2; ++i) {
    if (dirs_[i].ended || !dst(i).IsOpen()) continue;
    ::setsockopt(dst(i).Fd(), SOL_SOCKET, SO_LINGER, &kReset, sizeof kReset);
  }
}

void Relay::complete() {
  // Last: the owner may destroy the relay from here.
  owner_->OnRelayDone(result());
}

Result Relay::result() const {
  Result r;
  r.BytesUp = dirs_[0].bytes;
  r.BytesDown = dirs_[1].bytes;
  r.UpErr = normalizeNetworkError(dirs_[0].err);
  r.DownErr = normalizeNetworkError(dirs_[1].err);
  r.IdleTimedOut = idleTimedOut_;
  return r;
}

namespace {

// Runs a relay as the awaiting coroutine's owner: resumes it with the result.
class relayAwaiter final : public Owner {
 public:
  relayAwaiter(loop::Socket& client, loop::Socket& backend, std::span<const uint8_t> leftover,
               const Options& opts)
      : client_(client), backend_(backend), leftover_(leftover), opts_(opts) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    h_ = h;
    relay_.Start(client_, backend_, std::vector<uint8_t>(leftover_.begin(), leftover_.end()), *this,
                 opts_);
  }
  Result await_resume() { return result_; }

  void OnRelayDone(const Result& r) override {
    result_ = r;
    h_.resume();  // last: the awaiting frame, this object with it, may be gone after
  }

 private:
  loop::Socket& client_;
  loop::Socket& backend_;
  std::span<const uint8_t> leftover_;
  Options opts_;
  Relay relay_;
  Result result_;
  std::coroutine_handle<> h_;
};

}  // namespace

loop::Task<Result> Bidirectional(loop::Socket& client, loop::Socket& backend,
                                 std::span<const uint8_t> leftover, Options opts) {
  relayAwaiter relayed(client, backend, leftover, opts);
  Result r = co_await relayed;
  co_return r;
}

}  // namespace ferrox::relay
