/*
 * Keeps event totals and a sending rate averaged over a sliding window of time buckets. AddSent
 * and GetSnapshot advance the window to the present under the mutex, then add to the open bucket
 * or read the sum of the closed ones. The dropped and collected totals are atomics that can change
 * without that lock.
 */
#include "common/core/EventStats.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/utils/Logger.h"

namespace tqagent {

// One bucket more than the window holds, for the open one: 10000 ms in 1000 ms buckets gives 11. A
// bucket length below 1 ms counts as 1, which keeps the divisions valid.
WindowedCounter::WindowedCounter(int64_t windowMs, int64_t bucketMs, int64_t nowNs)
    : buckets_(static_cast<size_t>(windowMs / std::max<int64_t>(bucketMs, 1) + 1), 0),
      bucketNs_(std::max<int64_t>(bucketMs, 1) * 1000000),
      bucketStartNs_(nowNs) {}

void WindowedCounter::Advance(int64_t nowNs) {
  const int64_t n = (nowNs - bucketStartNs_) / bucketNs_;
  if (n <= 0) return;
  if (n >= static_cast<int64_t>(buckets_.size()) - 1) {
    std::fill(buckets_.begin(), buckets_.end(), 0);
    index_ = 0;
    sum_ = 0;
  } else {
    // The open bucket joins the sum before the index leaves it; each step then takes the oldest
    // bucket out and empties it for reuse.
    sum_ += buckets_[index_];
    for (int64_t i = 0; i < n; ++i) {
      index_ = (index_ + 1) % buckets_.size();
      sum_ -= buckets_[index_];
      buckets_[index_] = 0;
    }
  }
  // Stays aligned to the first bucket's start.
  bucketStartNs_ += n * bucketNs_;
}

void WindowedCounter::Clear(int64_t nowNs) {
  std::fill(buckets_.begin(), buckets_.end(), 0);
  index_ = 0;
  sum_ = 0;
  bucketStartNs_ = nowNs;
}

// window_ calls Now() while it is built, so clock_ has to stay declared before it.
EventStats::EventStats(int64_t windowMs, int64_t bucketMs, MonotonicClock clock)
    : clock_(std::move(clock)),
      windowSeconds_(static_cast<double>(windowMs) / 1000.0),
      startTime_(boost::posix_time::microsec_clock::universal_time()),
      window_(windowMs, bucketMs, Now()) {}

int64_t EventStats::Now() const { return clock_ ? clock_() : MonotonicNowNs(); }

void EventStats::AddSent(uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_ += n;
  window_.Advance(Now());
  window_.Add(static_cast<uint32_t>(n));
}

void EventStats::GetSnapshot(boost::posix_time::ptime& startTime, uint64_t& sent, uint64_t& dropped, double& rate) {
  std::lock_guard<std::mutex> lock(mutex_);
  startTime = startTime_;
  sent = sent_;
  dropped = dropped_.load(std::memory_order_relaxed);
  // Without this, old sends would stay in the rate while nothing new is sent.
  window_.Advance(Now());
  rate = windowSeconds_ > 0 ? static_cast<double>(window_.Sum()) / windowSeconds_ : 0.0;
}

void EventStats::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_ = 0;
  dropped_.store(0, std::memory_order_relaxed);
  collected_.store(0, std::memory_order_relaxed);
  window_.Clear(Now());
  startTime_ = boost::posix_time::microsec_clock::universal_time();
}

}  // namespace tqagent
