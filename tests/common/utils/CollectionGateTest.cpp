/*
 * Checks a gate that holds threads while throttled, using real threads and short sleeps to cover
 * release, interruption and timeout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <thread>

#include "common/utils/CollectionGate.h"

using tqagent::CollectionGate;

TEST(CollectionGate, OpenGateDoesNotWait) {
  CollectionGate gate;
  EXPECT_FALSE(gate.IsThrottled());
  gate.WaitWhileThrottled();
  gate.Release();
  EXPECT_FALSE(gate.IsThrottled());
}

TEST(CollectionGate, ReleaseLetsEveryWaiterGo) {
  CollectionGate gate;
  gate.Throttle();
  // Raised twice but released once below: throttles do not add up, so a single Release must free
  // all three waiters.
  gate.Throttle();
  EXPECT_TRUE(gate.IsThrottled());
  std::atomic<int> passed{0};
  boost::thread_group waiters;
  for (int i = 0; i < 3; ++i)
    waiters.create_thread([&] {
      gate.WaitWhileThrottled();
      ++passed;
    });
  // Gives the waiters time to block; a thread that starts late still leaves passed at 0, so
  // slowness cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(passed, 0);
  gate.Release();
  waiters.join_all();
  EXPECT_EQ(passed, 3);
}

TEST(CollectionGate, InterruptionEndsTheWaitAndLeavesTheGateRaised) {
  CollectionGate gate;
  gate.Throttle();
  std::atomic<bool> interrupted{false};
  boost::thread waiter([&] {
    try {
      gate.WaitWhileThrottled();
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Boost keeps the request pending, so it also works if the waiter has not reached its wait yet.
  waiter.interrupt();
  waiter.join();
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(gate.IsThrottled());
}

TEST(CollectionGate, TimedWaitTellsWhetherTheGateWasLowered) {
  CollectionGate gate;
  EXPECT_TRUE(gate.WaitWhileThrottledFor(std::chrono::milliseconds(0)));
  gate.Throttle();
  EXPECT_FALSE(gate.WaitWhileThrottledFor(std::chrono::milliseconds(20)));
  boost::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    gate.Release();
  });
  // Release comes after about 30 ms; the 30 s limit only bounds a hang.
  EXPECT_TRUE(gate.WaitWhileThrottledFor(std::chrono::seconds(30)));
  releaser.join();
}
