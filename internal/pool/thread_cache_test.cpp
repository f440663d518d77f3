#include "internal/pool/thread_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrox::pool {
namespace {

// Items are numbers; Release records what the cache let go of.
std::mutex releasedMu;
std::vector<int> released;

std::vector<int> takeReleased() {
  std::lock_guard lock(releasedMu);
  std::vector<int> out;
  out.swap(released);
  return out;
}

template <int Tag>
struct numbers {
  using Item = int;
  static constexpr std::size_t kPerThread = 2;
  static void Release(int item) {
    std::lock_guard lock(releasedMu);
    released.push_back(item);
  }
};

TEST(ThreadCache, KeepsUpToItsLimitAndReleasesTheRest) {
  using cache = ThreadCache<numbers<1>>;
  std::thread([] {
    int got = 0;
    EXPECT_FALSE(cache::Take(got));
    cache::Give(1);
    cache::Give(2);
    cache::Give(3);  // over the limit
    EXPECT_EQ(takeReleased(), std::vector<int>{3});
    EXPECT_TRUE(cache::Take(got));
    EXPECT_EQ(got, 2);  // last given, first taken
    EXPECT_TRUE(cache::Take(got));
    EXPECT_EQ(got, 1);
    EXPECT_FALSE(cache::Take(got));
    EXPECT_TRUE(takeReleased().empty());
  }).join();
}

// Each thread has its own items, and what a thread keeps is released when it exits.
TEST(ThreadCache, ThreadsKeepTheirOwnAndReleaseThemOnExit) {
  using cache = ThreadCache<numbers<2>>;
  std::thread([] {
    cache::Give(10);
    std::thread([] {
      int got = 0;
      EXPECT_FALSE(cache::Take(got));
      cache::Give(20);
    }).join();
    EXPECT_EQ(takeReleased(), std::vector<int>{20});
    cache::Give(11);
  }).join();
  std::vector<int> gone = takeReleased();
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<int>{10, 11}));
}

// A kind is a cache of its own: items given to one are not taken from another.
TEST(ThreadCache, KindsDoNotShare) {
  std::thread([] {
    ThreadCache<numbers<3>>::Give(7);
    int got = 0;
    EXPECT_FALSE(ThreadCache<numbers<4>>::Take(got));
    EXPECT_TRUE(ThreadCache<numbers<3>>::Take(got));
    EXPECT_EQ(got, 7);
  }).join();
  EXPECT_TRUE(takeReleased().empty());
}

}  // namespace
}  // namespace ferrox::pool
