// What a fake server received, in arrival order: its serving threads add, the test reads and waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tqtest {

template <class T>
class Recorded {
 public:
  void Add(T item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
    }
    added_.notify_all();
  }
  std::vector<T> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return added_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<T> items_;
};

}  // namespace tqtest
