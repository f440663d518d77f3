#include "internal/relay/relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/pool/thread_cache.h"
#include "internal/relay/pool.h"

namespace ferrox::relay {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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
std::optional<std::chrono::milliseconds> sinceKernelMoved(sockopt::TcpSocket& s) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (!s.is_open() || ::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) {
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

errors::Error socketError(std::string_view op, const boost::system::error_code& ec) {
  return errors::Wrap(op, errors::FromCode(ec));
}

// One timer per relay that fires when the relay could have been silent for the whole timeout;
// the data path only notes the time of its last wake-up, so no timer is touched per read.
struct IdleTimer {
  IdleTimer(const sockopt::TcpSocket::executor_type& ex, std::chrono::nanoseconds t)
      : timer(ex), timeout(t), last(Clock::now()) {}
  asio::steady_timer timer;
  std::chrono::nanoseconds timeout;
  Clock::time_point last;
};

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

Relay::Relay() = default;

Relay::~Relay() {
  for (Direction& d : dirs_) release(d);
}

void Relay::Start(sockopt::TcpSocket& client, sockopt::TcpSocket& backend,
                  std::vector<uint8_t> leftover, Owner& owner, const Options& opts) {
  client_ = &client;
  backend_ = &backend;
  owner_ = &owner;
  splice_ = opts.Splice;
  leftover_ = std::move(leftover);
  // Reads and writes are tried directly after a readiness wait; a blocking socket would stall
  // the whole thread if the bytes were gone by then. Checking the flag first spares a system
  // call when the owner has set it already.
  boost::system::error_code ec;
  for (sockopt::TcpSocket* s : {&client, &backend}) {
    if (!ec && !s->non_blocking()) s->non_blocking(true, ec);
  }
  if (ec) {
    for (Direction& d : dirs_) {
      d.err = socketError("read", ec);
      d.state = State::ended;
    }
    stop();
    return;
  }
  if (opts.IdleTimeout > std::chrono::nanoseconds::zero()) {
    idle_ = std::make_unique<detail::IdleTimer>(client.get_executor(), opts.IdleTimeout);
    armIdleTimer();
  }
  writeLeftover();
}

void Relay::writeLeftover() {
  Direction& up = dirs_[0];
  // Until the leftover is written, the up direction's count is also the offset into it.
  while (static_cast<std::size_t>(up.bytes) < leftover_.size()) {
    const auto done = static_cast<std::size_t>(up.bytes);
    boost::system::error_code ec;
    std::size_t n =
        backend_->write_some(asio::buffer(leftover_.data() + done, leftover_.size() - done), ec);
    up.bytes += static_cast<int64_t>(n);
    if (ec == asio::error::would_block) {
      up.state = State::writing;
      ++pending_;
      backend_->async_wait(
          sockopt::TcpSocket::wait_write, [this](const boost::system::error_code& e) {
            --pending_;
            if (!stopping_ && !e) {
              noteActivity();
              writeLeftover();
              return;
            }
            if (e && (!stopping_ || closedFromOutside())) {
              dirs_[0].err = errors::Wrap("write buffered payload", socketError("write", e));
            }
            if (stopping_) {
              opDone();
              return;
            }
            // Nothing is copied and nothing half-closed once the buffered payload failed.
            stop();
          });
      watchUncovered();
      return;
    }
    errors::Error err;
    if (ec) {
      err = socketError("write", ec);
    } else if (n == 0) {
      err = ErrShortWrite();
    }
    if (err) {
      up.err = errors::Wrap("write buffered payload", err);
      stop();
      return;
    }
  }
  std::vector<uint8_t>().swap(leftover_);  // an idle relay keeps nothing it has written
  startCopying();
}

void Relay::startCopying() {
  // Whatever was ready has just been read along with the header, and a fresh backend has
  // rarely sent anything yet: waiting first saves a read that would only say "not yet".
  waitReadable(0);
  waitReadable(1);
  watchUncovered();
}

void Relay::waitReadable(int i) {
  dirs_[i].state = State::reading;
  ++pending_;
  src(i).async_wait(sockopt::TcpSocket::wait_read,
                    [this, i](const boost::system::error_code& ec) { onWait(i, ec, "read"); });
}

void Relay::waitWritable(int i) {
  dirs_[i].state = State::writing;
  ++pending_;
  dst(i).async_wait(sockopt::TcpSocket::wait_write,
                    [this, i](const boost::system::error_code& ec) { onWait(i, ec, "write"); });
}

bool Relay::closedFromOutside() const {
  return !client_->is_open() || !backend_->is_open();
}

void Relay::onWait(int i, const boost::system::error_code& ec, const char* op) {
  --pending_;
  Direction& d = dirs_[i];
  if (stopping_) {
    // Cut short by the relay's own end, unless the owner closed a socket meanwhile: then this
    // direction failed as well.
    if (ec && !d.err && closedFromOutside()) d.err = socketError(op, ec);
    opDone();
    return;
  }
  if (ec) {
    d.err = socketError(op, ec);
    stop();
    return;
  }
  run(i);
  if (!stopping_) watchUncovered();
}

// Moves what the source has ready, writing each piece in full before the next read, until the
// source would block (then waits for it, holding no buffer or pipe), the destination would
// block (then waits for that), or the direction ends.
void Relay::run(int i) {
  noteActivity();
  Direction& d = dirs_[i];
  for (;;) {
    if (d.held > 0 || d.off < d.len) {
      switch (flush(i)) {
        case Step::moved:
          continue;
        case Step::blocked:
          waitWritable(i);
          return;
        case Step::stopped:
          stop();
          return;
      }
    }
    if (d.drained) {
      d.drained = false;
      release(d);
      waitReadable(i);
      return;
    }
    switch (fill(i)) {
      case Step::moved:
        continue;
      case Step::blocked:
        release(d);
        waitReadable(i);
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

Relay::Step Relay::fill(int i) {
  Direction& d = dirs_[i];
  // Without a pipe (budget spent, out of descriptors) this round goes through a buffer.
  if (splice_ && d.bulk && (d.pipe.ok() || detail::takePipe(d.pipe))) return spliceIntoPipe(i);
  return readIntoBuffer(i);
}

// Only bytes that reached the destination count.
Relay::Step Relay::flush(int i) {
  return dirs_[i].held > 0 ? spliceFromPipe(i) : writeFromBuffer(i);
}

Relay::Step Relay::readIntoBuffer(int i) {
  Direction& d = dirs_[i];
  if (d.buf == nullptr) d.buf = detail::takeBuffer();
  boost::system::error_code ec;
  std::size_t n = src(i).read_some(asio::buffer(d.buf, detail::kBufferSize), ec);
  if (ec == asio::error::would_block) return Step::blocked;
  if (ec == asio::error::eof) return Step::stopped;
  if (ec) {
    d.err = socketError("read", ec);
    return Step::stopped;
  }
  d.off = 0;
  d.len = static_cast<uint32_t>(n);
  d.bulk = n >= detail::kSpliceFrom;
  d.drained = !d.bulk;
  return Step::moved;
}

Relay::Step Relay::writeFromBuffer(int i) {
  Direction& d = dirs_[i];
  boost::system::error_code ec;
  std::size_t n = dst(i).write_some(asio::buffer(d.buf + d.off, d.len - d.off), ec);
  if (ec == asio::error::would_block) return Step::blocked;
  if (ec) {
    d.err = socketError("write", ec);
    return Step::stopped;
  }
  if (n == 0) {
    d.err = ErrShortWrite();
    return Step::stopped;
  }
  d.off += static_cast<uint32_t>(n);
  d.bytes += static_cast<int64_t>(n);
  return Step::moved;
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

// A read wait on a socket, or a write wait into it, wakes on an error or hang-up there. A socket
// whose reader is blocked writing elsewhere while nothing writes into it is watched by an error
// wait of its own, so that a reset there ends the relay instead of going unnoticed until the
// other side moves. An idle relay arms none. Nor is a socket watched once its reader has seen
// end of stream: its peer sends nothing more, and a reset that follows matters only to bytes
// sent there, which the direction writing there finds when it writes; so a short exchange
// costs no extra wait.
void Relay::watchUncovered() {
  for (int s = 0; s < 2; ++s) {
    if (watching_[s] || hungUp_[s]) continue;
    // Direction s reads socket s; direction 1 - s writes into it.
    if (dirs_[s].state != State::writing || dirs_[1 - s].state == State::writing) continue;
    watching_[s] = true;
    ++pending_;
    sock(s).async_wait(sockopt::TcpSocket::wait_error,
                       [this, s](const boost::system::error_code& ec) { onWatch(s, ec); });
  }
}

void Relay::onWatch(int s, const boost::system::error_code& ec) {
  --pending_;
  watching_[s] = false;
  if (stopping_) {
    opDone();
    return;
  }
  if (ec) {
    failSocket(s, ec);
    return;
  }
  const int fd = sock(s).native_handle();
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr != 0) {
    failSocket(s, boost::system::error_code(soErr, asio::error::get_system_category()));
    return;
  }
  // No error: either both ends have shut down cleanly (the hang-up stays, so waiting again
  // would wake at once, and nothing can fail any more), or urgent data arrived, which is not
  // relayed: drop it so that the wait does not wake again for it.
  pollfd p{fd, POLLPRI, 0};
  if (::poll(&p, 1, 0) == 1) {
    if ((p.revents & POLLHUP) != 0) {
      hungUp_[s] = true;
    } else if ((p.revents & POLLPRI) != 0) {
      char c;
      (void)::recv(fd, &c, 1, MSG_OOB | MSG_DONTWAIT);
    }
  }
  watchUncovered();
}

// Reports a failure of socket `s` where the next operation on it would have: in the direction
// reading it, or once that has ended, in the direction writing into it.
void Relay::failSocket(int s, const boost::system::error_code& ec) {
  if (dirs_[s].state != State::ended) {
    dirs_[s].err = socketError("read", ec);
  } else {
    dirs_[1 - s].err = socketError("write", ec);
  }
  stop();
}

void Relay::armIdleTimer() {
  ++pending_;
  idle_->timer.expires_at(saturatingAdd(idle_->last, idle_->timeout));
  idle_->timer.async_wait([this](const boost::system::error_code& ec) { onIdleTimer(ec); });
}

void Relay::onIdleTimer(const boost::system::error_code& ec) {
  --pending_;
  if (stopping_ || ec) {
    opDone();
    return;
  }
  // The handlers' wake-ups miss what the kernel moves on its own: a direction blocked in a
  // write wakes only once a good part of a send buffer of megabytes has drained to a slow
  // reader, and bytes arriving while their direction is blocked wake nobody. Such a relay is
  // busy, not idle.
  const Clock::time_point now = Clock::now();
  for (sockopt::TcpSocket* s : {client_, backend_}) {
    if (auto since = sinceKernelMoved(*s)) idle_->last = std::max(idle_->last, now - *since);
  }
  if (now - idle_->last >= idle_->timeout) {
    idleTimedOut_ = true;
    stop();
    return;
  }
  armIdleTimer();  // bytes moved meanwhile: the silence starts at the last of them
}

void Relay::noteActivity() {
  if (idle_) idle_->last = Clock::now();
}

// A plain end of stream: passed on at once (the destination's peer sees it only after every
// byte read from the source has been written), while the other direction carries on. The
// last one is left to the owner, which closes both sockets.
void Relay::end(int i) {
  Direction& d = dirs_[i];
  d.state = State::ended;
  release(d);
  if (dirs_[1 - i].state == State::ended) {
    stop();
    return;
  }
  boost::system::error_code ignored;  // the peer may be gone already
  dst(i).shutdown(sockopt::TcpSocket::shutdown_send, ignored);
}

// Ends the relay: no direction goes on. Whatever is still armed is cancelled, and the owner is
// told once every handler has run, so that nothing touches the relay after that.
void Relay::stop() {
  if (stopping_) return;
  stopping_ = true;
  abortCutStreams();
  for (Direction& d : dirs_) release(d);
  if (pending_ > 0) {
    boost::system::error_code ignored;  // a socket the owner closed has nothing to cancel
    client_->cancel(ignored);
    backend_->cancel(ignored);
    if (idle_) idle_->timer.cancel();
  }
  opDone();
}

// A direction that did not end with its source's end of stream was cut (an error either way,
// the idle timeout). Its destination's peer must not take the owner's close for the end of a
// whole stream: with linger zero that close resets it, and drops what it still queues for
// it. A direction that ended passed its end of stream on, and its peer has it all.
void Relay::abortCutStreams() {
  for (int i = 0; i < 2; ++i) {
    if (dirs_[i].state == State::ended) continue;
    boost::system::error_code ignored;  // closed from outside: nothing left to reset
    dst(i).set_option(asio::socket_base::linger(true, 0), ignored);
  }
}

void Relay::opDone() {
  if (stopping_ && pending_ == 0) asio::post(client_->get_executor(), [this] { complete(); });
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

boost::asio::awaitable<Result> Bidirectional(sockopt::TcpSocket& client,
                                             sockopt::TcpSocket& backend,
                                             std::span<const uint8_t> leftover, Options opts) {
  Relay relay;
  auto relayed = asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
      [&](auto handler) {
        using Handler = decltype(handler);
        struct waiter final : Owner {
          explicit waiter(Handler h) : handler(std::move(h)) {}
          void OnRelayDone(const Result& r) override {
            Handler local(std::move(handler));
            delete this;
            std::move(local)(r);
          }
          Handler handler;
        };
        relay.Start(client, backend, std::vector<uint8_t>(leftover.begin(), leftover.end()),
                    *new waiter(std::move(handler)), opts);
      },
      asio::use_awaitable);
  Result r = co_await std::move(relayed);
  co_return r;
}

}  // namespace ferrox::relay
