// Copies bytes both ways between a client and its backend, half-closing each side as its
// direction ends.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/loop/loop.h"
#include "internal/loop/socket.h"
#include "internal/loop/task.h"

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
  // With Splice, a loop that has time to spare (loop::Loop::HasTimeToSpare) copies anyway:
  // copying costs it more CPU per byte, but the peers' reads and writes cost them less and the
  // flow moves faster. False splices every large read whatever the loop's load (tests of the
  // splice path).
  bool CopyWhileSpare = true;
  // No byte in either direction for this long ends the relay (Result::IdleTimedOut). Bytes the
  // kernel moves on its own (a send buffer draining to a slow reader) count as well. Zero: none.
  std::chrono::nanoseconds IdleTimeout{0};
};

// Told once when the relay is over. Always invoked from a call deferred on the sockets' loop,
// never from inside Start, after the relay has taken itself off both sockets. The owner may
// destroy the Relay from inside the call and is expected to close both sockets there (the
// relay leaves the last end of stream to that close).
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

}  // namespace detail

// One relay between two TCP sockets of one loop, driven by their readiness reports: it is the
// handler of both while it runs, and reads and writes them directly. Lives inside the
// connection object, which must keep it (and both sockets) until OnRelayDone. Start must be
// called on the sockets' loop thread. Writes `leftover` to the backend first.
//
// A plain end of stream from one side is passed on to the other and the other direction goes
// on; an error of either socket ends the whole relay, even while the other direction is
// blocked. It never closes either socket, and sets linger zero on each socket whose incoming
// stream it cut (an error, the idle timeout), so that the owner's close resets that peer
// instead of ending its stream as if it were whole. An idle relay holds no buffer and no pipe:
// its state is this object.
class Relay final : private loop::SocketHandler {
 public:
  Relay();
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void Start(loop::Socket& client, loop::Socket& backend, std::vector<uint8_t> leftover,
             Owner& owner, const Options& opts);

  // The outcome; complete once OnRelayDone ran.
  Result result() const;

 private:
  enum class Step : uint8_t { moved, blocked, stopped };

  struct Direction {
    int64_t bytes = 0;  // written to the destination
    errors::Error err;
    uint8_t* buf = nullptr;
    uint32_t off = 0, len = 0;  // buffered bytes not yet written
    detail::Pipe pipe;
    uint32_t held = 0;      // bytes in the pipe, taken from the source and not yet written
    uint32_t lastRead = 0;  // size of the last read from the source
    bool ended = false;     // the source's end of stream was passed on
    bool holding() const { return held > 0 || off < len; }
  };

  // Fires when the relay could have been silent for the whole timeout; the data path only
  // notes the time of its last report, so nothing is re-armed per read.
  struct IdleTimer final : loop::Timer {
    Relay* relay = nullptr;
    void OnTimer() override { relay->onIdleTimer(); }
  };

  loop::Socket& sock(int s) { return s == 0 ? *client_ : *backend_; }
  loop::Socket& src(int i) { return sock(i); }
  loop::Socket& dst(int i) { return sock(1 - i); }

  void OnReady(loop::Socket& s) override;
  void pumpAll();
  bool writeLeftover();
  void pump(int i);
  bool spliceNext(int i) const;
  Step fill(int i);
  Step flush(int i);
  Step readIntoBuffer(int i);
  Step writeFromBuffer(int i);
  Step spliceIntoPipe(int i);
  Step spliceFromPipe(int i);
  void afterRead(int i, std::size_t n);
  void release(Direction& d);
  void checkFailed(int s);
  void closedFromOutside();
  void onIdleTimer();
  void end(int i);
  void stop();
  void detach();
  void abortCutStreams();
  void complete();

  loop::Socket* client_ = nullptr;
  loop::Socket* backend_ = nullptr;
  loop::Loop* loop_ = nullptr;
  Owner* owner_ = nullptr;
  std::array<Direction, 2> dirs_;  // up (client to backend), down
  std::vector<uint8_t> leftover_;  // written to the backend before anything is copied
  IdleTimer idle_;
  std::chrono::nanoseconds idleTimeout_{0};
  loop::Clock::time_point lastActive_{};
  bool splice_ = false;
  bool copyWhileSpare_ = true;
  bool attached_ = false;  // the handler of both sockets
  bool stopping_ = false;
  bool idleTimedOut_ = false;
};

// Thin awaitable over the owner interface, for tests and the benchmark: must be co_awaited on
// the loop owning both sockets. Does NOT close the sockets (a cut one is left to reset on its
// close, as above).
loop::Task<Result> Bidirectional(loop::Socket& client, loop::Socket& backend,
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
