/*
 * Checks that a cached host name is looked up again once its period has run out, that a refresh in
 * progress holds up no other caller, and that a failed lookup is not cached. The cache tests pass
 * in resolver and clock as lambdas, so time passes there only when a test adds to its counter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/utils/HostName.h"

using namespace tqagent;

namespace {
// Clock values count nanoseconds, so this is one millisecond.
constexpr int64_t kMs = 1000 * 1000;
}

TEST(HostNameCache, OneLookupPerPeriodStampedWhenTheLookupEnds) {
  std::atomic<int64_t> now{5 * kMs};
  int lookups = 0;
  HostNameCache cache(
      [&] {
        ++lookups;
        now += 900 * kMs;  // a slow resolver
        return "host-" + std::to_string(lookups);
      },
      [&] { return now.load(); }, 1000 * kMs);

  EXPECT_EQ(cache.Get(), "host-1");
  now += 600 * kMs;  // 1.5 s after the lookup began, 0.6 s after it ended
  EXPECT_EQ(cache.Get(), "host-1");
  EXPECT_EQ(lookups, 1);
  // The clock now stands at 1905 ms, exactly 1000 ms after the stamp of 905 ms: a name as old as
  // the period is already stale.
  now += 400 * kMs;
  EXPECT_EQ(cache.Get(), "host-2");
  EXPECT_EQ(lookups, 2);
}

TEST(HostNameCache, CallersDuringARefreshTakeTheLastKnownName) {
  std::atomic<int64_t> now{0};
  std::atomic<int> lookups{0};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HostNameCache cache(
      [&]() -> std::string {
        if (++lookups == 1) return "first";
        entered.set_value();
        released.wait();
        return "second";
      },
      [&] { return now.load(); }, 1000 * kMs);
  ASSERT_EQ(cache.Get(), "first");
  now += 2000 * kMs;
  auto refresher = std::async(std::launch::async, [&] { return cache.Get(); });
  // Without this wait the calls below could start the refresh themselves and block in the
  // resolver, with nobody left to release it.
  entered.get_future().wait();
  // The lookup is stuck in the resolver: others are not held up by it.
  EXPECT_EQ(cache.Get(), "first");
  EXPECT_EQ(cache.Get(), "first");
  release.set_value();
  EXPECT_EQ(refresher.get(), "second");
  EXPECT_EQ(cache.Get(), "second");
  EXPECT_EQ(lookups, 2);
}

TEST(HostNameCache, FirstLookupIsAwaitedAndAFailedOneIsRetried) {
  std::atomic<int> lookups{0};
  HostNameCache cache(
      [&]() -> std::string {
        if (++lookups == 1) throw std::runtime_error("resolver failed");
        return "name";
      },
      [] { return int64_t{0}; }, 1000 * kMs);
  // With the clock at a standstill, only the failure itself can cause the second lookup.
  EXPECT_THROW(cache.Get(), std::runtime_error);
  EXPECT_EQ(cache.Get(), "name");
}

TEST(HostName, ResolvesThisMachine) {
  const std::string name = ResolveHostName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(GetHostName(), name);
}
