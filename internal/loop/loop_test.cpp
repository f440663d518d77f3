#include "internal/loop/loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "internal/loop/socket.h"
#include "internal/loop/task.h"

namespace ferrox::loop {
namespace {

using namespace std::chrono_literals;

// A connected pair of non-blocking stream sockets.
std::pair<int, int> socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

TEST(Loop, RunsWhatOtherThreadsPostInOrderPerThreadAndStops) {
  Loop lp;
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<int> last(kThreads, -1);
  std::atomic<int> outOfOrder{0};
  int done = 0;  // touched on the loop thread alone
  std::thread runner([&] { lp.Run(); });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        lp.Post([&, t, i] {
          if (last[t] + 1 != i) ++outOfOrder;
          last[t] = i;
          if (++done == kThreads * kEach) lp.Stop();
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  runner.join();
  EXPECT_EQ(done, kThreads * kEach);
  EXPECT_EQ(outOfOrder.load(), 0);
}

// Wall time decides, not CPU time: a loop that never waits is behind even while a busy machine
// keeps it off the CPU, and one that waits has time to spare however slow its thread runs.
TEST(Loop, HasTimeToSpareOnlyWhileItWaitsForEvents) {
  Loop lp;
  EXPECT_TRUE(lp.HasTimeToSpare());  // a new loop has
  std::vector<bool> whileBusy;
  // Two waits: the second one's window holds nothing but waiting, however long the thread was
  // kept off its core after the busy rounds.
  struct afterRest final : Timer {
    Loop* lp = nullptr;
    int waits = 0;
    bool spare = false;
    void OnTimer() override {
      if (++waits < 2) {
        lp->Arm(*this, 100ms);
        return;
      }
      spare = lp->HasTimeToSpare();
      lp->Stop();
    }
  } rest;
  rest.lp = &lp;
  // Rounds of 30 ms of work each, every one posting the next: the loop never waits.
  std::function<void()> work = [&] {
    const Clock::time_point until = Clock::now() + 30ms;
    while (Clock::now() < until) {
    }
    whileBusy.push_back(lp.HasTimeToSpare());
    if (whileBusy.size() < 4) {
      lp.Post(work);
    } else {
      lp.Arm(rest, 100ms);
    }
  };
  lp.Post(work);
  lp.Run();
  ASSERT_EQ(whileBusy.size(), 4u);
  EXPECT_FALSE(whileBusy[2]);
  EXPECT_FALSE(whileBusy[3]);
  EXPECT_TRUE(rest.spare);
}

struct recordingTimer final : Timer {
  std::vector<int>* fired = nullptr;
  int id = 0;
  void OnTimer() override { fired->push_back(id); }
};

TEST(Loop, FiresDeadlinesInOrderAcrossLanesAndTreeAndSkipsCancelled) {
  Loop lp;
  std::vector<int> fired;
  // Deadlines out of order (more distinct orders than lanes: some go to the tree), one
  // cancelled and one re-armed later.
  constexpr int kTimers = 40;
  std::vector<recordingTimer> timers(kTimers);
  std::mt19937 rng(7);
  std::vector<int> at(kTimers);
  const Clock::time_point base = Clock::now();
  for (int i = 0; i < kTimers; ++i) {
    timers[i].fired = &fired;
    timers[i].id = i;
    at[i] = static_cast<int>(rng() % 30);
    lp.ArmAt(timers[i], base + std::chrono::milliseconds(at[i]));
  }
  timers[3].Cancel();
  lp.ArmAt(timers[5], base + 35ms);
  at[5] = 35;
  struct stopper final : Timer {
    Loop* lp;
    void OnTimer() override { lp->Stop(); }
  } stop;
  stop.lp = &lp;
  lp.ArmAt(stop, base + 50ms);
  lp.Run();
  ASSERT_EQ(fired.size(), static_cast<std::size_t>(kTimers - 1));
  for (std::size_t i = 1; i < fired.size(); ++i) {
    EXPECT_LE(at[fired[i - 1]], at[fired[i]]) << "timer " << fired[i] << " fired out of order";
  }
  EXPECT_EQ(std::count(fired.begin(), fired.end(), 3), 0);
}

Task<Wait> waitReadable(Socket& s, Clock::time_point deadline) {
  co_return co_await s.ReadableBy(deadline);
}

Task<void> record(Socket& s, Clock::time_point deadline, std::vector<Wait>& out, Loop& lp) {
  auto w = waitReadable(s, deadline);
  out.push_back(co_await std::move(w));
  lp.Stop();
}

TEST(Socket, AWaitEndsReadyExpiredOrClosed) {
  struct step {
    const char* name;
    bool write;  // the peer writes a byte before the wait
    bool close;  // the socket is closed from outside while waiting
    Wait want;
  };
  for (const step& c :
       {step{"bytes", true, false, Wait::ready}, step{"silence", false, false, Wait::expired},
        step{"forced close", false, true, Wait::closed}}) {
    SCOPED_TRACE(c.name);
    Loop lp;
    auto [a, b] = socketPair();
    Socket s;
    ASSERT_FALSE(s.Open(lp, a));
    if (c.write) {
      ASSERT_EQ(::write(b, "x", 1), 1);
    }
    std::vector<Wait> got;
    Spawn(record(s, Clock::now() + 20ms, got, lp));
    if (c.close) lp.Post([&s] { s.Close(); });
    lp.Run();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
    EXPECT_EQ(lp.Watched(), c.close ? 0u : 1u);
    ::close(b);
  }
}

// Whichever socket of two reports first closes both: the other's event of the same round must
// not reach the handler as a report of an open socket (only the notice of its close does).
TEST(Socket, EventsOfASocketClosedInTheSameRoundAreDropped) {
  Loop lp;
  auto [a1, b1] = socketPair();
  auto [a2, b2] = socketPair();
  Socket s1, s2;
  struct closer final : SocketHandler {
    Socket* s[2];
    Loop* lp;
    int calls = 0;   // reports of an open socket
    int closed = 0;  // the notice each closed socket gives its handler
    void OnReady(Socket& which) override {
      if (!which.IsOpen()) {
        ++closed;
        return;
      }
      ++calls;
      Socket& other = &which == s[0] ? *s[1] : *s[0];
      other.Close();
      which.Close();
      lp->Stop();
    }
  } h;
  h.s[0] = &s1;
  h.s[1] = &s2;
  h.lp = &lp;
  ASSERT_FALSE(s1.Open(lp, a1));
  ASSERT_FALSE(s2.Open(lp, a2));
  s1.SetHandler(&h);
  s2.SetHandler(&h);
  // Both are readable and writable before the loop's first wait: one round carries both.
  ASSERT_EQ(::write(b1, "x", 1), 1);
  ASSERT_EQ(::write(b2, "y", 1), 1);
  lp.Run();
  EXPECT_EQ(h.calls, 1);
  EXPECT_EQ(h.closed, 2);
  EXPECT_EQ(lp.Watched(), 0u);
  ::close(b1);
  ::close(b2);
}

// A copy of a descriptor elsewhere (a child between fork and exec holds them all) keeps its
// registration alive after our close: what it reports must reach neither the forgotten watcher
// nor a new one that took its place in the loop's table.
TEST(Loop, AForgottenWatcherHearsNothingWhileACopyOfItsDescriptorLives) {
  Loop lp;
  struct counter final : Watcher {
    Loop* lp = nullptr;
    int calls = 0;
    uint32_t seen = 0;
    void OnEvents(uint32_t events) override {
      ++calls;
      seen |= events;
      if (lp != nullptr && (events & EPOLLIN) != 0) lp->Stop();
    }
  };
  auto [a, b] = socketPair();
  auto [c, d] = socketPair();
  auto [e, f] = socketPair();
  const int copy = ::dup(a);
  counter old, successor, last;
  last.lp = &lp;
  ASSERT_FALSE(lp.Watch(a, old));
  // Each step in a round of its own, so that nothing of one round's bookkeeping covers the next.
  lp.Post([&] {
    lp.Forget(old);
    ::close(a);
    old.calls = 0;
    // The successor, on a quiet socket, takes the forgotten entry: it may hear that it can
    // write, never that it can read.
    ASSERT_FALSE(lp.Watch(c, successor));
    ASSERT_FALSE(lp.Watch(e, last));
    lp.Post([&] {
      // The stale registration's report comes in the round that carries the last one's, or
      // before it.
      ASSERT_EQ(::write(b, "x", 1), 1);
      ASSERT_EQ(::write(f, "y", 1), 1);
    });
  });
  lp.Run();

  EXPECT_EQ(old.calls, 0);
  EXPECT_EQ(successor.seen & EPOLLIN, 0u);
  lp.Forget(successor);
  lp.Forget(last);
  for (int fd : {copy, b, c, d, e, f}) ::close(fd);
}

}  // namespace
}  // namespace ferrox::loop
