// The in-kernel copy between two TCP sockets: socket to pipe to socket with splice(2), so the
// bytes are never copied into the process. Linux only.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <boost/asio/error.hpp>

#include "internal/pool/thread_cache.h"
#include "internal/relay/copy.h"

namespace ferrox::relay {

namespace {

using boost::asio::ip::tcp;

// Chosen by measurement on loopback (relay_bench): see the package's benchmark.
constexpr CopyMode kDefaultMode = CopyMode::splice;

// A large pipe lets one splice carry everything the socket has queued; when the system
// refuses the size the default pipe still works, only with more calls per megabyte.
constexpr int kPipeSize = 1 << 20;

constexpr unsigned kSpliceFlags = SPLICE_F_NONBLOCK | SPLICE_F_MOVE;

std::atomic<int> modeOverride{-1};

using detail::Pipe;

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
  p.capacity = size > 0 ? static_cast<uint32_t>(size) : 65536;
  return true;
}

std::atomic<int64_t> pipesInUse{0};

// Enough for a few busy relays per thread; more are closed rather than kept.
struct splicePipes {
  using Item = Pipe;
  static constexpr std::size_t kPerThread = 8;
  static void Release(const Pipe& p) { closePipe(p); }
};
using pipeCache = pool::ThreadCache<splicePipes>;

// Once seen ignored or handled, SIGPIPE stays so: the program sets its disposition at start
// and never restores the default. Until then it is asked each time.
std::atomic<bool> sigpipeHandled{false};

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
  if (empty) {
    pipeCache::Give(p);
  } else {
    closePipe(p);
  }
  p = Pipe{};
}

bool sigpipeIsHarmless() {
  if (sigpipeHandled.load(std::memory_order_relaxed)) return true;
  struct sigaction sa {};
  if (::sigaction(SIGPIPE, nullptr, &sa) != 0) return false;
  bool harmless = (sa.sa_flags & SA_SIGINFO) != 0 || sa.sa_handler != SIG_DFL;
  if (harmless) sigpipeHandled.store(true, std::memory_order_relaxed);
  return harmless;
}

ssize_t spliceOnce(int from, int to, std::size_t len) {
  return ::splice(from, nullptr, to, nullptr, len, kSpliceFlags);
}

boost::system::error_code lastError() {
  return {errno, boost::asio::error::get_system_category()};
}

}  // namespace detail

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

}  // namespace ferrox::relay
