#include "internal/relay/relay.h"

#include <array>
#include <atomic>

#include "internal/relay/copy.h"

namespace ferrox::relay {

namespace {

// Enough for a few busy relays per thread; more are freed rather than kept.
constexpr std::size_t kCachedPerThread = 8;

std::atomic<int64_t> buffersInUse{0};

// Set once this thread's cache is destroyed, so that a buffer given back later during thread
// exit is freed instead of touching the dead cache. Trivially destructible, so it stays
// readable until the thread is gone.
thread_local bool cacheGone = false;

struct BufferCache {
  std::array<uint8_t*, kCachedPerThread> free{};
  std::size_t count = 0;

  ~BufferCache() {
    for (std::size_t i = 0; i < count; ++i) delete[] free[i];
    count = 0;
    cacheGone = true;
  }
};

thread_local BufferCache cache;

}  // namespace

namespace detail {

uint8_t* takeBuffer() {
  buffersInUse.fetch_add(1, std::memory_order_relaxed);
  if (!cacheGone && cache.count > 0) return cache.free[--cache.count];
  return new uint8_t[kBufferSize];
}

void giveBuffer(uint8_t* buf) {
  buffersInUse.fetch_sub(1, std::memory_order_relaxed);
  // A buffer taken on one thread may come back on another (a strand may run anywhere); each
  // thread keeps at most a few.
  if (!cacheGone && cache.count < kCachedPerThread) {
    cache.free[cache.count++] = buf;
  } else {
    delete[] buf;
  }
}

}  // namespace detail

int64_t BuffersInUse() {
  return buffersInUse.load(std::memory_order_relaxed);
}

const errors::Error& ErrShortWrite() {
  static const errors::Error e = errors::New("short write");
  return e;
}

errors::Error socketError(std::string_view op, const boost::system::error_code& ec) {
  return errors::Wrap(op, errors::FromCode(ec));
}

errors::Error normalizeNetworkError(const errors::Error& err) {
  // Only the bare values: a wrapped end of stream or a closed socket (a relay cut short by
  // the forced close at shutdown) is a real error for the caller.
  if (err.Same(errors::ErrEOF()) || err.Same(errors::ErrClosed())) return {};
  return err;
}

template class BasicPump<boost::asio::ip::tcp::socket>;

boost::asio::awaitable<Result> Bidirectional(boost::asio::ip::tcp::socket& client,
                                             boost::asio::ip::tcp::socket& backend,
                                             std::span<const uint8_t> leftover) {
  return bidirectional(client, backend, leftover);
}

}  // namespace ferrox::relay
