// The in-kernel copy between two TCP sockets: socket to pipe to socket with splice(2), so the
// bytes are never copied into the process. Linux only.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <boost/asio/error.hpp>

#include "internal/relay/copy.h"

namespace ferrox::relay {

namespace {

using boost::asio::ip::tcp;

// Chosen by measurement on loopback (relay_bench): see the package's benchmark.
constexpr CopyMode kDefaultMode = CopyMode::splice;

// A large pipe lets one splice carry everything the socket has queued; when the system
// refuses the size the default pipe still works, only with more calls per megabyte.
constexpr int kPipeSize = 1 << 20;

// Enough for a few busy relays per thread; more are closed rather than kept.
constexpr std::size_t kPipesCachedPerThread = 8;

constexpr unsigned kSpliceFlags = SPLICE_F_NONBLOCK | SPLICE_F_MOVE;

std::atomic<int> modeOverride{-1};

struct Pipe {
  int readFd = -1;
  int writeFd = -1;
  std::size_t capacity = 0;
};

void closePipe(const Pipe& p) {
  ::close(p.readFd);
  ::close(p.writeFd);
}

bool openPipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  p.readFd = fds[0];
  p.writeFd = fds[1];
  ::fcntl(p.writeFd, F_SETPIPE_SZ, kPipeSize);  // a refusal keeps the default size
  int size = ::fcntl(p.writeFd, F_GETPIPE_SZ);
  p.capacity = size > 0 ? static_cast<std::size_t>(size) : 65536;
  return true;
}

std::atomic<int64_t> pipesInUse{0};

// Set once this thread's cache is destroyed, so that a lease ending later during thread exit
// closes its pipe instead of touching the dead cache.
thread_local bool pipeCacheGone = false;

struct PipeCache {
  std::array<Pipe, kPipesCachedPerThread> free{};
  std::size_t count = 0;

  ~PipeCache() {
    for (std::size_t i = 0; i < count; ++i) closePipe(free[i]);
    count = 0;
    pipeCacheGone = true;
  }
};

thread_local PipeCache pipeCache;

// A pipe borrowed for as long as data flows. Only an empty pipe goes back to the pool: bytes
// left in one by a failed direction would otherwise reach the next connection that takes it.
class PipeLease {
 public:
  PipeLease() {
    if (!pipeCacheGone && pipeCache.count > 0) {
      pipe_ = pipeCache.free[--pipeCache.count];
    } else if (!openPipe(pipe_)) {
      return;
    }
    pipesInUse.fetch_add(1, std::memory_order_relaxed);
  }
  ~PipeLease() {
    if (!ok()) return;
    pipesInUse.fetch_sub(1, std::memory_order_relaxed);
    if (held == 0 && !pipeCacheGone && pipeCache.count < kPipesCachedPerThread) {
      pipeCache.free[pipeCache.count++] = pipe_;
    } else {
      closePipe(pipe_);
    }
  }
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;

  bool ok() const { return pipe_.readFd >= 0; }
  int readFd() const { return pipe_.readFd; }
  int writeFd() const { return pipe_.writeFd; }
  std::size_t capacity() const { return pipe_.capacity; }

  std::size_t held = 0;  // bytes spliced in and not yet out

 private:
  Pipe pipe_;
};

// A splice into a reset socket raises SIGPIPE (there is no MSG_NOSIGNAL for it), which kills
// a process that left the default action in place; the buffered copy suppresses the signal
// per send, so it is the safe choice there.
bool sigpipeIsHarmless() {
  struct sigaction sa {};
  if (::sigaction(SIGPIPE, nullptr, &sa) != 0) return false;
  if (sa.sa_flags & SA_SIGINFO) return true;
  return sa.sa_handler != SIG_DFL;
}

boost::system::error_code lastError() {
  return {errno, boost::asio::error::get_system_category()};
}

enum class Fill { more, drained, ended };

}  // namespace

CopyMode relayMode() {
  int m = modeOverride.load(std::memory_order_relaxed);
  return m < 0 ? kDefaultMode : static_cast<CopyMode>(m);
}

void setRelayMode(CopyMode mode) {
  modeOverride.store(static_cast<int>(mode), std::memory_order_relaxed);
}

int64_t PipesInUse() {
  return pipesInUse.load(std::memory_order_relaxed);
}

boost::asio::awaitable<Transfer> spliceStream(tcp::socket& dst, tcp::socket& src) {
  if (!sigpipeIsHarmless()) {
    auto copied = bufferedStream(dst, src);
    co_return co_await std::move(copied);
  }
  Transfer out;
  boost::system::error_code ec;
  // Splices are tried first and readiness is awaited only when they would block; a blocking
  // socket would stall the whole thread.
  // The other direction may have set the flag already: each setting is an ioctl.
  if (!src.non_blocking()) src.non_blocking(true, ec);
  if (ec) {
    out.err = socketError("read", ec);
    co_return out;
  }
  if (!dst.non_blocking()) dst.non_blocking(true, ec);
  if (ec) {
    out.err = socketError("write", ec);
    co_return out;
  }
  for (;;) {
    auto [waitEc] = co_await src.async_wait(tcp::socket::wait_read, kNoThrow);
    if (waitEc) {
      out.err = socketError("read", waitEc);
      co_return out;
    }
    PipeLease pipe;
    if (!pipe.ok()) {
      // Out of descriptors: this round goes through a buffer rather than failing the relay.
      auto round = copyReady(dst, src, out);
      if (!co_await std::move(round)) co_return out;
      continue;
    }
    Fill fill = Fill::more;
    while (fill == Fill::more) {
      ssize_t n = ::splice(src.native_handle(), nullptr, pipe.writeFd(), nullptr, pipe.capacity(),
                           kSpliceFlags);
      // The pipe is empty before every fill, so "would block" can only mean the source is.
      if (n > 0) {
        pipe.held = static_cast<std::size_t>(n);
      } else if (n == 0) {
        out.err = errors::ErrEOF();
        fill = Fill::ended;
      } else if (errno == EAGAIN) {
        fill = Fill::drained;
      } else if (errno != EINTR) {
        out.err = socketError("read", lastError());
        fill = Fill::ended;
      }
      // Only bytes that reached the destination count.
      while (pipe.held > 0) {
        ssize_t m =
            ::splice(pipe.readFd(), nullptr, dst.native_handle(), nullptr, pipe.held, kSpliceFlags);
        if (m > 0) {
          pipe.held -= static_cast<std::size_t>(m);
          out.bytes += m;
        } else if (m == 0) {
          out.err = ErrShortWrite();
          co_return out;
        } else if (errno == EAGAIN) {
          auto [writeEc] = co_await dst.async_wait(tcp::socket::wait_write, kNoThrow);
          if (writeEc) {
            out.err = socketError("write", writeEc);
            co_return out;
          }
        } else if (errno != EINTR) {
          out.err = socketError("write", lastError());
          co_return out;
        }
      }
    }
    if (fill == Fill::ended) co_return out;
  }
}

}  // namespace ferrox::relay
