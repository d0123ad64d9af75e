/*
 * Couples an inotify descriptor with an eventfd, so that one poll waits for directory changes and
 * for a wake-up from another thread. After Open, a reader calls Wait and drains the side that the
 * returned bits name, through ReadRaw or ClearWake. Both descriptors are non-blocking, so draining
 * an empty one returns at once.
 */
#include "common/flatlog/linux/InotifyQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace tqagent {

// Flags add up: 0x05 gives the four name events plus IN_MODIFY.
uint32_t InotifyMaskFromFlags(uint32_t flags) {
  uint32_t mask = 0;
  if (flags & (0x01 | 0x02 | 0x20)) mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if (flags & 0x04) mask |= IN_MODIFY;
  if (flags & 0x08) mask |= IN_ATTRIB;
  // Setting the time of a file (touch) is an attribute change for inotify.
  if (flags & 0x10) mask |= IN_MODIFY | IN_ATTRIB;
  return mask;
}

bool InotifyQueue::Open() {
  Close();
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd_ < 0) return false;
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    // Close may overwrite errno, which still has to tell the caller why eventfd failed.
    const int err = errno;
    Close();
    errno = err;
    return false;
  }
  return true;
}

void InotifyQueue::Close() {
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  inotifyFd_ = wakeFd_ = -1;
}

int InotifyQueue::AddWatch(const std::string& path, uint32_t mask) {
  return ::inotify_add_watch(inotifyFd_, path.c_str(), mask);
}

void InotifyQueue::RemoveWatch(int wd) { ::inotify_rm_watch(inotifyFd_, wd); }

int InotifyQueue::Wait(int timeoutMs) {
  pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  int rc;
  do {
    rc = ::poll(fds, 2, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return rc;
  int bits = 0;
  if (fds[0].revents) bits |= kChanges;
  if (fds[1].revents) bits |= kWoken;
  return bits;
}

void InotifyQueue::Wake() {
  const uint64_t one = 1;
  // A full counter already wakes the reader.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void InotifyQueue::ClearWake() {
  uint64_t count;
  // One read resets the counter to zero, however many Wake calls it has gathered.
  [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
}

long InotifyQueue::ReadRaw() {
  ssize_t n;
  do {
    n = ::read(inotifyFd_, buffer_, sizeof buffer_);
  } while (n < 0 && errno == EINTR);
  // Nothing pending counts as zero bytes, so Read succeeds without visiting anything.
  if (n < 0) return errno == EAGAIN ? 0 : -1;
  return static_cast<long>(n);
}

}  // namespace tqagent
