// Counts of events collected, dropped and sent, and the recent sending rate.
#pragma once

#include <atomic>
#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tqagent {

// Monotonic time in nanoseconds; tests pass their own.
using MonotonicClock = std::function<int64_t()>;

// Counts per bucket of time over a sliding window; the open bucket is not in the sum.
class WindowedCounter {
 public:
  WindowedCounter(int64_t windowMs, int64_t bucketMs, int64_t nowNs);

  void Advance(int64_t nowNs);
  void Add(uint32_t n) { buckets_[index_] += n; }
  uint64_t Sum() const { return sum_; }
  void Clear(int64_t nowNs);

 private:
  std::vector<uint32_t> buckets_;
  size_t index_ = 0;
  uint64_t sum_ = 0;
  int64_t bucketNs_;
  int64_t bucketStartNs_;
};

class EventStats {
 public:
  EventStats(int64_t windowMs, int64_t bucketMs, MonotonicClock clock = MonotonicClock());
  EventStats(const EventStats&) = delete;
  EventStats& operator=(const EventStats&) = delete;

  void AddDropped(uint64_t n) { dropped_.fetch_add(n, std::memory_order_relaxed); }
  void AddCollected(uint64_t n) { collected_.fetch_add(n, std::memory_order_relaxed); }
  void AddSent(uint64_t n);

  void GetSnapshot(boost::posix_time::ptime& startTime, uint64_t& sent, uint64_t& dropped, double& rate);
  uint64_t GetCollected() const { return collected_.load(std::memory_order_relaxed); }
  uint64_t GetDropped() const { return dropped_.load(std::memory_order_relaxed); }
  void Reset();

 private:
  int64_t Now() const;

  MonotonicClock clock_;
  double windowSeconds_;
  boost::posix_time::ptime startTime_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> collected_{0};
  uint64_t sent_ = 0;
  WindowedCounter window_;
  std::mutex mutex_;
};

}  // namespace tqagent
