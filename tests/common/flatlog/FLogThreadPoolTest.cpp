/*
 * Checks a keyed thread pool: how many workers it has, which tasks it drops, the order it runs
 * them in, and how it stops, restarts and survives a failing task. Tasks report through a
 * mutex-guarded log or block on a latch, so most tests wait for a definite state instead of
 * guessing at timing. Short sleeps remain where a test must show that nothing more happens.
 * Pushing before the pool starts keeps tasks waiting, which makes the drop and order checks
 * repeatable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/flatlog/FLogThreadPool.h"

using namespace tqagent;
using namespace std::chrono_literals;

namespace {

// A gate that tasks wait on, so a test decides when they finish.
struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  // Counts the arrival before blocking, so a test can tell that the task is running. The wait
  // releases the mutex, which lets other tasks enter and Open get in. The gate never closes again:
  // tasks arriving after Open pass straight through.
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
  // The time limit turns a task that never starts into a failed assertion instead of a hung test.
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 30s, [&] { return entered >= n; });
  }
};

struct Log {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> ran;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    ran.push_back(s);
    cv.notify_all();
  }
  // Returns false on timeout, so a short timeout can also show that a task did not run.
  bool WaitCount(size_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return ran.size() >= n; });
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return ran;
  }
};

FLogThreadPool::TaskPtr MakeTask(const std::string& key, std::function<bool()> f) {
  return std::make_unique<FLogThreadPool::Task>(key, std::move(f));
}

// Counts its destructions, to tell a dropped task from a leaked one.
struct CountedTask : FLogThreadPool::Task {
  CountedTask(const std::string& key, std::function<bool()> f, std::atomic<int>& destroyed)
      : Task(key, std::move(f)), destroyed_(destroyed) {}
  ~CountedTask() override { ++destroyed_; }
  std::atomic<int>& destroyed_;
};

}  // namespace

TEST(FLogThreadPoolTest, WorkerCountIsClamped) {
  // Zero gives 4 workers, 1 to 16 are kept, and anything above is cut to 16, as 17 shows.
  const std::pair<unsigned, unsigned> cases[] = {{0, 4}, {1, 1}, {4, 4}, {8, 8}, {16, 16}, {17, 16}, {32, 16}};
  for (const auto& c : cases) EXPECT_EQ(FLogThreadPool(c.first).WorkerCount(), c.second) << c.first;
}

TEST(FLogThreadPoolTest, SameKeyWhileWaitingIsDroppedUnrun) {
  FLogThreadPool pool(2);
  Log log;
  std::atomic<int> destroyed{0};
  // The comma expression logs first, then yields true as the task's result.
  pool.Push(MakeTask("a", [&] { return log.Add("a1"), true; }));
  pool.Push(std::make_unique<CountedTask>(
      "a", [&] { return log.Add("a2"), true; }, destroyed));
  pool.Push(MakeTask("b", [&] { return log.Add("b1"), true; }));
  EXPECT_EQ(destroyed, 1);  // dropped at once
  EXPECT_EQ(pool.WaitingCount(), 2u);
  pool.Start();
  ASSERT_TRUE(log.WaitCount(2));
  // Gives a wrongly kept a2 time to show up in the log.
  std::this_thread::sleep_for(50ms);
  auto ran = log.Get();
  // Two workers may log a1 and b1 in either order.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1"}));
}

TEST(FLogThreadPoolTest, KeyOfARunningTaskQueuesOneMore) {
  FLogThreadPool pool(1);
  Latch latch;
  Log log;
  pool.Start();
  pool.Push(MakeTask("s", [&] {
    latch.Enter();
    return log.Add("first"), true;
  }));
  // Without this wait the first task might still be queued, and the second would be dropped as its
  // duplicate.
  ASSERT_TRUE(latch.WaitEntered(1));
  // The first is running: one more of its key may wait, a third is dropped.
  pool.Push(MakeTask("s", [&] { return log.Add("second"), true; }));
  pool.Push(MakeTask("s", [&] { return log.Add("third"), true; }));
  latch.Open();
  ASSERT_TRUE(log.WaitCount(2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"first", "second"}));
}

TEST(FLogThreadPoolTest, TasksRunInPushOrderAtMostWorkerCountAtATime) {
  Latch latch;
  std::atomic<int> running{0}, peak{0};
  Log log;
  // Made after what its tasks touch, so that it joins them before that goes: the last one may still
  // run after its line is logged.
  FLogThreadPool pool(2);
  for (int i = 0; i < 6; ++i) {
    pool.Push(MakeTask(std::to_string(i), [&, i] {
      const int now = ++running;
      int p = peak;
      // Raises peak to now unless another task has already set it as high. A failed exchange
      // reloads p: with now 2 and p 0, if peak has become 1, the loop retries against 1.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      // Logged before blocking, so the log size shows how many tasks were taken while the gate is
      // shut.
      log.Add(std::to_string(i));
      latch.Enter();
      --running;
      return true;
    }));
  }
  pool.Start();
  ASSERT_TRUE(latch.WaitEntered(2));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(log.Get().size(), 2u);
  latch.Open();
  ASSERT_TRUE(log.WaitCount(6));
  EXPECT_EQ(peak, 2);

  // With one worker the order of taking shows: push order.
  FLogThreadPool single(1);
  Log order;
  for (int i = 0; i < 5; ++i)
    single.Push(MakeTask("o" + std::to_string(i), [&, i] { return order.Add(std::to_string(i)), true; }));
  single.Start();
  ASSERT_TRUE(order.WaitCount(5));
  EXPECT_EQ(order.Get(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(FLogThreadPoolTest, StartTwiceCreatesWorkersOnce) {
  FLogThreadPool pool(1);
  pool.Start();
  pool.Start();
  Latch latch;
  Log log;
  pool.Push(MakeTask("a", [&] {
    latch.Enter();
    return true;
  }));
  pool.Push(MakeTask("b", [&] { return log.Add("b"), true; }));
  ASSERT_TRUE(latch.WaitEntered(1));
  // One worker: b cannot run while a holds it.
  EXPECT_FALSE(log.WaitCount(1, 100ms));
  latch.Open();
  EXPECT_TRUE(log.WaitCount(1));
}

TEST(FLogThreadPoolTest, StopDropsWaitingTasksAndRestartsEmpty) {
  FLogThreadPool pool(1);
  std::atomic<int> destroyed{0}, ran{0};
  pool.Start();
  // A task that waits interruptibly holds the only worker, far longer than a slow stop could take.
  pool.Push(MakeTask("block", [&] {
    // A boost sleep is an interruption point, so Stop can end it early; a std sleep would run its
    // full five minutes.
    boost::this_thread::sleep_for(boost::chrono::minutes(5));
    return true;
  }));
  for (int i = 0; i < 3; ++i)
    pool.Push(std::make_unique<CountedTask>(
        "k" + std::to_string(i), [&] { return ++ran, true; }, destroyed));
  const auto begin = std::chrono::steady_clock::now();
  pool.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2min) << "the running task is interrupted";
  // Read right after Stop, so the waiting tasks must be gone by the time it returns.
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(pool.WaitingCount(), 0u);
  Log log;
  pool.Start();
  pool.Push(MakeTask("k0", [&] { return log.Add("after"), true; }));  // its key is free again
  EXPECT_TRUE(log.WaitCount(1));
}

TEST(FLogThreadPoolTest, FailingTaskDoesNotEndTheWorker) {
  FLogThreadPool pool(1);
  Log log;
  pool.Start();
  // If the exception ended the only worker, the next task would never be logged.
  pool.Push(MakeTask("bad", []() -> bool { throw std::runtime_error("boom"); }));
  pool.Push(MakeTask("good", [&] { return log.Add("good"), true; }));
  EXPECT_TRUE(log.WaitCount(1));
}

TEST(FLogThreadPoolTest, DelayedTaskWaitsItsTimeAndKeepsTheDropRule) {
  FLogThreadPool pool(1);
  Log log;
  pool.Start();
  const auto begin = std::chrono::steady_clock::now();
  // Pushed first but logged last: a delayed task must not hold the only worker while its time
  // runs.
  pool.PushAfter(MakeTask("d", [&] { return log.Add("late"), true; }), 150ms);
  pool.Push(MakeTask("n", [&] { return log.Add("now"), true; }));
  ASSERT_TRUE(log.WaitCount(2));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms);
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"now", "late"}));
  pool.Stop();
  std::atomic<int> destroyed{0};
  // Pushed while the pool is stopped; the next Stop must leave it destroyed without waiting out
  // the ten seconds.
  pool.PushAfter(std::make_unique<CountedTask>(
                     "x", [] { return true; }, destroyed),
                 10s);
  pool.Stop();
  EXPECT_EQ(destroyed, 1);
}
