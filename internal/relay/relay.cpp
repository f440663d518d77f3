#include "internal/relay/relay.h"

#include <atomic>

#include "internal/pool/thread_cache.h"
#include "internal/relay/copy.h"

namespace ferrox::relay {

namespace {

std::atomic<int64_t> buffersInUse{0};

// Enough for a few busy relays per thread; more are freed rather than kept.
struct copyBuffers {
  using Item = uint8_t*;
  static constexpr std::size_t kPerThread = 8;
  static void Release(uint8_t* b) { delete[] b; }
};
using bufferCache = pool::ThreadCache<copyBuffers>;

}  // namespace

namespace detail {

uint8_t* takeBuffer() {
  buffersInUse.fetch_add(1, std::memory_order_relaxed);
  uint8_t* buf;
  if (!bufferCache::Take(buf)) buf = new uint8_t[kBufferSize];
  return buf;
}

// A buffer taken on one thread may come back on another (a strand may run anywhere).
void giveBuffer(uint8_t* buf) {
  buffersInUse.fetch_sub(1, std::memory_order_relaxed);
  bufferCache::Give(buf);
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
