// Wait objects over eventfd, and a wait for the first of several over poll().
#pragma once

#include <cstdint>
#include <vector>

namespace tqagent {

class WaitObject {
 public:
  // Throws std::system_error when no eventfd can be made.
  explicit WaitObject(bool manualReset, bool initiallySet = false);
  ~WaitObject();
  WaitObject(const WaitObject&) = delete;
  WaitObject& operator=(const WaitObject&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  bool manualReset() const { return manualReset_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool manualReset_;
};

constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;  // errno tells why
constexpr int kWaitInfinite = -1;

// Index of the lowest signalled object (an auto-reset one is reset by the wait), kWaitTimeout or
// kWaitFailed. Signals that interrupt the wait do not end it.
int WaitForAnyObject(const std::vector<const WaitObject*>& objects, int timeoutMs);

}  // namespace tqagent
