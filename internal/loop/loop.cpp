#include "internal/loop/loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ferrox::loop {

namespace {

thread_local Loop* current = nullptr;

constexpr int kBatch = 256;

// The key of the wake-up descriptor's registration; no entry's key (its index is below 2^32-1).
constexpr uint64_t kWakeKey = ~uint64_t{0};

// Long enough to span many rounds of a busy loop, short enough that a loop that falls behind
// changes its mind within a few hundred kilobytes of a bulk flow.
constexpr auto kSpareWindow = std::chrono::milliseconds(20);
// The share of the window a loop must have spent waiting to count as having time to spare.
constexpr int kSparePercent = 10;

}  // namespace

bool Timer::Armed() const {
  using listHook =
      boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
  using setHook =
      boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
  return static_cast<const listHook&>(*this).is_linked() ||
         static_cast<const setHook&>(*this).is_linked();
}

void Timer::Cancel() {
  using listHook =
      boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
  using setHook =
      boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
  static_cast<listHook&>(*this).unlink();
  static_cast<setHook&>(*this).unlink();
}

Loop::Loop() : now_(Clock::now()) {
  lanes_.reserve(kLanes);
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ep_ >= 0 && wakeFd_ >= 0) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kWakeKey;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wakeFd_, &e);
  }
}

Loop::~Loop() {
  for (lane& l : lanes_) {
    while (!l.timers.empty()) l.timers.front().Cancel();
  }
  while (!tree_.empty()) tree_.begin()->Cancel();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (ep_ >= 0) ::close(ep_);
}

Loop* Loop::Current() {
  return current;
}

uint64_t Loop::enter(Watcher& w) {
  if (w.slot_ != Watcher::kNoSlot) release(w);
  uint32_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else {
    i = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  entries_[i].w = &w;
  w.slot_ = i;
  return uint64_t{entries_[i].gen} << 32 | i;
}

void Loop::release(Watcher& w) {
  if (w.slot_ == Watcher::kNoSlot) return;
  entry& e = entries_[w.slot_];
  e.w = nullptr;
  ++e.gen;
  free_.push_back(w.slot_);
  w.slot_ = Watcher::kNoSlot;
}

errors::Error Loop::add(int fd, uint32_t events, Watcher& w) {
  epoll_event e{};
  e.events = events;
  e.data.u64 = enter(w);
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) != 0) {
    const int err = errno;
    release(w);
    return errors::Wrap("epoll_ctl", errors::FromErrno(err));
  }
  ++watched_;
  return {};
}

errors::Error Loop::Watch(int fd, Watcher& w) {
  return add(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, w);
}

errors::Error Loop::WatchListener(int fd, Watcher& w) {
  return add(fd, EPOLLIN | EPOLLEXCLUSIVE, w);
}

void Loop::Unwatch(int fd, Watcher& w) {
  if (::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr) == 0) --watched_;
  release(w);
}

void Loop::Forget(Watcher& w) {
  --watched_;
  release(w);
}

void Loop::Arm(Timer& t, Clock::duration timeout) {
  ArmAt(t, now_ + timeout);
}

// Deadlines of one timeout value come in order, so each goes to the back of the lane whose
// last deadline is the latest not after it: one link, no search. A deadline that fits no lane
// (a second wait under an older deadline) takes a new lane while there are few, else the tree.
void Loop::ArmAt(Timer& t, Clock::time_point at) {
  t.Cancel();
  t.at_ = at;
  lane* best = nullptr;
  lane* empty = nullptr;
  for (lane& l : lanes_) {
    if (l.timers.empty()) {
      if (empty == nullptr) empty = &l;
      continue;
    }
    const Clock::time_point back = l.timers.back().at_;
    if (back <= at && (best == nullptr || back > best->timers.back().at_)) best = &l;
  }
  if (best == nullptr) best = empty;
  if (best == nullptr && lanes_.size() < kLanes) best = &lanes_.emplace_back();
  if (best != nullptr) {
    best->timers.push_back(t);
    return;
  }
  tree_.insert(t);
}

void Loop::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(postMu_);
    posted_.push_back(std::move(fn));
  }
  wake();
}

void Loop::Defer(std::function<void()> fn) {
  deferred_.push_back(std::move(fn));
}

void Loop::Stop() {
  stop_.store(true);
  wake();
}

void Loop::wake() {
  // One write per sleep is enough: the loop clears the flag before it reads the queue.
  if (woken_.exchange(true)) return;
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void Loop::fireTimers() {
  for (;;) {
    Timer* due = nullptr;
    for (lane& l : lanes_) {
      if (!l.timers.empty() && l.timers.front().at_ <= now_ &&
          (due == nullptr || l.timers.front().at_ < due->at_)) {
        due = &l.timers.front();
      }
    }
    if (!tree_.empty() && tree_.begin()->at_ <= now_ &&
        (due == nullptr || tree_.begin()->at_ < due->at_)) {
      due = &*tree_.begin();
    }
    if (due == nullptr) return;
    due->Cancel();
    due->OnTimer();
  }
}

int Loop::waitMillis() const {
  if (!deferred_.empty()) return 0;
  Clock::time_point first = Clock::time_point::max();
  for (const lane& l : lanes_) {
    if (!l.timers.empty()) first = std::min(first, l.timers.front().at_);
  }
  if (!tree_.empty()) first = std::min(first, tree_.begin()->at_);
  if (first == Clock::time_point::max()) return -1;
  if (first <= now_) return 0;
  // Rounded up: waking before the deadline would only wait again.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - now_).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

void Loop::runQueued() {
  if (woken_.load(std::memory_order_relaxed)) {
    uint64_t n;
    (void)!::read(wakeFd_, &n, sizeof n);
    woken_.store(false);
    std::vector<std::function<void()>> posted;
    {
      std::lock_guard<std::mutex> lock(postMu_);
      posted.swap(posted_);
    }
    for (auto& fn : posted) fn();
  }
  while (!deferred_.empty()) {
    std::vector<std::function<void()>> run;
    run.swap(deferred_);
    for (auto& fn : run) fn();
  }
}

// Wall time, not CPU time: a loop whose thread is preempted while it has work is behind too.
void Loop::measure(Clock::time_point waitFrom, Clock::time_point waitTo) {
  waited_ += waitTo - waitFrom;
  const Clock::duration window = waitTo - windowStart_;
  if (window < kSpareWindow) return;
  spare_ = waited_ * 100 >= window * kSparePercent;
  waited_ = {};
  windowStart_ = waitTo;
}

void Loop::Run() {
  Loop* outer = current;
  current = this;
  windowStart_ = Clock::now();
  waited_ = {};
  epoll_event evs[kBatch];
  while (!stop_.load(std::memory_order_relaxed)) {
    now_ = Clock::now();
    fireTimers();
    const Clock::time_point waitFrom = now_;
    const int n = ::epoll_wait(ep_, evs, kBatch, waitMillis());
    now_ = Clock::now();
    measure(waitFrom, now_);
    for (int i = 0; i < n; ++i) {
      const uint64_t key = evs[i].data.u64;
      if (key == kWakeKey) continue;  // the queues are run below
      // A stale key (the watcher forgotten, its entry perhaps reused) is dropped. The table
      // never shrinks, so every key's index is in it.
      const entry& e = entries_[static_cast<uint32_t>(key)];
      if (e.w == nullptr || e.gen != static_cast<uint32_t>(key >> 32)) continue;
      e.w->OnEvents(evs[i].events);
    }
    runQueued();
  }
  current = outer;
}

}  // namespace ferrox::loop
