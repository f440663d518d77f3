// The in-kernel copy between two TCP sockets: socket to pipe to socket with splice(2), so the
// bytes are never copied into the process, and the budgeted pool of pipes it uses. Linux only.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "internal/pool/thread_cache.h"
#include "internal/relay/pool.h"
#include "internal/relay/relay.h"

namespace ferrox::relay {

namespace {

using detail::Pipe;
using Clock = std::chrono::steady_clock;

// A large pipe lets one splice carry everything the socket has queued. A smaller one is not
// worth it: past the per-user pipe allowance the kernel hands out one or two pages, and copying
// through a buffer then costs less than the many splices such a pipe needs.
constexpr int kPipeSize = 1 << 20;

// Pipe memory the process may hold by default: room for 16 busy connections splicing both
// ways, and half of the kernel's default allowance for an unprivileged user, so the gateway's
// own pipes never run it into the kernel's refusal.
constexpr int64_t kDefaultPipeBudget = int64_t{32} << 20;

// After the kernel refuses a large pipe, no new one is tried for this long: every attempt costs
// several system calls and the allowance frees up only as other pipes are closed.
constexpr auto kRefusalPause = std::chrono::seconds(1);

constexpr unsigned kSpliceFlags = SPLICE_F_NONBLOCK | SPLICE_F_MOVE;

std::atomic<int64_t> pipesInUse{0};
std::atomic<int64_t> pipeBytes{0};  // capacity of every open pipe of the pool
std::atomic<int64_t> pipeBudget{kDefaultPipeBudget};
std::atomic<Clock::rep> refusedUntil{0};

void closePipe(const Pipe& p) {
  ::close(p.readFd);
  ::close(p.writeFd);
  pipeBytes.fetch_sub(p.capacity, std::memory_order_relaxed);
}

bool openPipe(Pipe& p) {
  if (Clock::now().time_since_epoch().count() < refusedUntil.load(std::memory_order_relaxed)) {
    return false;
  }
  // Reserved before the pipe exists, so that threads opening pipes at once stay within budget.
  int64_t held = pipeBytes.load(std::memory_order_relaxed);
  do {
    if (held + kPipeSize > pipeBudget.load(std::memory_order_relaxed)) return false;
  } while (!pipeBytes.compare_exchange_weak(held, held + kPipeSize, std::memory_order_relaxed));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipeBytes.fetch_sub(kPipeSize, std::memory_order_relaxed);
    return false;
  }
  if (::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize) < 0 || ::fcntl(fds[1], F_GETPIPE_SZ) < kPipeSize) {
    ::close(fds[0]);
    ::close(fds[1]);
    pipeBytes.fetch_sub(kPipeSize, std::memory_order_relaxed);
    refusedUntil.store((Clock::now() + kRefusalPause).time_since_epoch().count(),
                       std::memory_order_relaxed);
    return false;
  }
  p = Pipe{fds[0], fds[1], static_cast<uint32_t>(kPipeSize)};
  return true;
}

// Enough for a few busy relays per thread; more are closed rather than kept.
struct splicePipes {
  using Item = Pipe;
  static constexpr std::size_t kPerThread = 8;
  static void Release(const Pipe& p) { closePipe(p); }
};
using pipeCache = pool::ThreadCache<splicePipes>;

}  // namespace

namespace detail {

bool takePipe(Pipe& p) {
  if (!pipeCache::Take(p) && !openPipe(p)) {
    p = Pipe{};
    return false;
  }
  pipesInUse.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void givePipe(Pipe& p, bool empty) {
  if (!p.ok()) return;
  pipesInUse.fetch_sub(1, std::memory_order_relaxed);
  // Kept only while the process holds no more than its budget (which may have been lowered).
  if (empty &&
      pipeBytes.load(std::memory_order_relaxed) <= pipeBudget.load(std::memory_order_relaxed)) {
    pipeCache::Give(p);
  } else {
    closePipe(p);
  }
  p = Pipe{};
}

}  // namespace detail

int64_t PipesInUse() {
  return pipesInUse.load(std::memory_order_relaxed);
}

int64_t PipeBytesInUse() {
  return pipeBytes.load(std::memory_order_relaxed);
}

int64_t PipeBudget() {
  return pipeBudget.load(std::memory_order_relaxed);
}

void SetPipeBudget(int64_t bytes) {
  pipeBudget.store(bytes, std::memory_order_relaxed);
}

// The pipe is empty before every fill, so "would block" can only mean the source is.
Relay::Step Relay::spliceIntoPipe(int i) {
  Direction& d = dirs_[i];
  for (;;) {
    ssize_t n =
        ::splice(src(i).Fd(), nullptr, d.pipe.writeFd, nullptr, d.pipe.capacity, kSpliceFlags);
    if (n > 0) {
      d.held = static_cast<uint32_t>(n);
      afterRead(i, static_cast<std::size_t>(n));
      return Step::moved;
    }
    if (n == 0) return Step::stopped;  // end of stream
    if (errno == EAGAIN) return Step::blocked;
    if (errno != EINTR) {
      d.err = detail::socketError("read", errno);
      return Step::stopped;
    }
  }
}

// Only bytes that reached the destination count.
Relay::Step Relay::spliceFromPipe(int i) {
  Direction& d = dirs_[i];
  for (;;) {
    ssize_t m = ::splice(d.pipe.readFd, nullptr, dst(i).Fd(), nullptr, d.held, kSpliceFlags);
    if (m > 0) {
      d.held -= static_cast<uint32_t>(m);
      d.bytes += m;
      return Step::moved;
    }
    if (m == 0) {
      d.err = ErrShortWrite();
      return Step::stopped;
    }
    if (errno == EAGAIN) return Step::blocked;
    if (errno != EINTR) {
      d.err = detail::socketError("write", errno);
      return Step::stopped;
    }
  }
}

}  // namespace ferrox::relay
