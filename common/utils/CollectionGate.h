// Tells collectors whether they may go on collecting: raised while the event database is full.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>

namespace tqagent {

class CollectionGate {
 public:
  CollectionGate() = default;
  CollectionGate(const CollectionGate&) = delete;
  CollectionGate& operator=(const CollectionGate&) = delete;

  void Throttle();
  void Release();
  bool IsThrottled() const;
  // An interruption point: a collector stopped while it waits leaves with the interruption.
  void WaitWhileThrottled();
  // The same for at most `timeout`, so that a waiter can look whether it should stop meanwhile;
  // true when the gate is lowered.
  bool WaitWhileThrottledFor(std::chrono::milliseconds timeout);

 private:
  mutable boost::mutex mutex_;
  boost::condition_variable condition_;
  bool throttled_ = false;
};

}  // namespace tqagent
