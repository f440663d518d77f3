// Byte sources for the header reader's fuzz targets: the stream comes in scripted chunk sizes,
// cycling through them, through either branch of the reader.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "internal/errors/errors.h"

namespace ferrox::fuzz {

// Chunk sizes from input bytes; 255 stands for "as much as the reader asks for".
inline std::vector<size_t> Chunks(const uint8_t* data, size_t n) {
  std::vector<size_t> chunks;
  for (size_t i = 0; i < n; ++i) chunks.push_back(data[i] == 255 ? SIZE_MAX : data[i]);
  return chunks;
}

// ReadSome delivers the next chunk; a chunk of 0 is an empty read. End of stream comes with
// the last data or on a read of its own.
class ScriptedSource {
 public:
  ScriptedSource(std::vector<size_t> chunks, std::string_view stream, bool eofWithData)
      : chunks_(std::move(chunks)), stream_(stream), eofWithData_(eofWithData) {}

  boost::asio::awaitable<std::pair<errors::Error, size_t>> ReadSome(
      boost::asio::mutable_buffer buf) {
    auto got = next(buf, chunks_[next_++ % chunks_.size()]);
    if (got.second == 0 && !got.first) {
      ++emptyRun;
    } else {
      emptyRun = 0;
    }
    co_return got;
  }

  size_t delivered = 0;
  size_t lastStart = 0;  // where the last read before end of stream began
  int reads = 0;
  int emptyRun = 0;

 protected:
  std::pair<errors::Error, size_t> next(boost::asio::mutable_buffer buf, size_t chunk) {
    FUZZ_CHECK(!eofSent_, std::string("read after end of stream"));
    ++reads;
    const size_t left = stream_.size() - delivered;
    if (left == 0) {
      eofSent_ = true;
      return {errors::ErrEOF(), 0};
    }
    const size_t n = std::min({chunk, buf.size(), left});
    std::memcpy(buf.data(), stream_.data() + delivered, n);
    lastStart = delivered;
    delivered += n;
    if (n > 0 && n == left && eofWithData_) {
      eofSent_ = true;
      return {errors::ErrEOF(), n};
    }
    return {errors::Error(), n};
  }

  std::vector<size_t> chunks_;
  std::string_view stream_;
  bool eofWithData_;
  bool eofSent_ = false;
  size_t next_ = 0;
};

// The non-blocking branch: a chunk of 0 is "nothing yet", after which the reader waits (and
// the next chunk may say "nothing yet" again, as a spurious wake-up would). A reader that waits
// kMaxWaits times in a row without data meets the deadline, as on a socket.
class WaitingScriptedSource : public ScriptedSource {
 public:
  static constexpr int kMaxWaits = 100;

  using ScriptedSource::ScriptedSource;

  std::optional<std::pair<errors::Error, size_t>> TryRead(boost::asio::mutable_buffer buf) {
    const size_t chunk = chunks_[next_++ % chunks_.size()];
    if (chunk == 0 && delivered < stream_.size()) return std::nullopt;
    waitRun = 0;
    return next(buf, chunk);
  }

  boost::asio::awaitable<errors::Error> WaitReadable() {
    FUZZ_CHECK(!eofSent_, std::string("wait after end of stream"));
    ++waits;
    if (++waitRun >= kMaxWaits) {
      eofSent_ = true;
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

}  // namespace ferrox::fuzz
