// Copies bytes both ways between a client and its backend, half-closing each side as its
// direction ends.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/errors/errors.h"
#include "internal/sockopt/socket.h"

namespace ferrox::relay {

struct Result {
  int64_t BytesUp = 0;        // written to the backend, leftover bytes included
  int64_t BytesDown = 0;      // written to the client
  errors::Error UpErr;        // none when the client simply finished sending
  errors::Error DownErr;      // none when the backend simply finished sending
  bool IdleTimedOut = false;  // ended because no byte moved either way for Options::IdleTimeout
};

struct Options {
  // Between TCP sockets, move bulk bytes inside the kernel with splice(2) where it pays. The
  // caller (serve) decides; it must be false unless SIGPIPE is ignored or handled process-wide.
  bool Splice = false;
  // No byte in either direction for this long ends the relay (Result::IdleTimedOut). Bytes the
  // kernel moves on its own (a send buffer draining to a slow reader) count as well. Zero: none.
  std::chrono::nanoseconds IdleTimeout{0};
};

// Told once when the relay is over. Always invoked from a handler posted to the sockets'
// executor, never from inside Start. The owner may destroy the Relay from inside the call and
// is expected to close both sockets there (the relay leaves the last end of stream to that close).
class Owner {
 public:
  virtual void OnRelayDone(const Result& r) = 0;

 protected:
  ~Owner() = default;
};

namespace detail {

// A pipe borrowed from the pool for splicing.
struct Pipe {
  int readFd = -1;
  int writeFd = -1;
  uint32_t capacity = 0;
  bool ok() const { return readFd >= 0; }
};

struct IdleTimer;

}  // namespace detail

// One relay between two TCP sockets driven by completion handlers (no coroutine frame). Lives
// inside the connection object. Start must be called on the sockets' executor (which runs one
// handler at a time: an io_context run by one thread). Writes `leftover` to the backend first.
//
// A plain end of stream from one side is passed on to the other and the other direction goes
// on; an error or hang-up of either socket ends the whole relay, even while the other direction
// is blocked. It never closes either socket, but leaves both in non-blocking mode, and sets
// linger zero on each socket whose incoming stream it cut (an error, the idle timeout), so that
// the owner's close resets that peer instead of ending its stream as if it were whole. An idle
// relay holds no buffer and no pipe: its state is this object and the readiness waits it keeps
// armed.
class Relay {
 public:
  Relay();
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void Start(sockopt::TcpSocket& client, sockopt::TcpSocket& backend, std::vector<uint8_t> leftover,
             Owner& owner, const Options& opts);

  // The outcome; complete once OnRelayDone ran.
  Result result() const;

 private:
  enum class Step : uint8_t { moved, blocked, stopped };
  // What a direction is doing between handlers.
  enum class State : uint8_t { idle, reading, writing, ended };

  struct Direction {
    int64_t bytes = 0;  // written to the destination
    errors::Error err;
    uint8_t* buf = nullptr;
    uint32_t off = 0, len = 0;  // buffered bytes not yet written
    detail::Pipe pipe;
    uint32_t held = 0;  // bytes in the pipe, taken from the source and not yet written
    State state = State::idle;
    // The last read was small: the source is most likely empty for now, so the next read
    // would only say so, and the readiness wait tells instead. After a large read more is
    // likely to be there already, and reading on is cheaper than waiting.
    bool drained = false;
    bool bulk = false;  // the last read was large: splice the next one (splice mode only)
  };

  sockopt::TcpSocket& sock(int s) { return s == 0 ? *client_ : *backend_; }
  sockopt::TcpSocket& src(int i) { return sock(i); }
  sockopt::TcpSocket& dst(int i) { return sock(1 - i); }

  void writeLeftover();
  void startCopying();
  void run(int i);
  Step fill(int i);
  Step flush(int i);
  Step readIntoBuffer(int i);
  Step writeFromBuffer(int i);
  Step spliceIntoPipe(int i);
  Step spliceFromPipe(int i);
  void release(Direction& d);
  void waitReadable(int i);
  void waitWritable(int i);
  void onWait(int i, const boost::system::error_code& ec, const char* op);
  void watchUncovered();
  void onWatch(int s, const boost::system::error_code& ec);
  void failSocket(int s, const boost::system::error_code& ec);
  bool closedFromOutside() const;
  void armIdleTimer();
  void onIdleTimer(const boost::system::error_code& ec);
  void noteActivity();
  void end(int i);
  void stop();
  void abortCutStreams();
  void opDone();
  void complete();

  sockopt::TcpSocket* client_ = nullptr;
  sockopt::TcpSocket* backend_ = nullptr;
  Owner* owner_ = nullptr;
  std::array<Direction, 2> dirs_;  // up (client to backend), down
  std::vector<uint8_t> leftover_;
  std::unique_ptr<detail::IdleTimer> idle_;  // only with an idle timeout
  uint16_t pending_ = 0;                     // waits and timers whose handler has yet to run
  bool splice_ = false;
  bool stopping_ = false;
  bool idleTimedOut_ = false;
  std::array<bool, 2> watching_{};  // an error wait is armed on the socket (client, backend)
  std::array<bool, 2> hungUp_{};    // the socket hung up without error: nothing more to watch
};

// Thin awaitable over the owner interface, for tests and the benchmark: must be co_awaited on
// the executor owning both sockets. Does NOT close the sockets (a cut one is left to reset on
// its close, as above).
boost::asio::awaitable<Result> Bidirectional(sockopt::TcpSocket& client,
                                             sockopt::TcpSocket& backend,
                                             std::span<const uint8_t> leftover, Options opts = {});

// Copy buffers currently lent out, process-wide. An idle relay holds none.
int64_t BuffersInUse();
// Pipes currently lent out by the splice path, process-wide. An idle relay holds none.
int64_t PipesInUse();
// Capacity of every pipe the process holds for splicing, lent out or kept for reuse.
int64_t PipeBytesInUse();
// The most pipe capacity the process may hold for splicing; past it, and whenever the kernel
// refuses a large pipe, relays copy through buffers instead.
int64_t PipeBudget();
void SetPipeBudget(int64_t bytes);

// The error reported when a write takes no bytes yet reports no failure.
const errors::Error& ErrShortWrite();

// None for none and for the bare end-of-stream and closed-connection values; any other error
// (including one that wraps either of those) is kept.
errors::Error normalizeNetworkError(const errors::Error& err);

}  // namespace ferrox::relay
