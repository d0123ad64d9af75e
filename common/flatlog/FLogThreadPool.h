// Worker threads shared by the file-log sessions. Tasks carry a key: while a task with a key
// waits in the queue, further tasks with that key are dropped, so a burst of notifications for
// one session costs one waiting task.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace boost {
class thread;
}

namespace tqagent {

class FLogThreadPool {
 public:
  class Task {
   public:
    Task(std::string key, std::function<bool()> function) : key_(std::move(key)), function_(std::move(function)) {}
    virtual ~Task() = default;
    const std::string& Key() const { return key_; }
    bool operator()() { return function_(); }

   private:
    std::string key_;
    std::function<bool()> function_;
  };
  using TaskPtr = std::unique_ptr<Task>;
  using Clock = std::chrono::steady_clock;

  static constexpr unsigned kDefaultWorkers = 4;
  static constexpr unsigned kMaxWorkers = 16;

  // 0 gives 4 workers, more than 16 gives 16.
  explicit FLogThreadPool(unsigned workers);
  virtual ~FLogThreadPool();
  FLogThreadPool(const FLogThreadPool&) = delete;
  FLogThreadPool& operator=(const FLogThreadPool&) = delete;

  void Start();
  // Interrupts and joins the workers, then drops every waiting task (also the delayed ones).
  void Stop();
  // Drops the waiting tasks without touching the workers.
  void DropWaiting();

  virtual void Push(TaskPtr task);
  // Queues the task once the delay has passed (same dropping rule then).
  void PushAfter(TaskPtr task, std::chrono::milliseconds delay);

  unsigned WorkerCount() const { return workerCount_; }
  size_t WaitingCount();

 protected:
  virtual void Run();
  virtual TaskPtr Pop();

 private:
  struct Delayed {
    Clock::time_point due;
    TaskPtr task;
  };
  // Under the queue mutex.
  void Enqueue(TaskPtr task);
  void MoveDueTasks();

  std::deque<TaskPtr> queue_;
  std::unordered_set<std::string> waitingKeys_;
  std::vector<Delayed> delayed_;
  boost::mutex queueMutex_;
  boost::condition_variable wake_;
  std::vector<std::unique_ptr<boost::thread>> workers_;
  boost::mutex workersMutex_;
  const unsigned workerCount_;
};

}  // namespace tqagent
