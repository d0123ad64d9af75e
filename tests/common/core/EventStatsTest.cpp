/*
 * Checks the sent rate and the counters of EventStats against a clock that moves only when a test
 * says so. The fixture gives EventStats a function that reads a shared atomic; the tests step that
 * value forward and read the results through GetSnapshot. Nothing sleeps, so the expected rates
 * can be exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "common/core/EventStats.h"

using namespace tqagent;

namespace {

constexpr int64_t kSecond = 1000000000;

struct Stats {
  // Declared before stats, whose clock initialiser copies this pointer; in the other order it
  // would read a member not yet constructed.
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(7 * kSecond);
  EventStats stats{60000, 5000, [n = now] { return n->load(); }};
  double Rate() {
    boost::posix_time::ptime start;
    uint64_t sent = 0, dropped = 0;
    double rate = -1;
    stats.GetSnapshot(start, sent, dropped, rate);
    return rate;
  }
  void Advance(int64_t ns) { *now += ns; }
};

}  // namespace

TEST(EventStats, RateCountsClosedBucketsOfTheLastMinute) {
  Stats s;
  EXPECT_EQ(s.Rate(), 0.0);
  s.stats.AddSent(120);
  EXPECT_EQ(s.Rate(), 0.0);  // the open bucket is not counted
  s.Advance(5 * kSecond);
  // The 120 events are divided by the full 60-second window, not by the 5 seconds that have
  // passed.
  EXPECT_EQ(s.Rate(), 2.0);
  s.Advance(10 * kSecond);
  s.stats.AddSent(60);
  s.Advance(5 * kSecond);
  EXPECT_EQ(s.Rate(), 3.0);
  s.Advance(45 * kSecond);  // the 120 leave the window after 12 further buckets
  EXPECT_EQ(s.Rate(), 1.0);
  s.Advance(15 * kSecond);
  EXPECT_EQ(s.Rate(), 0.0);
}

TEST(EventStats, LongGapClearsEvenTheOpenBucket) {
  Stats s;
  s.stats.AddSent(30);
  s.Advance(60 * kSecond);  // 12 bucket lengths
  EXPECT_EQ(s.Rate(), 0.0);
  s.Advance(5 * kSecond);
  EXPECT_EQ(s.Rate(), 0.0);
}

TEST(EventStats, CountersAndReset) {
  Stats s;
  s.stats.AddDropped(3);
  s.stats.AddCollected(10);
  s.stats.AddSent(4);
  s.Advance(5 * kSecond);
  boost::posix_time::ptime start0, start1;
  uint64_t sent = 0, dropped = 0;
  double rate = 0;
  s.stats.GetSnapshot(start0, sent, dropped, rate);
  EXPECT_EQ(sent, 4u);
  EXPECT_EQ(dropped, 3u);
  EXPECT_EQ(s.stats.GetCollected(), 10u);
  EXPECT_FALSE(start0.is_not_a_date_time());
  s.stats.Reset();
  s.stats.GetSnapshot(start1, sent, dropped, rate);
  EXPECT_EQ(sent + dropped + s.stats.GetCollected(), 0u);
  EXPECT_EQ(rate, 0.0);
  EXPECT_GE(start1, start0);
}
