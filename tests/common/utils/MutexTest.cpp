// The annotated mutex, its scoped locks and the condition variable.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "common/utils/Mutex.h"

using namespace tqagent;
using namespace std::chrono_literals;

namespace {

// True when another thread could take the mutex at this moment.
bool FreeForOthers(Mutex& mu) {
  bool free = false;
  std::thread([&] {
    if (mu.TryLock()) {
      free = true;
      mu.Unlock();
    }
  }).join();
  return free;
}

}  // namespace

TEST(MutexLock, ReleasedStretchAndAdoptedTryLock) {
  Mutex mu;
  {
    ReleasableMutexLock lock(&mu);
    EXPECT_FALSE(FreeForOthers(mu));
    lock.Release();
    EXPECT_TRUE(FreeForOthers(mu));
    lock.Reacquire();
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu));
  if (mu.TryLock()) {
    MutexLock adopted(&mu, kAdoptLock);
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu));
}

TEST(CondVar, WaitsEndBySignalAndByTime) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::thread signaller([&] {
    MutexLock lock(&mu);
    ready = true;
    cv.SignalAll();
  });
  {
    MutexLock lock(&mu);
    while (!ready) cv.Wait(&mu);
  }
  signaller.join();

  MutexLock lock(&mu);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cv.WaitFor(&mu, 20ms));
  EXPECT_FALSE(cv.WaitUntil(&mu, std::chrono::steady_clock::now() + 20ms));
  // Timers never fire early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

// An interrupted waiter leaves the wait by boost::thread_interrupted and holds the mutex again.
TEST(CondVar, WaitIsAnInterruptionPoint) {
  Mutex mu;
  CondVar cv;
  std::atomic<bool> waiting{false};
  std::promise<void> caught;
  std::promise<void> leave;
  boost::thread waiter([&] {
    MutexLock lock(&mu);
    try {
      waiting = true;
      for (;;) cv.Wait(&mu);
    } catch (const boost::thread_interrupted&) {
      caught.set_value();
      leave.get_future().wait();
    }
  });
  while (!waiting) std::this_thread::sleep_for(1ms);
  waiter.interrupt();
  ASSERT_EQ(caught.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(FreeForOthers(mu));
  leave.set_value();
  waiter.join();
  EXPECT_TRUE(FreeForOthers(mu));
}

// A wait ended by interruption returns the mutex to its caller still locked: the caller's scoped lock then
// releases it once. Released twice, a second unlock could free another thread's hold.
TEST(CondVar, InterruptedWaitsLeaveTheMutexWithTheirCaller) {
  using Wait = std::function<void(CondVar&, Mutex&)>;
  const std::pair<const char*, Wait> waits[] = {
      {"Wait", [](CondVar& cv, Mutex& mu) NO_THREAD_SAFETY_ANALYSIS { cv.Wait(&mu); }},
      {"WaitFor", [](CondVar& cv, Mutex& mu) NO_THREAD_SAFETY_ANALYSIS { cv.WaitFor(&mu, std::chrono::hours(1)); }},
      {"WaitUntil",
       [](CondVar& cv, Mutex& mu) NO_THREAD_SAFETY_ANALYSIS {
         cv.WaitUntil(&mu, std::chrono::steady_clock::now() + std::chrono::hours(1));
       }},
  };
  for (const auto& [name, waitFn] : waits) {
    SCOPED_TRACE(name);
    const Wait& wait = waitFn;
    Mutex mu;
    CondVar cv;
    std::atomic<bool> waiting{false};
    std::atomic<bool> interrupted{false};
    std::atomic<bool> heldAfterInterruption{false};
    boost::thread waiter([&] {
      MutexLock lock(&mu);
      waiting = true;
      try {
        wait(cv, mu);
      } catch (const boost::thread_interrupted&) {
        interrupted = true;
        heldAfterInterruption = !FreeForOthers(mu);
      }
    });
    while (!waiting) boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
    waiter.interrupt();
    waiter.join();
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(heldAfterInterruption);
    // Released once: free for the next holder.
    EXPECT_TRUE(FreeForOthers(mu));
  }
}
