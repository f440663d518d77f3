// PROXY protocol v1: the header line's parser, its reader over any byte source, and the
// error values that name each kind of failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/netip/netip.h"

namespace ferrox::proxyproto {

struct Header {
  std::string Family;  // "TCP4" or "TCP6"
  netip::Addr SourceIP, DestinationIP;
  uint16_t SourcePort = 0, DestinationPort = 0;
};

// Sentinels, compared by identity through the wrap chain.
const errors::Error& ErrMissingPrefix();      // "missing PROXY prefix"
const errors::Error& ErrHeaderTooLong();      // "PROXY v1 header exceeds 107 bytes"
const errors::Error& ErrMalformedHeader();    // "malformed PROXY v1 header"
const errors::Error& ErrUnsupportedFamily();  // "unsupported PROXY protocol family"

// Parses one header line given without its CR LF.
errors::Result<Header> ParseV1Line(std::string_view line);

// The rejection reason word for an error that ReadV1 returned.
std::string_view Reason(const errors::Error& err);

struct ReadResult {
  Header header;
  // Bytes read past the header on success; every byte read on ErrMissingPrefix; else empty.
  std::vector<uint8_t> leftover;
  errors::Error err;
};

namespace detail {

// The reader's state between reads: it owns the accumulated bytes and decides after each
// read whether the header is complete, invalid, or needs more bytes.
class V1Reader {
 public:
  V1Reader();
  ~V1Reader();
  V1Reader(const V1Reader&) = delete;
  V1Reader& operator=(const V1Reader&) = delete;

  // Where the next read goes. The buffer comes from a per-thread cache when first needed.
  boost::asio::mutable_buffer Space();
  // Takes the outcome of one read into Space(); true once the result is decided.
  bool Feed(std::size_t n, const errors::Error& err);
  ReadResult Take() { return std::move(result_); }
  // Gives the buffer back while it holds nothing: a reader waiting for its first bytes then
  // holds no memory.
  void Idle();

 private:
  bool examine(std::size_t before);

  uint8_t* buf_ = nullptr;
  std::size_t len_ = 0;
  int emptyReads_ = 0;
  ReadResult result_;
};

}  // namespace detail

// A source that can say "nothing yet" and wait for bytes without a buffer:
//   src.TryRead(boost::asio::mutable_buffer) -> std::optional<std::pair<errors::Error, size_t>>
//     (nullopt: nothing to read now)
//   co_await src.WaitReadable() -> errors::Error (none once bytes or an end can be read)
template <typename Source>
concept WaitingSource = requires(Source& s, boost::asio::mutable_buffer b) {
  s.TryRead(b);
  s.WaitReadable();
};

// Reads the PROXY v1 line from `src`. A Source is a WaitingSource, or offers
//   co_await src.ReadSome(boost::asio::mutable_buffer) -> std::pair<errors::Error, size_t>
// End of stream is errors::ErrEOF() (possibly together with n > 0).
template <typename Source>
boost::asio::awaitable<ReadResult> ReadV1(Source& src) {
  detail::V1Reader reader;
  for (;;) {
    std::pair<errors::Error, std::size_t> got;
    if constexpr (WaitingSource<Source>) {
      auto now = src.TryRead(reader.Space());
      if (!now) {
        reader.Idle();
        auto wait = src.WaitReadable();
        errors::Error err = co_await std::move(wait);
        if (err && reader.Feed(0, err)) co_return reader.Take();
        continue;
      }
      got = std::move(*now);
    } else {
      auto read = src.ReadSome(reader.Space());
      got = co_await std::move(read);
    }
    if (reader.Feed(got.second, got.first)) co_return reader.Take();
  }
}

}  // namespace ferrox::proxyproto
