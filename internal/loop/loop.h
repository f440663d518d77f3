// The data path's event loop: one per I/O thread, one epoll instance each. A socket is
// registered once, edge-triggered for readable, writable and hung up together, and never
// modified; what the kernel reports is kept as flags on the socket. Deadlines sit in FIFO
// lanes, one per timeout value (their deadlines come in order), with a tree for the rest.
// Nothing is allocated per wait.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/errors/errors.h"

namespace ferrox::loop {

using Clock = std::chrono::steady_clock;

class Loop;

// A deadline. Armed on the loop of the thread that arms it; fires there once, unless
// cancelled (or re-armed) first. Unlinks itself when destroyed.
class Timer : public boost::intrusive::list_base_hook<
                  boost::intrusive::link_mode<boost::intrusive::auto_unlink>>,
              public boost::intrusive::set_base_hook<
                  boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  virtual ~Timer() = default;

  bool Armed() const;
  void Cancel();
  Clock::time_point At() const { return at_; }

 protected:
  virtual void OnTimer() = 0;

 private:
  friend class Loop;
  Clock::time_point at_{};
  friend bool operator<(const Timer& a, const Timer& b) { return a.at_ < b.at_; }
};

// What a registered descriptor reports to.
class Watcher {
 public:
  virtual void OnEvents(uint32_t events) = 0;

 protected:
  ~Watcher() = default;

 private:
  friend class Loop;
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  uint32_t slot_ = kNoSlot;  // its entry in the loop's table while watched
};

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The loop running on this thread, or null.
  static Loop* Current();

  // Edge-triggered for readable, writable, peer-closed and errors together, once for the
  // descriptor's life: the registration goes with the descriptor's close, no call needed.
  // The watcher must outlive it, or call Forget before it goes.
  // The kernel keeps the registration while any copy of the descriptor lives (a child
  // between fork and exec holds them all), so events are keyed by a table entry and its
  // generation, never by the watcher's address: a forgotten watcher hears nothing more.
  errors::Error Watch(int fd, Watcher& w);
  // A listening socket: level-triggered and exclusive, so a connection wakes one loop of
  // those sharing the socket and stays reported while the backlog holds more. Its descriptor
  // is shared (duplicates on other loops, the handover), so it is taken out with Unwatch.
  errors::Error WatchListener(int fd, Watcher& w);
  void Unwatch(int fd, Watcher& w);
  // `w` hears nothing more, in this round or later: call before a watcher whose descriptor
  // is closed goes away (the close itself takes the registration).
  void Forget(Watcher& w);

  // Arms `t` at now + `timeout`, or at `at`. Deadlines sit in a few FIFO lanes, each in
  // order: those of one timeout value come in order and cost a link, not a search; a
  // deadline that fits no lane goes to a tree.
  void Arm(Timer& t, Clock::duration timeout);
  void ArmAt(Timer& t, Clock::time_point at);

  // Runs `fn` on this loop's thread after the current round. Any thread.
  void Post(std::function<void()> fn);
  // Runs `fn` on this thread after the events of the current round (never inside the
  // caller). Loop thread only.
  void Defer(std::function<void()> fn);

  // True when this loop spent at least a tenth of its last measuring window (a few tens of
  // milliseconds) waiting for events: it has time to spare, so work that costs it more CPU
  // but serves its peers better can be afforded. A new loop has.
  bool HasTimeToSpare() const { return spare_; }

  // The time at the start of this round of events: what deadlines are measured from.
  Clock::time_point Now() const { return now_; }

  // Runs until Stop; returns once stopped. One thread at a time.
  void Run();
  // Any thread: Run returns after the current round.
  void Stop();

  // Descriptors watched now (for tests: a socket's registration goes with it).
  std::size_t Watched() const { return watched_; }

 private:
  static constexpr std::size_t kLanes = 8;
  struct lane {
    boost::intrusive::list<Timer, boost::intrusive::constant_time_size<false>> timers;
  };
  void fireTimers();
  int waitMillis() const;
  void runQueued();
  void wake();
  void measure(Clock::time_point waitFrom, Clock::time_point waitTo);
  errors::Error add(int fd, uint32_t events, Watcher& w);
  uint64_t enter(Watcher& w);
  void release(Watcher& w);

  int ep_ = -1;
  int wakeFd_ = -1;
  std::size_t watched_ = 0;
  Clock::time_point now_;
  std::vector<lane> lanes_;
  boost::intrusive::multiset<Timer, boost::intrusive::constant_time_size<false>> tree_;
  std::vector<std::function<void()>> deferred_;
  // The watched, by the key their registrations carry: an index here and, above it, the
  // entry's generation, which changes when the entry is released. Released entries are
  // reused, newest first.
  struct entry {
    Watcher* w = nullptr;
    uint32_t gen = 0;
  };
  std::vector<entry> entries_;
  std::vector<uint32_t> free_;
  std::mutex postMu_;
  std::vector<std::function<void()>> posted_;
  // Time spent waiting for events since the measuring window began, and the last verdict.
  Clock::duration waited_{};
  Clock::time_point windowStart_{};
  bool spare_ = true;
  std::atomic<bool> stop_{false};
  std::atomic<bool> woken_{false};
};

}  // namespace ferrox::loop
