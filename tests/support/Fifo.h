// A FIFO at a path where a program expects a regular file. Code that blocks on opening it is
// released after a deadline, so that a test of that code fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tqtest {

class BlockingFifo {
 public:
  // With `make` false, the FIFO is one that is there already (another account made it, say).
  explicit BlockingFifo(std::filesystem::path path, std::chrono::milliseconds deadline = std::chrono::seconds(60),
                        bool make = true)
      : path_(std::move(path)) {
    if (make && ::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path_.string());
    releaser_ = std::thread([this, deadline] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (changed_.wait_for(lock, deadline, [this] { return done_; })) return;
      // A blocked reader sees the end of the data once a writer came and went; a blocked writer gets a
      // reader that stays until the end, so that its writes do not raise SIGPIPE.
      released_ = true;
      const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    });
  }
  ~BlockingFifo() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    releaser_.join();
    if (reader_ >= 0) ::close(reader_);
  }
  BlockingFifo(const BlockingFifo&) = delete;
  BlockingFifo& operator=(const BlockingFifo&) = delete;

  // True when something had to be released: the code under test blocked on the FIFO.
  bool Released() const { return released_; }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::atomic<bool> released_{false};
  int reader_ = -1;
  std::thread releaser_;
};

}  // namespace tqtest
