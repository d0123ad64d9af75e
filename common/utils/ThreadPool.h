// Runs small tasks one after another on a worker thread of its own.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace boost {
class thread;
}

namespace tqagent {

class ThreadPool {
 public:
  using Task = std::function<void()>;

  // A task that does not run its wrapped task before `delayNs` has passed since it was made.
  // The pool has one worker, so a delayed task also holds back every task queued behind it.
  class DelayedTaskFn {
   public:
    DelayedTaskFn(Task task, int64_t delayNs);
    void operator()() const;

   private:
    Task task_;
    int64_t createdNs_;
    int64_t delayNs_;
  };

  // The requested count is ignored: the pool always has exactly one worker.
  explicit ThreadPool(int threadCount = 1);
  virtual ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  virtual void Post(Task task);
  // Interrupts and joins the worker, then drops every task still queued. Must not be called
  // from a task (joining itself throws).
  void Stop();

 protected:
  virtual void Run();
  virtual Task Take();

 private:
  void StartThreads();

  std::deque<Task> queue_;
  boost::mutex queueMutex_;
  std::vector<std::unique_ptr<boost::thread>> threads_;
  boost::mutex threadsMutex_;
  boost::condition_variable condition_;
  int threadCount_ = 1;
};

}  // namespace tqagent
