/*
 * Builds settable wait objects on eventfd counters, where a counter above zero means set. Set adds
 * one and a read drops the counter to zero, so several Set calls before a read count as one
 * signal. WaitForAnyObject polls the descriptors and consumes the signal of an auto-reset object
 * it returns. The objects must outlive the wait.
 */
#include "eventlog/WaitObject.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace tqagent {

WaitObject::WaitObject(bool manualReset, bool initiallySet) : manualReset_(manualReset) {
  fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  if (initiallySet) Set();
}

WaitObject::~WaitObject() { close(fd_); }

void WaitObject::Set() {
  const uint64_t one = 1;
  // EAGAIN means the counter is saturated: the object is set anyway.
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Reading an unset object fails with EAGAIN, as the descriptor does not block, and that ends the
// loop.
void WaitObject::Reset() {
  uint64_t value;
  while (read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// Polls without reading, so the signal is not consumed.
bool WaitObject::IsSet() const {
  struct pollfd p = {fd_, POLLIN, 0};
  while (true) {
    const int rc = poll(&p, 1, 0);
    if (rc >= 0) return rc > 0 && (p.revents & POLLIN);
    if (errno != EINTR) return false;
  }
}

int WaitForAnyObject(const std::vector<const WaitObject*>& objects, int timeoutMs) {
  if (objects.empty()) {
    errno = EINVAL;
    return kWaitFailed;
  }
  std::vector<struct pollfd> fds(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) fds[i] = {objects[i]->fd(), POLLIN, 0};
  using Clock = std::chrono::steady_clock;
  // A fixed deadline keeps interruptions from extending the wait: 500 ms interrupted after 200
  // goes on for at most 300. Negative timeouts skip it and wait without limit.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (true) {
    int wait = timeoutMs;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    const int rc = poll(fds.data(), fds.size(), wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (rc == 0) return kWaitTimeout;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents & (POLLNVAL | POLLERR)) {
        errno = EBADF;
        return kWaitFailed;
      }
      if (!(fds[i].revents & POLLIN)) continue;
      if (objects[i]->manualReset()) return static_cast<int>(i);
      // An auto-reset object is taken by exactly one waiter: if another got it first, look again.
      uint64_t value;
      if (read(fds[i].fd, &value, sizeof value) == sizeof value) return static_cast<int>(i);
    }
    for (auto& f : fds) f.revents = 0;
  }
}

}  // namespace tqagent
