/*
 * Checks a task pool whose single worker takes tasks in posting order. Because there is one
 * worker, a slow or delayed task holds up everything queued behind it, and an exception must not
 * end the thread. Tasks report back through captured locals, and the tests poll those with WaitFor
 * before they check. Time limits are loose on the side where a busy machine could be late.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/utils/ThreadPool.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

using namespace tqagent;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using tqtest::WaitFor;

namespace {

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

}  // namespace

TEST(ThreadPool, OneWorkerRunsTasksInPostingOrderWhateverTheRequestedCount) {
  ThreadPool pool(4);
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  std::atomic<int> done{0};
  const auto start = Clock::now();
  for (int i = 0; i < 2; ++i) {
    pool.Post([&, i] {
      // Counted on entry and taken back after the sleep, so two overlapping tasks would raise the
      // maximum to 2.
      maxRunning = std::max(maxRunning.load(), ++running);
      std::this_thread::sleep_for(milliseconds(100));
      --running;
      std::lock_guard<std::mutex> lock(m);
      order.push_back(i);
      // Raised after the entry is stored: once done is 2, both numbers are in the vector and the
      // test reads it without the mutex.
      ++done;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return done == 2; }));
  // Two sleeps of 100 ms one after the other take 200 ms; side by side they would take about 100.
  // The 5 ms are slack.
  EXPECT_GE(MsSince(start), 195);
  EXPECT_EQ(maxRunning, 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

TEST(ThreadPool, DelayedTaskWaitsOutOnlyWhatIsLeftOfItsDelay) {
  int runs = 0;
  const auto created = Clock::now();
  // Delays are in nanoseconds, here 1,000 ms and 800 ms. The tasks are called directly on this
  // thread, so a plain int is enough for the count.
  ThreadPool::DelayedTaskFn late([&] { ++runs; }, 1000LL * 1000 * 1000);
  ThreadPool::DelayedTaskFn overdue([&] { ++runs; }, 800LL * 1000 * 1000);
  std::this_thread::sleep_for(milliseconds(900));
  // At most 100 ms of the delay are left, and the task that is run late is overdue: the bounds below
  // are the whole delays, which a loaded machine stays far below.
  auto start = Clock::now();
  late();
  // The sleep may run long on a loaded machine: the delay counts from the task's creation.
  EXPECT_GE(MsSince(created), 1000);
  EXPECT_LT(MsSince(start), 1000) << "only the rest of the delay";
  start = Clock::now();
  overdue();
  EXPECT_LT(MsSince(start), 800) << "no delay once it is over";
  EXPECT_EQ(runs, 2);

  // The delayed wrapper accepts an empty task; the failure comes only when it is called.
  ThreadPool::DelayedTaskFn empty(ThreadPool::Task(), 0);
  EXPECT_THROW(empty(), std::bad_function_call);
}

TEST(ThreadPool, DelayedTasksHoldBackTheTasksBehindThem) {
  ThreadPool pool(1);
  std::atomic<int64_t> plainRanAt{-1};
  const auto start = Clock::now();
  // The worker sits out the delay itself, so the plain task behind it can't start before about 150
  // ms.
  pool.Post(ThreadPool::DelayedTaskFn([] {}, 150LL * 1000 * 1000));
  pool.Post([&] { plainRanAt = MsSince(start); });
  ASSERT_TRUE(WaitFor([&] { return plainRanAt >= 0; }));
  EXPECT_GE(plainRanAt.load(), 145);
}

TEST(ThreadPool, ThrowingTaskIsLoggedAndTheWorkerGoesOn) {
  tqtest::LogCapture log;
  ThreadPool pool(1);
  std::atomic<bool> next{false};
  // The "%s" has to reach the log unchanged, which shows that the message isn't used as a format
  // string.
  pool.Post([] { throw std::runtime_error("task failed %s"); });
  pool.Post(ThreadPool::DelayedTaskFn(ThreadPool::Task(), 0));
  // Runs only if the worker survived both failures before it, and by then both have been logged.
  pool.Post([&] { next = true; });
  ASSERT_TRUE(WaitFor([&] { return next.load(); }));
  pool.Stop();
  const auto errors = log.Matching("task failed %s");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("error ", 0), 0u) << errors[0];
  EXPECT_EQ(log.Matching("bad_function_call").size(), 1u);
}

TEST(ThreadPool, StopInterruptsTheRunningTaskAndDropsTheQueuedOnes) {
  ThreadPool pool(1);
  std::atomic<bool> blocking{false};
  std::atomic<int> ran{0};
  pool.Post([&] {
    blocking = true;
    // Boost's sleep is an interruption point, unlike std::this_thread::sleep_for. The interruption
    // leaves the task by exception, so the increment after it is skipped.
    boost::this_thread::sleep_for(boost::chrono::minutes(5));
    ++ran;
  });
  // The first task must be running before the others are posted, so that they are still queued
  // when Stop is called.
  ASSERT_TRUE(WaitFor([&] { return blocking.load(); }));
  pool.Post([&] { ++ran; });
  pool.Post(ThreadPool::DelayedTaskFn([&] { ++ran; }, 0));
  const auto start = Clock::now();
  pool.Stop();
  // Two minutes is far below the five of the sleep, so only an interrupted task can pass.
  EXPECT_LT(MsSince(start), 120000) << "the running task is interrupted";
  // Posting to a stopped pool is allowed and has no effect; the short sleep gives a wrongly
  // started task time to show.
  pool.Post([&] { ++ran; });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(ran, 0);
}
