/*
 * Puts one thread to sleep in poll on an inotify descriptor and an eventfd, with a deadline as the
 * third way out. The constructor opens both descriptors and the destructor closes them. A wake
 * stays counted in the eventfd until a wait reads it, so one sent before the wait begins still
 * ends it.
 */
#include "common/ipc/linux/ChannelWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace IPC {

ChannelWatch::ChannelWatch(const std::string& channelPath) {
  const std::filesystem::path path(channelPath);
  fileName_ = path.filename().string();
  const std::string directory = path.has_parent_path() ? path.parent_path().string() : std::string(".");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The folder is watched rather than the file: a rollback replaces the file, and it may not exist yet.
  if (inotifyFd_ >= 0 && ::inotify_add_watch(inotifyFd_, directory.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
    ::close(inotifyFd_);
    inotifyFd_ = -1;
  }
  if (inotifyFd_ < 0) {
    TQ_LOG(warng) << L"No change notification for the update channel " << tqagent::FromUtf8(channelPath)
                  << L"; it is polled";
  }
}

ChannelWatch::~ChannelWatch() {
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ChannelWatch::Wake() {
  // Wakes add up in the counter until the waiter reads it, so three sent before that read end one
  // wait, not three.
  const uint64_t one = 1;
  if (wakeFd_ >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
  }
}

bool ChannelWatch::ChannelChanged() {
  alignas(inotify_event) char buf[4096];
  bool changed = false;
  for (;;) {
    const ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
    // The descriptor does not block: once the queue is empty the read fails, which ends the
    // draining.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      // An overflow means notifications were dropped, possibly the channel file's, so it counts as
      // a change.
      if ((event->mask & IN_Q_OVERFLOW) || (event->len > 0 && fileName_ == event->name)) changed = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return changed;
}

void ChannelWatch::Wait(std::chrono::milliseconds period) {
  const auto deadline = std::chrono::steady_clock::now() + period;
  for (;;) {
    // Recomputed each round, so notifications about other files in the folder cannot stretch the
    // wait past its deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    const int n = ::poll(fds, inotifyFd_ >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (fds[0].revents) {
      uint64_t count;
      [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
      return;
    }
    if (fds[1].revents && ChannelChanged()) return;
  }
}

}  // namespace IPC
