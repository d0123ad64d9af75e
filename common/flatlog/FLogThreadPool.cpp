/*
 * Runs keyed tasks on a fixed set of worker threads. A pushed task goes straight into the queue; a
 * delayed one sits in a separate list until a worker in Pop finds it due and moves it over. The
 * queue and its set of waiting keys change together under queueMutex_, while workersMutex_ keeps
 * Start and Stop apart. Workers loop in Run, executing tasks outside both locks, until Stop
 * interrupts them.
 */
#include "common/flatlog/FLogThreadPool.h"

#include <algorithm>
#include <boost/thread/thread.hpp>

#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

FLogThreadPool::FLogThreadPool(unsigned workers)
    : workerCount_(workers == 0 ? kDefaultWorkers : std::min(workers, kMaxWorkers)) {}

FLogThreadPool::~FLogThreadPool() {
  try {
    Stop();
  } catch (const std::exception& e) {
    TQ_LOG(error) << FromUtf8(e.what());
  }
}

void FLogThreadPool::Start() {
  boost::lock_guard<boost::mutex> lock(workersMutex_);
  if (!workers_.empty()) return;
  for (unsigned i = 0; i < workerCount_; ++i) workers_.push_back(std::make_unique<boost::thread>([this] { Run(); }));
}

void FLogThreadPool::Stop() {
  {
    boost::lock_guard<boost::mutex> lock(workersMutex_);
    // All are interrupted before the first join, so they wind down side by side; a running task is
    // cut short only at a Boost interruption point.
    for (auto& worker : workers_) worker->interrupt();
    for (auto& worker : workers_) worker->join();
    workers_.clear();
  }
  DropWaiting();
}

void FLogThreadPool::DropWaiting() {
  std::deque<TaskPtr> queue;
  std::vector<Delayed> delayed;
  {
    boost::lock_guard<boost::mutex> lock(queueMutex_);
    queue.swap(queue_);
    delayed.swap(delayed_);
    // Keys left behind would make Push drop later tasks although none of that key waits.
    waitingKeys_.clear();
  }
  // Destroyed outside the lock: a task's destructor may be anything.
}

void FLogThreadPool::Enqueue(TaskPtr task) {
  if (!waitingKeys_.insert(task->Key()).second) return;  // dropped: one of its key waits already
  queue_.push_back(std::move(task));
  wake_.notify_one();
}

void FLogThreadPool::Push(TaskPtr task) {
  // Declared before the lock, so a duplicate is destroyed after the mutex is released.
  TaskPtr dropped;
  boost::lock_guard<boost::mutex> lock(queueMutex_);
  if (waitingKeys_.count(task->Key())) {
    dropped = std::move(task);
    return;
  }
  Enqueue(std::move(task));
}

void FLogThreadPool::PushAfter(TaskPtr task, std::chrono::milliseconds delay) {
  boost::lock_guard<boost::mutex> lock(queueMutex_);
  // The key is neither checked nor recorded yet, so several delayed tasks may share one.
  delayed_.push_back({Clock::now() + delay, std::move(task)});
  // A worker waiting without a time limit must learn of the new due time.
  wake_.notify_all();
}

void FLogThreadPool::MoveDueTasks() {
  if (delayed_.empty()) return;
  const Clock::time_point now = Clock::now();
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (it->due <= now) {
      TaskPtr task = std::move(it->task);
      it = delayed_.erase(it);
      if (!waitingKeys_.count(task->Key())) Enqueue(std::move(task));
    } else {
      ++it;
    }
  }
}

size_t FLogThreadPool::WaitingCount() {
  boost::lock_guard<boost::mutex> lock(queueMutex_);
  return queue_.size();
}

FLogThreadPool::TaskPtr FLogThreadPool::Pop() {
  boost::unique_lock<boost::mutex> lock(queueMutex_);
  for (;;) {
    MoveDueTasks();
    if (!queue_.empty()) break;
    if (delayed_.empty()) {
      wake_.wait(lock);
    } else {
      Clock::time_point next = delayed_.front().due;
      for (const Delayed& d : delayed_) next = std::min(next, d.due);
      // The cast cuts fractions: 2.7 ms left becomes 2, plus 1 gives 3, so the wait does not time
      // out before the due time.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
      wake_.wait_for(lock, boost::chrono::milliseconds(std::max<int64_t>(wait, 1)));
    }
  }
  TaskPtr task = std::move(queue_.front());
  queue_.pop_front();
  // From here the key can be queued again, so a notification arriving while this task runs gets
  // its own.
  waitingKeys_.erase(task->Key());
  return task;
}

void FLogThreadPool::Run() {
  LogThreadStart("FLogThreadPool", GetCurrentThreadId());
  try {
    for (;;) {
      TaskPtr task = Pop();
      try {
        (*task)();
      } catch (const boost::thread_interrupted&) {
        throw;
      } catch (const std::exception& e) {
        TQ_LOG(error) << FromUtf8(e.what());
      }
    }
  } catch (const boost::thread_interrupted&) {
    TQ_LOG(debug) << L"Exiting...";
  }
}

}  // namespace tqagent
