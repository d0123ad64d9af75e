// The one owner of a file descriptor: closes it on every way out of a scope, so that an exception
// between open and close leaks nothing. Movable, not copyable; not for sharing between threads.
#pragma once

#include <unistd.h>

#include <utility>

namespace tqagent {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership; -1 owns nothing.
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over to whoever closes it next.
  int Release() { return std::exchange(fd_, -1); }
  // Closes what it owns and takes `fd`.
  void Reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace tqagent
