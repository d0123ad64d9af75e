// The pending work of one file-log channel: change notifications in order, a modification queued
// once per file, a removal folded into what is queued for its file (following the renames that led
// to its last name), and files tried again after a pause. Any thread; it never touches the files.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/flatlog/DirectoryMonitor.h"
#include "common/utils/Mutex.h"

namespace tqagent {

class FLogNotificationQueue {
 public:
  using Notification = DirectoryMonitor::Notification;
  using Clock = std::chrono::steady_clock;

  // In front when the notification was taken out and must be handled first. A modification of a
  // file whose modification is still queued is dropped.
  void Push(Notification notification, bool front) EXCLUDES(mu_);
  bool Pop(Notification& notification) EXCLUDES(mu_);
  bool IsEmpty() const EXCLUDES(mu_);
  // Drops what is queued for the removed file since it came in (an addition, modifications, the
  // renames to its last name) and queues the removal under the name that the channel knows, unless
  // the file came in within the queue. True when something queued for the file was dropped.
  bool PushRemoval(Notification removal) EXCLUDES(mu_);

  // The path comes back as a modification at `due`; once per path.
  void Defer(const std::wstring& path, Clock::time_point due) EXCLUDES(mu_);
  // Queues, behind the other work, the retries due at `now`.
  void QueueDue(Clock::time_point now) EXCLUDES(mu_);
  bool AnyDue(Clock::time_point now) const EXCLUDES(mu_);
  // The time of the next retry when a pass must be scheduled for it; nothing when there is no retry
  // or a wake-up at or before it is still to come.
  std::optional<Clock::time_point> PlanWake(Clock::time_point now) EXCLUDES(mu_);

  // Whether a removal or a rename of the path is queued.
  bool LeavesName(const std::wstring& path) const EXCLUDES(mu_);

  // (type, paths) of the queued notifications, oldest first.
  std::vector<std::pair<int32_t, std::vector<std::wstring>>> Snapshot() const EXCLUDES(mu_);

 private:
  using List = std::list<Notification>;
  struct Deferred {
    Clock::time_point due;
    Notification notification;
  };

  void PushLocked(Notification notification, bool front) REQUIRES(mu_);
  void EraseFromIndex(List::iterator it) REQUIRES(mu_);

  mutable Mutex mu_;
  List notifications_ GUARDED_BY(mu_);
  // The queued modification of each path.
  std::unordered_map<std::wstring, List::iterator> modifiedIndex_ GUARDED_BY(mu_);
  std::vector<Deferred> deferred_ GUARDED_BY(mu_);
  bool wakePending_ GUARDED_BY(mu_) = false;
  Clock::time_point wakeAt_ GUARDED_BY(mu_);
};

}  // namespace tqagent
