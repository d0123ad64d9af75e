/*
 * Checks the performance counters from single samples up to the full text report. A counter is in
 * the report from its construction to its destruction, so the report test needs every other
 * counter gone when it starts. Asking for a report also ends the current period, which makes the
 * order of samples and report calls part of each expected figure. Times go in as nanoseconds and
 * are printed as whole microseconds.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"

using namespace tqagent;

namespace {

const std::string kHeader =
    "                                             count     min(us)     max(us)     avg(us)      total(us)"
    "         count      min(us)      max(us)      avg(us)       total(us)";
const std::string kInternal = "\n\n    Internal Debug Counters " + std::string(73, '-') + "    " + std::string(65, '-');
const std::string kFooter = "\n    " + std::string(97, '-') + "    " + std::string(65, '-');

// Seconds are right-aligned in three columns, 61 as " 61", so the title stays in line with the
// table up to 999 seconds.
std::string Title(int seconds) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%3d", seconds);
  return "    Performance Counters " + std::string(30, '-') + " For Last " + buf + " seconds " + std::string(24, '-') +
         "    " + std::string(26, '-') + " Cumulative " + std::string(27, '-') + "\n";
}

constexpr int64_t kSecond = 1000000000;

}  // namespace

TEST(PerfCounter, FormatThousands) {
  EXPECT_EQ(FormatThousands(0), "0");
  EXPECT_EQ(FormatThousands(999), "999");
  EXPECT_EQ(FormatThousands(1234567), "1,234,567");
  EXPECT_EQ(FormatThousands(-1234), "-1,234");
  // Nanoseconds are cut, not rounded: 1,999,999 gives 1,999 microseconds, not 2,000.
  EXPECT_EQ(FormatMicros(1999999), "1,999");
}

TEST(PerfCounter, ReportOverPeriods) {
  ASSERT_EQ(GetPerfCountersReport(), "Stats: no time counters available");
  const int64_t start = MonotonicNowNs();
  auto timer = std::make_unique<TimeCounter>("DbStorage::AddEvents");
  auto simple = std::make_unique<SimpleCounter>("FileLog: Missed Files");
  // A name already in use gets a number appended, so both counters keep their own line. Passing
  // false lists this one among the public counters; the first, built without it, appears under the
  // internal heading.
  auto twin = std::make_unique<TimeCounter>("DbStorage::AddEvents", false);
  EXPECT_EQ(twin->GetName(), "DbStorage::AddEvents 2");

  // 1.5 ms and 2.5 ms: the cumulative columns below show min 1,500, max 2,500, avg 2,000 and total
  // 4,000 microseconds.
  timer->AddSample(1500000);
  timer->AddSample(2500000);
  // These ten belong to the first period. The second report therefore shows 1,234 for its period
  // and 1,244 in total.
  for (int i = 0; i < 10; ++i) simple->Increment();
  GetPerfCountersReport(start + 5 * kSecond);  // ends the first period

  for (int i = 0; i < 1234; ++i) simple->Increment();
  // The time is passed in, not read from the clock, so the title says exactly 61 seconds: 66 s
  // less the 5 s at which the first period ended.
  const std::string report = GetPerfCountersReport(start + 5 * kSecond + 61 * kSecond);
  // Both helpers need text no longer than the column: the subtraction is unsigned, so a longer one
  // would wrap to a huge count and make std::string throw.
  const auto pad = [](std::string s, size_t w) { return s + std::string(w - s.size(), ' '); };
  const auto r = [](std::string s, size_t w) { return std::string(w - s.size(), ' ') + s; };
  // name, then the period's count, min, max, avg, total and the cumulative ones, in the table's widths
  const auto timeLine = [&](const std::string& name, std::vector<std::string> c) {
    return "\n    " + pad(name, 36) + " " + r(c[0], 9) + " " + r(c[1], 11) + " " + r(c[2], 11) + " " + r(c[3], 11) +
           " " + r(c[4], 14) + "    " + r(c[5], 10) + " " + r(c[6], 12) + " " + r(c[7], 12) + " " + r(c[8], 12) + " " +
           r(c[9], 15);
  };
  const std::string expected =
      Title(61) + kHeader +
      // public counters first, by name
      timeLine("DbStorage::AddEvents 2", {"0", "", "0", "0", "0", "0", "", "0", "0", "0"}) + "\n    " +
      pad("FileLog: Missed Files", 36) + "     1,234" + std::string(50, ' ') + "          1,244" + kInternal +
      // idle in this period: empty min, zeros; the earlier samples in the cumulative columns
      timeLine("DbStorage::AddEvents", {"0", "", "0", "0", "0", "2", "1,500", "2,500", "2,000", "4,000"}) + kFooter;
  EXPECT_EQ(report, expected);

  // With the last counter gone the report is back to its empty text, and the counter made next
  // starts from a fresh period of 0 seconds.
  simple.reset();
  twin.reset();
  timer.reset();
  EXPECT_EQ(GetPerfCountersReport(), "Stats: no time counters available");
  SimpleCounter again("again");
  EXPECT_EQ(again.GetName(), "again");
  EXPECT_EQ(GetPerfCountersReport().substr(0, Title(0).size()), Title(0));  // a new period
}

TEST(PerfCounter, ScopedTimerCountsAlsoOnException) {
  TimeCounter counter("op");
  try {
    // The sample is taken when the scope is left. Here that happens by unwinding, below by the
    // closing brace, which makes two.
    ScopedTimer timer(counter);
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  { ScopedTimer timer(counter); }
  const TimeCounter::Stats s = counter.Snapshot();
  EXPECT_EQ(s.count, 2u);
  EXPECT_GE(s.min, 0);
  EXPECT_LE(s.min, s.max);
}

// Function-local statics destroyed at exit in any order must not outlive the registry.
// Collector threads time every event into the same counter without a lock: no sample may be lost.
TEST(PerfCounter, SamplesFromManyThreadsAllCount) {
  TimeCounter counter("test concurrent samples");
  constexpr int kThreads = 4;
  constexpr int kSamples = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, t] {
      // Thread t adds t * 20,000 + 1 to (t + 1) * 20,000, so together the threads add each number
      // from 1 to 80,000 once. One lost update would show in the count or in the total of 80,000 *
      // 80,001 / 2 = 3,200,040,000.
      for (int i = 1; i <= kSamples; ++i) counter.AddSample(t * kSamples + i);
    });
  }
  for (auto& thread : threads) thread.join();
  const TimeCounter::Stats stats = counter.Snapshot();
  constexpr int64_t n = int64_t{kThreads} * kSamples;
  EXPECT_EQ(stats.count, static_cast<uint64_t>(n));
  EXPECT_EQ(stats.total, n * (n + 1) / 2);
  EXPECT_EQ(stats.min, 1);
  EXPECT_EQ(stats.max, n);
  // Reset leaves the Snapshot figures alone: the count goes on to 80,001 and the minimum stays 1,
  // although only 7 was added since.
  counter.Reset();
  counter.AddSample(7);
  EXPECT_EQ(counter.Snapshot().count, static_cast<uint64_t>(n + 1));
  EXPECT_EQ(counter.Snapshot().min, 1);
}

TEST(PerfCounter, StaticCountersAtExit) {
  // These stay registered until the process exits, so this test has to run after the one that
  // asserts an empty report.
  static SimpleCounter first("exit one");
  static TimeCounter second("exit two");
  first.Increment();
  second.AddSample(1000);
  EXPECT_NE(GetPerfCountersReport().find("exit one"), std::string::npos);
}
