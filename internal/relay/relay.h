// Copies bytes both ways between a client and its backend, half-closing each side as its
// direction ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/errors/errors.h"

namespace ferrox::relay {

struct Result {
  int64_t BytesUp = 0;    // written to the backend, leftover bytes included
  int64_t BytesDown = 0;  // written to the client
  errors::Error UpErr;    // none when the client simply finished sending
  errors::Error DownErr;  // none when the backend simply finished sending
};

namespace detail {

// A pipe borrowed from the per-thread pool for splicing.
struct Pipe {
  int readFd = -1;
  int writeFd = -1;
  uint32_t capacity = 0;
  bool ok() const { return readFd >= 0; }
};

}  // namespace detail

// One relay, driven by completion handlers rather than a coroutine: its whole state is this
// object plus the two readiness waits it keeps armed, so an idle relay costs a few hundred
// bytes. Buffers and pipes are borrowed only while data flows.
template <typename Stream>
class BasicPump {
 public:
  using DoneFn = void (*)(void* arg);

  BasicPump() = default;
  BasicPump(const BasicPump&) = delete;
  BasicPump& operator=(const BasicPump&) = delete;
  ~BasicPump();

  // Writes `leftover` to the backend (and frees it), then copies both ways until both
  // directions have ended.
  // Every step runs on the sockets' executor, which must never run two of its handlers at
  // once (a strand, or an io_context run by one thread); Start must be called from it too.
  // `done(arg)` is called once, from a handler of that executor, when the relay is over; the
  // pump and both sockets must stay alive until then, and the pump may be
  // destroyed from inside `done`. Never closes either socket (closing them from the executor
  // ends the relay promptly) but leaves them in non-blocking mode. Between TCP sockets the
  // bytes move inside the kernel through pooled pipes (splice), with a buffered copy as the
  // fallback. An owner that closes both sockets as soon as `done` runs says so with
  // `closedAfter`: the direction that ends last then leaves its end of stream to the close
  // instead of a shutdown of its own.
  void Start(Stream& client, Stream& backend, std::vector<uint8_t> leftover, DoneFn done, void* arg,
             bool closedAfter = false);

  // The outcome; complete once `done` has been called (empty for a pump never started).
  Result result() const;

 private:
  enum class Step { moved, blocked, stopped };

  struct Direction {
    Stream* src = nullptr;
    Stream* dst = nullptr;
    int64_t bytes = 0;
    errors::Error err;
    bool ended = false;
    // The last read was small: the source is most likely empty for now, so the next read
    // would only say so, and the readiness wait tells instead. After a large read more is
    // likely to be there already, and reading on is cheaper than waiting.
    bool drained = false;
    bool bulk = false;  // the last read was large: splice the next one (splice mode only)
    detail::Pipe pipe;
    uint32_t held = 0;          // bytes in the pipe, taken from the source and not yet written
    uint32_t off = 0, len = 0;  // buffered bytes not yet written
    uint8_t* buf = nullptr;
  };

  void writeLeftover();
  void startCopying();
  void run(int i);
  Step fill(Direction& d);
  Step flush(Direction& d);
  void release(Direction& d);
  void waitReadable(int i);
  void waitWritable(int i);
  void end(int i);
  void maybeFinish();
  void complete();

  std::array<Direction, 2> dirs_;  // up (client to backend), down
  std::vector<uint8_t> leftover_;
  std::size_t leftoverDone_ = 0;
  errors::Error leftoverErr_;
  DoneFn done_ = nullptr;
  void* arg_ = nullptr;
  bool starting_ = false;
  bool deferred_ = false;
  bool closedAfter_ = false;
  bool splice_ = false;  // TCP sockets, splice mode, and SIGPIPE cannot kill the process
};

using Pump = BasicPump<boost::asio::ip::tcp::socket>;
extern template class BasicPump<boost::asio::ip::tcp::socket>;

// The pump as an awaitable: must be co_awaited on the executor that owns both sockets.
// `leftover` must stay valid until the returned awaitable completes.
boost::asio::awaitable<Result> Bidirectional(boost::asio::ip::tcp::socket& client,
                                             boost::asio::ip::tcp::socket& backend,
                                             std::span<const uint8_t> leftover);

}  // namespace ferrox::relay
