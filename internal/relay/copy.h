// Building blocks of the relay, generic over the stream type so that tests can drive them
// with other sockets and scripted streams. Not part of the package's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/errors/errors.h"
#include "internal/relay/relay.h"

namespace ferrox::relay {

// Bytes per system call decide bulk speed; below ~128 KiB a large share of it is lost.
inline constexpr std::size_t kBufferSize = 128 * 1024;

inline constexpr std::string_view kUp = "up";
inline constexpr std::string_view kDown = "down";

// A copy buffer borrowed from the pool for as long as data flows. Buffers are cached per
// thread, so taking and returning one takes no lock and allocates nothing once warm.
class BufferLease {
 public:
  BufferLease();
  ~BufferLease();
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;

  uint8_t* data() const { return data_; }
  static constexpr std::size_t size() { return kBufferSize; }

 private:
  uint8_t* data_;
};

// Copy buffers currently lent out, process-wide. An idle relay holds none.
int64_t BuffersInUse();

// The error reported when a write takes no bytes yet reports no failure.
const errors::Error& ErrShortWrite();

// "read: connection reset by peer" and the like.
errors::Error socketError(std::string_view op, const boost::system::error_code& ec);

// None for none and for the bare end-of-stream and closed-connection values; any other error
// (including one that wraps either of those) is kept.
errors::Error normalizeNetworkError(const errors::Error& err);

// Bytes moved and how the move ended.
struct Transfer {
  int64_t bytes = 0;
  errors::Error err;
};

// The report of one copy half.
struct copyResult {
  std::string_view direction;
  int64_t bytes = 0;
  errors::Error err;
};

inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

template <typename Stream>
concept TcpSocket = requires {
  typename Stream::protocol_type;
}
&&std::is_same_v<typename Stream::protocol_type, boost::asio::ip::tcp>;

// Half-closing is done only on TCP sockets; errors are ignored because the peer may already
// be gone.
template <typename Stream>
void closeWrite(Stream& s) {
  if constexpr (TcpSocket<Stream>) {
    boost::system::error_code ec;
    s.shutdown(boost::asio::socket_base::shutdown_send, ec);
  }
}

template <typename Stream>
void closeRead(Stream& s) {
  if constexpr (TcpSocket<Stream>) {
    boost::system::error_code ec;
    s.shutdown(boost::asio::socket_base::shutdown_receive, ec);
  }
}

// Writes all of `data`, returning how much went out before any failure.
template <typename Stream>
boost::asio::awaitable<Transfer> writeAll(Stream& dst, std::span<const uint8_t> data) {
  Transfer out;
  while (static_cast<std::size_t>(out.bytes) < data.size()) {
    auto done = static_cast<std::size_t>(out.bytes);
    auto rest = boost::asio::buffer(data.data() + done, data.size() - done);
    auto [ec, n] = co_await dst.async_write_some(rest, kNoThrow);
    out.bytes += static_cast<int64_t>(n);
    if (ec) {
      out.err = socketError("write", ec);
      co_return out;
    }
    if (n == 0) {
      out.err = ErrShortWrite();
      co_return out;
    }
  }
  co_return out;
}

// How TCP-to-TCP copies move their bytes.
enum class CopyMode { copy, splice };

// The mode in force: splice unless overridden.
CopyMode relayMode();
// Overrides the mode for copies started from now on (tests and the benchmark).
void setRelayMode(CopyMode mode);

// Pipes currently lent out by the splice path, process-wide. An idle relay holds none.
int64_t PipesInUse();

// Moves what the source has ready through a borrowed buffer, until the source would block
// (true: the direction goes on) or the direction ends (false, with `out.err` set; the bare
// end-of-stream error at end of stream).
template <typename Stream>
boost::asio::awaitable<bool> copyReady(Stream& dst, Stream& src, Transfer& out) {
  BufferLease buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = src.read_some(boost::asio::buffer(buf.data(), buf.size()), ec);
    if (ec == boost::asio::error::would_block) co_return true;
    if (ec == boost::asio::error::eof) {
      out.err = errors::ErrEOF();
      co_return false;
    }
    if (ec) {
      out.err = socketError("read", ec);
      co_return false;
    }
    Transfer w = co_await writeAll(dst, std::span<const uint8_t>(buf.data(), n));
    out.bytes += w.bytes;
    if (w.err) {
      out.err = w.err;
      co_return false;
    }
  }
}

