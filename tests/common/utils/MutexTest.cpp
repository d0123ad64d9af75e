#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <functional>

#include "common/utils/Mutex.h"

using tqagent::CondVar;
using tqagent::Mutex;
using tqagent::MutexLock;

// A wait ended by interruption returns the mutex to its caller still locked: the caller's scoped lock then
// releases it once. Released twice, a second unlock could free another thread's hold.
TEST(CondVar, InterruptedWaitsLeaveTheMutexWithTheirCaller) {
  using Wait = std::function<void(CondVar&, Mutex&)>;
  const std::pair<const char*, Wait> waits[] = {
      {"Wait", [](CondVar& cv, Mutex& mu) NO_THREAD_SAFETY_ANALYSIS { cv.Wait(&mu); }},
      {"WaitFor", [](CondVar& cv, Mutex& mu) NO_THREAD_SAFETY_ANALYSIS { cv.WaitFor(&mu, std::chrono::hours(1)); }},
      {"WaitUntil",
       [](CondVar& cv, Mutex& mu) NO_THREAD_SAFETY_ANALYSIS {
         cv.WaitUntil(&mu, boost::chrono::steady_clock::now() + boost::chrono::hours(1));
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
        // A thread that holds a plain mutex fails to take it again.
        if (mu.TryLock()) {
          mu.Unlock();
        } else {
          heldAfterInterruption = true;
        }
      }
    });
    while (!waiting) boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
    waiter.interrupt();
    waiter.join();
    EXPECT_TRUE(interrupted);
    EXPECT_TRUE(heldAfterInterruption);
    // Released once: free for the next holder.
    const bool free = mu.TryLock();
    if (free) mu.Unlock();
    EXPECT_TRUE(free);
  }
}
