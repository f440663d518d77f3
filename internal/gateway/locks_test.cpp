// The connection path shares no lock between I/O threads, and the pieces that let it: the wait
// group and the trusted list's per-thread copy.
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "internal/gateway/gateway_test_harness.h"
#include "internal/gateway/startup.h"
#include "internal/gateway/sync.h"

namespace asio = boost::asio;

// Every pthread_mutex_lock of the executable and its libraries comes here (ThreadSanitizer
// intercepts it itself, so its build leaves it alone). Calls made on a thread that a test has
// marked are counted by mutex and mark.
#if !defined(__SANITIZE_THREAD__)
#define FERROX_COUNT_LOCKS 1

namespace {

constexpr int kMarks = 8;
constexpr int kProbeMark = kMarks - 1;  // the test's own thread, while it measures the logger
thread_local int tMark = -1;

struct lockCount {
  std::atomic<const void*> mutex{nullptr};
  std::array<std::atomic<uint64_t>, kMarks> by{};
};
constexpr std::size_t kCounts = std::size_t{1} << 14;
lockCount gCounts[kCounts];
std::atomic<bool> gCountsFull{false};

void countLock(const void* m, int mark) {
  std::size_t at = (reinterpret_cast<uintptr_t>(m) >> 3) * 0x9E3779B97F4A7C15ull >> 50;
  for (std::size_t n = 0; n < kCounts; ++n, at = (at + 1) % kCounts) {
    const void* have = gCounts[at].mutex.load(std::memory_order_acquire);
    if (have == nullptr) {
      gCounts[at].mutex.compare_exchange_strong(have, m, std::memory_order_acq_rel);
      if (have == nullptr) have = m;  // taken by this call
    }
    if (have == m) {
      gCounts[at].by[mark].fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  gCountsFull.store(true);
}

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
  using lockFn = int (*)(pthread_mutex_t*);
  static std::atomic<lockFn> real{nullptr};
  lockFn f = real.load(std::memory_order_acquire);
  if (f == nullptr) {
    void* sym = ::dlsym(RTLD_NEXT, "pthread_mutex_lock");
    std::memcpy(&f, &sym, sizeof f);
    real.store(f, std::memory_order_release);
  }
  if (tMark >= 0) countLock(m, tMark);
  return f(m);
}
#endif

namespace ferrox::gateway {
namespace {

asio::awaitable<void> waitFor(waitGroup& wg, std::atomic<bool>& woke) {
  co_await wg.Wait();
  woke.store(true);
}

// The last Done runs on another thread while Wait registers: whichever comes first, the wait
// ends. A wake-up lost between Wait's look at the count and its registration would leave
// io.run() waiting for ever (the channel's pending receive keeps it running).
TEST(WaitGroup, WaitEndsWhicheverOfItAndTheLastDoneComesFirst) {
  asio::io_context io(1);
  waitGroup wg;
  for (int round = 0; round < 2000; ++round) {
    std::atomic<bool> woke{false};
    wg.Add();
    wg.Add();
    std::thread first([&] { wg.Done(); });
    std::thread last([&] { wg.Done(); });
    asio::co_spawn(io, waitFor(wg, woke), asio::detached);
    io.restart();
    io.run();
    first.join();
    last.join();
    ASSERT_TRUE(woke.load()) << "round " << round;
  }

  // A wait started while a task runs lasts until that task is done.
  std::atomic<bool> woke{false};
  wg.Add();
  asio::co_spawn(io, waitFor(wg, woke), asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(woke.load());
  wg.Done();
  io.run();
  EXPECT_TRUE(woke.load());
}

// A thread's copy is refreshed after each exchange, and only then.
TEST(AtomicShared, CachedCopyFollowsEveryExchange) {
  atomicShared<const int> shared(std::make_shared<const int>(1));
  atomicShared<const int>::cached mine;
  const std::shared_ptr<const int>& seen = shared.load(mine);
  EXPECT_EQ(*seen, 1);
  const int* before = seen.get();
  EXPECT_EQ(shared.load(mine).get(), before);  // no exchange: the same copy
  EXPECT_EQ(*shared.exchange(std::make_shared<const int>(2)), 1);
  EXPECT_EQ(*shared.load(mine), 2);
  EXPECT_EQ(*shared.exchange(std::make_shared<const int>(3)), 2);
  EXPECT_EQ(*shared.load(mine), 3);
  EXPECT_EQ(*shared.load(), 3);
}

// Refused connections on two I/O threads: every mutex either thread locks on their way is its
// own, except the logger's record queue, taken exactly as often as records are written.
TEST(GatewayLocks, RefusalFloodSharesOnlyTheLoggersLockBetweenIoThreads) {
#if !defined(FERROX_COUNT_LOCKS)
  GTEST_SKIP() << "ThreadSanitizer intercepts pthread_mutex_lock itself";
#else
  constexpr int kThreads = 2;
  constexpr int kBatch = 32;        // below the harness's connection limit
  constexpr int kMaxBatches = 100;  // until both threads have refused some
  // The harness gives the configuration and the log pipe; the gateway is started here, to
  // reach its threads and its logger.
  gwtest::Harness h;
  h.WriteTrusted("127.0.0.2/32\n");  // clients from 127.0.0.1 are refused on arrival
  auto v = Assemble(std::make_shared<const config::Config>(h.cfg));
  ASSERT_TRUE(v.ok());
  auto made = Running::Make(std::move(v).value(), {.logFd = h.logs.writeFd(), .threads = kThreads});
  ASSERT_TRUE(made.ok());
  std::unique_ptr<Running> run = std::move(made).value();
  run->Start();
  ASSERT_TRUE(h.logs.WaitFor(msg::kReady));

  // Which mutex a record takes, and how often: measured on this thread, after a first record
  // has set up whatever a thread's first one sets up.
  run->Log()->Warn("lock probe");
  tMark = kProbeMark;
  run->Log()->Warn("lock probe");
  tMark = -1;
  std::vector<const lockCount*> logger;
  uint64_t perRecord = 0;
  for (const lockCount& c : gCounts) {
    if (c.by[kProbeMark].load() == 0) continue;
    logger.push_back(&c);
    perRecord += c.by[kProbeMark].load();
  }
  ASSERT_GE(perRecord, 1u);
  auto loggerLocksOn = [&](int thread) {
    uint64_t n = 0;
    for (const lockCount* c : logger) n += c->by[thread].load();
    return n;
  };

  const std::vector<loop::Loop*> loops = run->Threads().Loops();
  ASSERT_EQ(loops.size(), std::size_t{kThreads});
  auto markThreads = [&](bool on) {
    std::atomic<int> done{0};
    for (int i = 0; i < kThreads; ++i) {
      loops[i]->Post([i, on, &done] {
        tMark = on ? i : -1;
        done.fetch_add(1);
      });
    }
    while (done.load() < kThreads) std::this_thread::yield();
  };
  markThreads(true);

  std::size_t refused = 0;
  bool bothThreads = false;
  for (int batch = 0; batch < kMaxBatches && !bothThreads; ++batch) {
    std::vector<int> clients;
    for (int i = 0; i < kBatch; ++i) clients.push_back(gwtest::Dial("127.0.0.1", h.apiPort));
    for (int fd : clients) {
      EXPECT_TRUE(gwtest::ReadAll(fd).ended);
      ::close(fd);
    }
    refused += kBatch;
    ASSERT_EQ(h.logs.WaitCount(msg::kRejected, refused).size(), refused);
    bothThreads = loggerLocksOn(0) > 0 && loggerLocksOn(1) > 0;
  }
  // Runs after the handler that wrote each record, which also cleaned its connection up.
  markThreads(false);

  ASSERT_FALSE(gCountsFull.load());
  EXPECT_EQ(loggerLocksOn(0) + loggerLocksOn(1), perRecord * refused);
  for (const lockCount& c : gCounts) {
    if (std::find(logger.begin(), logger.end(), &c) != logger.end()) continue;
    const uint64_t on0 = c.by[0].load(), on1 = c.by[1].load();
    EXPECT_FALSE(on0 > 0 && on1 > 0) << "mutex " << c.mutex.load() << " locked " << on0
                                     << " times on one I/O thread and " << on1 << " on the other";
  }

  run->Context().Cancel();
  EXPECT_FALSE(run->Result().get());
  run.reset();
  if (!bothThreads) {
    GTEST_SKIP() << "every refused connection went to one I/O thread: nothing to compare";
  }
#endif
}

}  // namespace
}  // namespace ferrox::gateway
