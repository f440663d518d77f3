// The relay's machinery, generic over the stream type so that tests can drive it with other
// sockets. Not part of the package's interface.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/errors/errors.h"
#include "internal/relay/relay.h"

namespace ferrox::relay {

// Bytes per system call decide bulk speed; below ~128 KiB a large share of it is lost.
inline constexpr std::size_t kBufferSize = 128 * 1024;

// Reads at least this large make a direction splice its next reads; smaller ones make it copy
// through a buffer, which costs the kernel less than a pipe for a few bytes (ping-pong and
// short exchanges).
inline constexpr std::size_t kSpliceFrom = 32 * 1024;

// Copy buffers currently lent out, process-wide. An idle relay holds none.
int64_t BuffersInUse();

// The error reported when a write takes no bytes yet reports no failure.
const errors::Error& ErrShortWrite();

// "read: connection reset by peer" and the like.
errors::Error socketError(std::string_view op, const boost::system::error_code& ec);

// None for none and for the bare end-of-stream and closed-connection values; any other error
// (including one that wraps either of those) is kept.
errors::Error normalizeNetworkError(const errors::Error& err);

// How TCP-to-TCP relays move their bytes.
enum class CopyMode { copy, splice };

// The mode in force: splice unless overridden.
CopyMode relayMode();
// Overrides the mode for relays started from now on (tests and the benchmark).
void setRelayMode(CopyMode mode);

// Pipes currently lent out by the splice path, process-wide. An idle relay holds none.
int64_t PipesInUse();

namespace detail {

// A kBufferSize buffer from this thread's pool; allocates only when the pool is empty.
uint8_t* takeBuffer();
void giveBuffer(uint8_t* buf);

// A pipe from this thread's pool, or a new one; false when none can be had (out of
// descriptors).
bool takePipe(Pipe& p);
// Returns a pipe taken by takePipe. Only an empty pipe is pooled: bytes left in one by a failed
// direction would otherwise reach the next connection that takes it.
void givePipe(Pipe& p, bool empty);

// A splice into a reset socket raises SIGPIPE (there is no MSG_NOSIGNAL for it), which kills a
// process that left the default action in place; the buffered copy suppresses the signal per
// send, so it is the safe choice there.
bool sigpipeIsHarmless();

// splice(2) between a socket and a pipe, non-blocking: bytes moved, or -1 with errno set.
ssize_t spliceOnce(int from, int to, std::size_t len);

boost::system::error_code lastError();

template <typename Stream>
concept TcpSocket = std::is_same_v<Stream, boost::asio::ip::tcp::socket>;

// Half-closing is done only on TCP sockets; errors are ignored because the peer may already
// be gone.
template <typename Stream>
void closeWrite(Stream& s) {
  if constexpr (TcpSocket<Stream>) {
    boost::system::error_code ec;
    s.shutdown(boost::asio::socket_base::shutdown_send, ec);
  }
}

}  // namespace detail

template <typename Stream>
BasicPump<Stream>::~BasicPump() {
  for (Direction& d : dirs_) release(d);
}

template <typename Stream>
void BasicPump<Stream>::Start(Stream& client, Stream& backend, std::vector<uint8_t> leftover,
                              DoneFn done, void* arg, bool closedAfter) {
  done_ = done;
  arg_ = arg;
  closedAfter_ = closedAfter;
  leftover_ = std::move(leftover);
  dirs_[0].src = &client;
  dirs_[0].dst = &backend;
  dirs_[1].src = &backend;
  dirs_[1].dst = &client;
  if constexpr (detail::TcpSocket<Stream>) {
    splice_ = relayMode() == CopyMode::splice && detail::sigpipeIsHarmless();
  }
  starting_ = true;
  // Reads and writes are tried directly after a readiness wait; a blocking socket would stall
  // the whole thread if the bytes were gone by then. Checking the flag first spares a system
  // call when the owner has set it already.
  boost::system::error_code ec;
  for (Stream* s : {&client, &backend}) {
    if (!ec && !s->non_blocking()) s->non_blocking(true, ec);
  }
  if (ec) {
    for (Direction& d : dirs_) {
      d.err = socketError("read", ec);
      d.ended = true;
    }
  } else {
    writeLeftover();
  }
  starting_ = false;
  // A relay over before it waited for anything reports from a handler all the same, so that
  // the caller never sees `done` run inside Start.
  if (deferred_) {
    boost::asio::post(client.get_executor(), [this] { complete(); });
  }
}

template <typename Stream>
void BasicPump<Stream>::writeLeftover() {
  Stream& backend = *dirs_[0].dst;
  while (leftoverDone_ < leftover_.size()) {
    boost::system::error_code ec;
    std::size_t n = backend.write_some(
        boost::asio::buffer(leftover_.data() + leftoverDone_, leftover_.size() - leftoverDone_),
        ec);
    leftoverDone_ += n;
    if (ec == boost::asio::error::would_block) {
      backend.async_wait(Stream::wait_write, [this](const boost::system::error_code& waitEc) {
        if (!waitEc) {
          writeLeftover();
          return;
        }
        leftoverErr_ = errors::Wrap("write buffered payload", socketError("write", waitEc));
        for (Direction& d : dirs_) d.ended = true;
        maybeFinish();
      });
      return;
    }
    errors::Error err;
    if (ec) {
      err = socketError("write", ec);
    } else if (n == 0) {
      err = ErrShortWrite();
    }
    if (err) {
      // Nothing is copied and nothing half-closed once the buffered payload failed.
      leftoverErr_ = errors::Wrap("write buffered payload", err);
      for (Direction& d : dirs_) d.ended = true;
      maybeFinish();
      return;
    }
  }
  std::vector<uint8_t>().swap(leftover_);  // an idle relay keeps nothing it has written
  startCopying();
}

template <typename Stream>
void BasicPump<Stream>::startCopying() {
  // Whatever was ready has just been read along with the header, and a fresh backend has
  // rarely sent anything yet: waiting first saves a read that would only say "not yet".
  waitReadable(0);
  waitReadable(1);
}

template <typename Stream>
void BasicPump<Stream>::waitReadable(int i) {
  dirs_[i].src->async_wait(Stream::wait_read, [this, i](const boost::system::error_code& ec) {
    if (ec) {
      dirs_[i].err = socketError("read", ec);
      end(i);
    } else {
      run(i);
    }
  });
}

template <typename Stream>
void BasicPump<Stream>::waitWritable(int i) {
  dirs_[i].dst->async_wait(Stream::wait_write, [this, i](const boost::system::error_code& ec) {
    if (ec) {
      dirs_[i].err = socketError("write", ec);
      end(i);
    } else {
      run(i);
    }
  });
}

// Moves what the source has ready, writing each piece in full before the next read, until the
// source would block (then waits for it, holding no buffer or pipe), the destination would
// block (then waits for that), or the direction ends.
template <typename Stream>
void BasicPump<Stream>::run(int i) {
  Direction& d = dirs_[i];
  for (;;) {
    if (d.held > 0 || d.off < d.len) {
      switch (flush(d)) {
        case Step::moved:
          continue;
        case Step::blocked:
          waitWritable(i);
          return;
        case Step::stopped:
          end(i);
          return;
      }
    }
    if (d.drained) {
      d.drained = false;
      release(d);
      waitReadable(i);
      return;
    }
    switch (fill(d)) {
      case Step::moved:
        continue;
      case Step::blocked:
        release(d);
        waitReadable(i);
        return;
      case Step::stopped:
        end(i);
        return;
    }
  }
}

template <typename Stream>
typename BasicPump<Stream>::Step BasicPump<Stream>::fill(Direction& d) {
  if constexpr (detail::TcpSocket<Stream>) {
    // Without a pipe (out of descriptors) this round goes through a buffer instead.
    if (splice_ && d.bulk && (d.pipe.ok() || detail::takePipe(d.pipe))) {
      for (;;) {
        ssize_t n = detail::spliceOnce(d.src->native_handle(), d.pipe.writeFd, d.pipe.capacity);
        // The pipe is empty before every fill, so "would block" can only mean the source is.
        if (n > 0) {
          d.held = static_cast<uint32_t>(n);
          d.bulk = d.held >= kSpliceFrom;
          d.drained = !d.bulk;
          return Step::moved;
        }
        if (n == 0) {
          d.err = errors::ErrEOF();
          return Step::stopped;
        }
        if (errno == EAGAIN) return Step::blocked;
        if (errno != EINTR) {
          d.err = socketError("read", detail::lastError());
          return Step::stopped;
        }
      }
    }
  }
  if (d.buf == nullptr) d.buf = detail::takeBuffer();
  boost::system::error_code ec;
  std::size_t n = d.src->read_some(boost::asio::buffer(d.buf, kBufferSize), ec);
  if (ec == boost::asio::error::would_block) return Step::blocked;
  if (ec == boost::asio::error::eof) {
    d.err = errors::ErrEOF();
    return Step::stopped;
  }
  if (ec) {
    d.err = socketError("read", ec);
    return Step::stopped;
  }
  d.off = 0;
  d.len = static_cast<uint32_t>(n);
  d.bulk = n >= kSpliceFrom;
  d.drained = !d.bulk;
  return Step::moved;
}

// Only bytes that reached the destination count.
template <typename Stream>
typename BasicPump<Stream>::Step BasicPump<Stream>::flush(Direction& d) {
  if constexpr (detail::TcpSocket<Stream>) {
    if (d.held > 0) {
      for (;;) {
        ssize_t m = detail::spliceOnce(d.pipe.readFd, d.dst->native_handle(), d.held);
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
          d.err = socketError("write", detail::lastError());
          return Step::stopped;
        }
      }
    }
  }
  boost::system::error_code ec;
  std::size_t n = d.dst->write_some(boost::asio::buffer(d.buf + d.off, d.len - d.off), ec);
  if (ec == boost::asio::error::would_block) return Step::blocked;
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

template <typename Stream>
void BasicPump<Stream>::release(Direction& d) {
  if (d.pipe.ok()) detail::givePipe(d.pipe, d.held == 0);
  d.held = 0;
  if (d.buf != nullptr) {
    detail::giveBuffer(d.buf);
    d.buf = nullptr;
  }
  d.off = d.len = 0;
}

// Passes the direction's end on: the destination's peer sees end of stream only after every
// byte read from the source has been written.
template <typename Stream>
void BasicPump<Stream>::end(int i) {
  Direction& d = dirs_[i];
  d.ended = true;
  release(d);
  if (!closedAfter_ || !dirs_[1 - i].ended) detail::closeWrite(*d.dst);
  maybeFinish();
}

template <typename Stream>
void BasicPump<Stream>::maybeFinish() {
  if (!dirs_[0].ended || !dirs_[1].ended) return;
  if (starting_) {
    deferred_ = true;
  } else {
    complete();
  }
}

template <typename Stream>
void BasicPump<Stream>::complete() {
  // Last: the owner may destroy the pump from here.
  done_(arg_);
}

template <typename Stream>
Result BasicPump<Stream>::result() const {
  Result r;
  r.BytesUp = static_cast<int64_t>(leftoverDone_) + dirs_[0].bytes;
  r.BytesDown = dirs_[1].bytes;
  r.UpErr = leftoverErr_ ? leftoverErr_ : normalizeNetworkError(dirs_[0].err);
  r.DownErr = normalizeNetworkError(dirs_[1].err);
  return r;
}

// The pump as an awaitable, for any stream type.
template <typename Stream>
boost::asio::awaitable<Result> bidirectional(Stream& client, Stream& backend,
                                             std::span<const uint8_t> leftover) {
  BasicPump<Stream> pump;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        using Handler = decltype(handler);
        auto* h = new Handler(std::move(handler));
        pump.Start(
            client, backend, std::vector<uint8_t>(leftover.begin(), leftover.end()),
            [](void* arg) {
              auto* hp = static_cast<Handler*>(arg);
              Handler local(std::move(*hp));
              delete hp;
              std::move(local)();
            },
            h);
      },
      boost::asio::use_awaitable);
  co_return pump.result();
}

}  // namespace ferrox::relay
