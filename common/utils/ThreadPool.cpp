/*
 * Runs posted tasks on a fixed number of threads, started in the order they were queued. Post
 * appends a task and wakes one thread; Run takes tasks one by one and executes them outside the
 * queue lock. Stop ends the threads, then drops what is still queued.
 */
#include "common/utils/ThreadPool.h"

#include <boost/thread/thread.hpp>

#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

ThreadPool::DelayedTaskFn::DelayedTaskFn(Task task, int64_t delayNs)
    : task_(std::move(task)), createdNs_(MonotonicNowNs()), delayNs_(delayNs) {}

void ThreadPool::DelayedTaskFn::operator()() const {
  const int64_t elapsed = MonotonicNowNs() - createdNs_;
  // The delay counts from creation: after 2 s in the queue, a 5 s delay sleeps 3 s more, occupying
  // its thread.
  if (elapsed < delayNs_) boost::this_thread::sleep_for(boost::chrono::nanoseconds(delayNs_ - elapsed));
  if (!task_) throw std::bad_function_call();
  task_();
}

ThreadPool::ThreadPool(int /*threadCount*/) { StartThreads(); }

ThreadPool::~ThreadPool() { Stop(); }

void ThreadPool::StartThreads() {
  boost::lock_guard<boost::mutex> lock(threadsMutex_);
  if (!threads_.empty()) return;
  for (int i = 0; i < threadCount_; ++i) threads_.push_back(std::make_unique<boost::thread>([this] { Run(); }));
}

void ThreadPool::Post(Task task) {
  boost::lock_guard<boost::mutex> lock(queueMutex_);
  queue_.push_back(std::move(task));
  condition_.notify_one();
}

ThreadPool::Task ThreadPool::Take() {
  boost::unique_lock<boost::mutex> lock(queueMutex_);
  // An interruption point: interrupt() from Stop makes the wait throw, which ends Run.
  condition_.wait(lock, [this] { return !queue_.empty(); });
  Task task = std::move(queue_.front());
  queue_.pop_front();
  return task;
}

void ThreadPool::Run() {
  LogThreadStart("ThreadPool", GetCurrentThreadId());
  try {
    for (;;) {
      Task task = Take();
      // boost::thread_interrupted is not a std::exception, so it passes this handler and leaves
      // the loop.
      try {
        task();
      } catch (const std::exception& e) {
        TQ_LOG(error) << FromUtf8(e.what());
      }
    }
  } catch (const boost::thread_interrupted&) {
    TQ_LOG(debug) << L"Exiting...";
  }
}

void ThreadPool::Stop() {
  {
    boost::lock_guard<boost::mutex> lock(threadsMutex_);
    // All are interrupted before the first join, so they wind down side by side.
    for (auto& thread : threads_) thread->interrupt();
    for (auto& thread : threads_) thread->join();
    threads_.clear();
  }
  boost::lock_guard<boost::mutex> lock(queueMutex_);
  queue_.clear();
}

}  // namespace tqagent
