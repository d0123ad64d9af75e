/*
 * Holds file notifications in order for a consumer and thins them out as they arrive, with one
 * mutex guarding all state. A Modified is queued once per path, tracked through an index into the
 * list, and a removal cancels the queued entries that it makes pointless. Deferred modifications
 * wait in a separate list until QueueDue moves them over, and PlanWake tells the caller when to
 * come back for them.
 */
#include "common/flatlog/FLogNotificationQueue.h"

#include <algorithm>

namespace tqagent {

void FLogNotificationQueue::Push(Notification notification, bool front) {
  MutexLock lock(&mu_);
  PushLocked(std::move(notification), front);
}

// The caller holds mu_. A second Modified for a queued path is dropped even when front is set, so
// the first keeps its place.
void FLogNotificationQueue::PushLocked(Notification notification, bool front) {
  const bool modified = notification.type == Notification::Modified && !notification.paths.empty();
  if (modified && modifiedIndex_.count(notification.paths.front())) return;
  auto it = notifications_.insert(front ? notifications_.begin() : notifications_.end(), std::move(notification));
  // The key is read through it because notification has been moved from. List iterators stay valid
  // while other elements come and go, so the index can store them.
  if (modified) modifiedIndex_.emplace(it->paths.front(), it);
}

void FLogNotificationQueue::EraseFromIndex(List::iterator it) {
  if (it->type != Notification::Modified || it->paths.empty()) return;
  const auto found = modifiedIndex_.find(it->paths.front());
  if (found != modifiedIndex_.end() && found->second == it) modifiedIndex_.erase(found);
}

bool FLogNotificationQueue::Pop(Notification& notification) {
  MutexLock lock(&mu_);
  if (notifications_.empty()) return false;
  // Must precede the move, which takes away the path that the index is searched by. Once it is
  // done, a new change to the file can be queued again.
  EraseFromIndex(notifications_.begin());
  notification = std::move(notifications_.front());
  notifications_.pop_front();
  return true;
}

bool FLogNotificationQueue::IsEmpty() const {
  MutexLock lock(&mu_);
  return notifications_.empty();
}

// Walks from the newest entry to the oldest, dropping those of the removed file and following
// renames back to its earlier name. With Modified a, Renamed a to b and then a removal of b, only
// Removed a remains. Returns whether anything was dropped; removal must carry a path.
bool FLogNotificationQueue::PushRemoval(Notification removal) {
  MutexLock lock(&mu_);
  if (notifications_.empty()) {
    notifications_.push_back(std::move(removal));
    return false;
  }
  std::wstring tracked = removal.paths.front();
  int dropped = 0;
  bool queueIt = true;
  auto insertAt = notifications_.end();
  for (auto it = notifications_.end(); it != notifications_.begin();) {
    --it;
    if (it->paths.empty()) continue;
    if (it->type == Notification::Renamed && it->paths.size() > 1) {
      if (it->paths[1] == tracked) {
        tracked = it->paths[0];
        it = notifications_.erase(it);
        insertAt = it;
        ++dropped;
        continue;
      }
      // The name was given up here, so older entries under it belong to the file that moved away.
      if (it->paths[0] == tracked) break;
      continue;
    }
    if (it->paths.front() != tracked) continue;
    const bool added = it->type == Notification::Added;
    EraseFromIndex(it);
    it = notifications_.erase(it);
    insertAt = it;
    ++dropped;
    // The file appeared and vanished within the queue, so the consumer needs to hear of neither.
    if (added) {
      queueIt = false;
      break;
    }
  }
  // The removal takes the place of the oldest dropped entry, not the end. For Renamed a to b,
  // Added a and a removal of b, this gives Removed a, Added a; the other order would remove the
  // new file.
  if (queueIt) {
    removal.paths = {tracked};
    notifications_.insert(insertAt, std::move(removal));
  }
  return dropped != 0;
}

// The first due time for a path stands until QueueDue has moved the entry.
void FLogNotificationQueue::Defer(const std::wstring& path, Clock::time_point due) {
  MutexLock lock(&mu_);
  for (const Deferred& d : deferred_)
    if (d.notification.paths.front() == path) return;
  deferred_.push_back({due, Notification{{path}, Notification::Modified}});
}

void FLogNotificationQueue::QueueDue(Clock::time_point now) {
  MutexLock lock(&mu_);
  if (wakePending_ && now >= wakeAt_) wakePending_ = false;
  for (auto it = deferred_.begin(); it != deferred_.end();) {
    if (it->due <= now) {
      PushLocked(std::move(it->notification), false);
      it = deferred_.erase(it);
    } else {
      ++it;
    }
  }
}

bool FLogNotificationQueue::AnyDue(Clock::time_point now) const {
  MutexLock lock(&mu_);
  return std::any_of(deferred_.begin(), deferred_.end(), [now](const Deferred& d) { return d.due <= now; });
}

// Returns a time only when the caller has to schedule a wake. With one pending for 100, an entry
// due at 150 needs none yet, but one due at 80 returns 80.
std::optional<FLogNotificationQueue::Clock::time_point> FLogNotificationQueue::PlanWake(Clock::time_point now) {
  MutexLock lock(&mu_);
  if (deferred_.empty()) return std::nullopt;
  Clock::time_point due = deferred_.front().due;
  for (const Deferred& d : deferred_) due = std::min(due, d.due);
  // A wake whose time has passed may have met a running pass and found nothing to do.
  if (wakePending_ && wakeAt_ <= due && now < wakeAt_) return std::nullopt;
  wakePending_ = true;
  wakeAt_ = due;
  return due;
}

// For a rename only the old name counts, as paths.front() holds it.
bool FLogNotificationQueue::LeavesName(const std::wstring& path) const {
  MutexLock lock(&mu_);
  return std::any_of(notifications_.begin(), notifications_.end(), [&](const Notification& n) {
    return (n.type == Notification::Removed || n.type == Notification::Renamed) && !n.paths.empty() &&
           n.paths.front() == path;
  });
}

std::vector<std::pair<int32_t, std::vector<std::wstring>>> FLogNotificationQueue::Snapshot() const {
  MutexLock lock(&mu_);
  std::vector<std::pair<int32_t, std::vector<std::wstring>>> out;
  for (const Notification& n : notifications_) out.emplace_back(n.type, n.paths);
  return out;
}

}  // namespace tqagent