// Copies one direction between two TCP sockets through a pooled pipe, so the bytes never
// enter the process; same contract as bufferedStream, which it falls back to when no pipe
// can be had or when SIGPIPE would kill the process.
boost::asio::awaitable<Transfer> spliceStream(boost::asio::ip::tcp::socket& dst,
                                              boost::asio::ip::tcp::socket& src);

// One direction's buffered copy loop. No buffer is held while the source is idle: wait for
// readability, then borrow a buffer and drain the source until it would block, writing each
// piece in full before the next read. At end of stream it reports the bare end-of-stream
// error.
template <typename Stream>
boost::asio::awaitable<Transfer> bufferedStream(Stream& dst, Stream& src) {
  Transfer out;
  boost::system::error_code ec;
  // Reads are attempted directly after the readiness wait; a blocking socket would stall the
  // whole thread if the data were gone by then.
  if (!src.non_blocking()) src.non_blocking(true, ec);
  if (ec) {
    out.err = socketError("read", ec);
    co_return out;
  }
  for (;;) {
    auto [waitEc] = co_await src.async_wait(Stream::wait_read, kNoThrow);
    if (waitEc) {
      out.err = socketError("read", waitEc);
      co_return out;
    }
    auto round = copyReady(dst, src, out);
    if (!co_await std::move(round)) co_return out;
  }
}

// One direction's copy: the in-kernel path between two TCP sockets when the splice mode is
// on, the buffered loop otherwise.
template <typename Stream>
boost::asio::awaitable<Transfer> copyStream(Stream& dst, Stream& src) {
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
    if (relayMode() == CopyMode::splice) {
      auto spliced = spliceStream(dst, src);
      co_return co_await std::move(spliced);
    }
  }
  auto copied = bufferedStream(dst, src);
  co_return co_await std::move(copied);
}

// Copies one direction, then passes its end on: the destination's peer sees end of stream
// only after every byte read from the source has been written.
template <typename Stream>
boost::asio::awaitable<copyResult> copyHalf(std::string_view direction, Stream& dst, Stream& src) {
  Transfer t = co_await copyStream(dst, src);
  closeWrite(dst);
  closeRead(src);
  co_return copyResult{direction, t.bytes, t.err};
}

template <typename Stream>
boost::asio::awaitable<Result> bidirectional(Stream& client, Stream& backend,
                                             std::span<const uint8_t> leftover) {
  using namespace boost::asio::experimental::awaitable_operators;
  Result res;
  if (!leftover.empty()) {
    Transfer w = co_await writeAll(backend, leftover);
    res.BytesUp = w.bytes;
    if (w.err) {
      res.UpErr = errors::Wrap("write buffered payload", w.err);
      co_return res;
    }
  }
  auto up = copyHalf(kUp, backend, client);
  auto down = copyHalf(kDown, client, backend);
  // Neither half throws, so both always run to their own end.
  auto both = std::move(up) && std::move(down);
  auto reports = co_await std::move(both);
  for (const copyResult& r : {std::get<0>(reports), std::get<1>(reports)}) {
    if (r.direction == kUp) {
      res.BytesUp += r.bytes;
      res.UpErr = normalizeNetworkError(r.err);
    } else {
      res.BytesDown += r.bytes;
      res.DownErr = normalizeNetworkError(r.err);
    }
  }
  co_return res;
}

}  // namespace ferrox::relay
