// Byte sources for the header reader's tests and fuzz targets: a stream played back in
// scripted read sizes, through either branch of the reader. Free of any test framework so that
// both can use it: a misuse by the reader is recorded in `fault` for the caller to check.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/loop/task.h"

namespace ferrox::testsupport {

// A read size that takes as much as the reader asks for.
inline constexpr std::size_t kWhole = SIZE_MAX;

// ReadSome delivers the stream in pieces of the sizes in `chunks`, taken in turn and cycled; a
// size of 0 is an empty read. After the stream comes `end`, with the last piece when
// `endWithData`, else on a read of its own. Without an end the script has none: a read past
// the stream is a fault, as is any read after the end.
class ScriptedSource {
 public:
  ScriptedSource(std::string stream, std::vector<std::size_t> chunks,
                 std::optional<errors::Error> end = errors::ErrEOF(), bool endWithData = false)
      : stream_(std::move(stream)),
        chunks_(chunks.empty() ? std::vector<std::size_t>{kWhole} : std::move(chunks)),
        end_(std::move(end)),
        endWithData_(endWithData) {}

  loop::Task<std::pair<errors::Error, std::size_t>> ReadSome(boost::asio::mutable_buffer buf) {
    co_return next(buf, nextChunk());
  }

  std::size_t delivered = 0;
  std::size_t lastStart = 0;  // where the last read that gave bytes began
  std::size_t maxAsked = 0;   // the largest buffer the reader offered
  int reads = 0;
  int emptyRun = 0;   // empty reads without an error in a row
  std::string fault;  // what the reader did wrong, if anything

 protected:
  bool more() const { return delivered < stream_.size(); }
  bool endsWithEOF() const { return !end_ || errors::Is(*end_, errors::ErrEOF()); }
  std::size_t nextChunk() { return chunks_[next_++ % chunks_.size()]; }

  void misuse(const char* what) {
    if (fault.empty()) fault = what;
  }

  // The end, once; a read past a script without one gets end of stream and is a fault.
  errors::Error finish() {
    if (ended_) misuse("read after the end");
    ended_ = true;
    if (!end_) {
      misuse("read past the end of the script");
      return errors::ErrEOF();
    }
    return *end_;
  }

  std::pair<errors::Error, std::size_t> next(boost::asio::mutable_buffer buf, std::size_t chunk) {
    ++reads;
    maxAsked = std::max(maxAsked, buf.size());
    const std::size_t left = stream_.size() - delivered;
    if (left == 0) {
      emptyRun = 0;
      return {finish(), 0};
    }
    const std::size_t n = std::min({chunk, buf.size(), left});
    if (n == 0) {
      ++emptyRun;
      return {errors::Error(), 0};
    }
    emptyRun = 0;
    std::memcpy(buf.data(), stream_.data() + delivered, n);
    lastStart = delivered;
    delivered += n;
    if (n == left && endWithData_) return {finish(), n};
    return {errors::Error(), n};
  }

  std::string stream_;
  std::vector<std::size_t> chunks_;
  std::optional<errors::Error> end_;
  bool endWithData_;
  bool ended_ = false;
  std::size_t next_ = 0;
};

// The non-blocking branch: a piece of size 0 while bytes remain is "nothing yet", after which
// the reader waits (and the next piece may say "nothing yet" again, as a spurious wake-up
// would). An end other than end of stream comes from the wait, as a deadline passing does on
// a socket; so does a time-out after kMaxWaits waits in a row without data.
class WaitingScriptedSource : public ScriptedSource {
 public:
  static constexpr int kMaxWaits = 100;

  using ScriptedSource::ScriptedSource;

  std::optional<std::pair<errors::Error, std::size_t>> TryRead(boost::asio::mutable_buffer buf) {
    if (!more() && !endsWithEOF()) return std::nullopt;
    const std::size_t chunk = nextChunk();
    if (chunk == 0 && more()) return std::nullopt;
    waitRun = 0;
    return next(buf, chunk);
  }

  loop::Task<errors::Error> WaitReadable() {
    if (ended_) misuse("waited after the end");
    ++waits;
    if (!more() && !endsWithEOF()) {
      ended_ = true;
      co_return *end_;
    }
    if (++waitRun >= kMaxWaits) {
      ended_ = true;
      co_return Timeout();
    }
    co_return errors::Error();
  }

  static const errors::Error& Timeout() {
    static const errors::Error e =
        errors::FromCode(std::make_error_code(std::errc::timed_out), "i/o timeout");
    return e;
  }

  int waits = 0;
  int waitRun = 0;
};

}  // namespace ferrox::testsupport
