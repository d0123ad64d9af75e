/*
 * A flag under a mutex with a condition variable: collectors block in the wait methods while it is
 * raised, and Release wakes them.
 */
#include "common/utils/CollectionGate.h"

namespace tqagent {

void CollectionGate::Throttle() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  throttled_ = true;
}

void CollectionGate::Release() {
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    throttled_ = false;
  }
  // All are woken, since one release frees every waiter.
  condition_.notify_all();
}

bool CollectionGate::IsThrottled() const {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return throttled_;
}

void CollectionGate::WaitWhileThrottled() {
  boost::unique_lock<boost::mutex> lock(mutex_);
  while (throttled_) condition_.wait(lock);
}

bool CollectionGate::WaitWhileThrottledFor(std::chrono::milliseconds timeout) {
  // A fixed deadline keeps spurious wake-ups from extending the wait: woken after 30 of 100 ms, it
  // waits 70 more.
  const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(timeout.count());
  boost::unique_lock<boost::mutex> lock(mutex_);
  while (throttled_) {
    if (condition_.wait_until(lock, deadline) == boost::cv_status::timeout) return !throttled_;
  }
  return true;
}

}  // namespace tqagent
