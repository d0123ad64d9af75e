#include "common/flatlog/CopyTruncFacilitator.h"

#include "common/flatlog/FLogConfig.h"
#include "common/utils/StringUtils.h"
#include "common/utils/ThreadPool.h"

namespace tqagent {

CopyTruncFacilitator::CopyTruncFacilitator(const FileNameFilter& filter, ForwardFn forward, Scheduler scheduler)
    : forward_(std::move(forward)), filter_(filter), scheduler_(std::move(scheduler)) {
  if (!scheduler_) {
    pool_ = std::make_unique<ThreadPool>(1);
    ThreadPool* pool = pool_.get();
    scheduler_ = [pool](std::function<void()> task, int64_t delayNs) {
      pool->Post(ThreadPool::DelayedTaskFn(std::move(task), delayNs));
    };
  }
}

CopyTruncFacilitator::~CopyTruncFacilitator() { Stop(); }

void CopyTruncFacilitator::Stop() {
  if (pool_) pool_->Stop();
}

bool CopyTruncFacilitator::Passes(const std::wstring& path) const { return filter_.Match(FileNameOf(path)); }

size_t CopyTruncFacilitator::HeldCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

void CopyTruncFacilitator::OnNotification(Notification notification) {
  if (notification.paths.empty()) return;
  switch (notification.type) {
    case Notification::Added:
      return HoldAdded(std::move(notification));
    case Notification::Modified:
      return OnModified(std::move(notification));
    default:
      return OnOther(std::move(notification));
  }
}

void CopyTruncFacilitator::Forward(Notification& notification) {
  Notification out{std::move(notification.paths), notification.type};
  notification.paths.clear();
  notification.type = 0;
  forward_(std::move(out));
}

void CopyTruncFacilitator::HoldAdded(Notification notification) {
  if (!Passes(notification.paths.front())) return;
  const std::wstring path = notification.paths.front();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!held_.emplace(path, std::move(notification)).second) return;
  }
  scheduler_([this, path] { ReleaseAdded(path); }, kHoldMs * 1000000);
}

void CopyTruncFacilitator::ReleaseAdded(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = held_.find(path);
  if (it == held_.end()) return;
  if (it->second.type != 0) Forward(it->second);
  held_.erase(it);
}

void CopyTruncFacilitator::OnModified(Notification notification) {
  if (!Passes(notification.paths.front())) return;
  const std::wstring& path = notification.paths.front();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.lower_bound(path);
  // Copies already forwarded wait only to be erased: with rotations less than the hold apart, the
  // newest copy sits behind them.
  while (it != held_.end() && it->second.type == 0 && it->first.compare(0, path.size(), path) == 0) ++it;
  if (it != held_.end() && it->second.type != 0) {
    if (it->first == path) return;  // the new file is being written: its "added" reads it whole
    if (it->first.compare(0, path.size(), path) == 0) {
      // The live file changed while a copy of it is held. The copy carries the live path too, so
      // the session can tell how far the copy was already read through the live file.
      it->second.type = 2;
      it->second.paths.push_back(path);
      Forward(it->second);
      notification.type = 6;
      Forward(notification);
      return;
    }
  }
  Forward(notification);
}

void CopyTruncFacilitator::OnOther(Notification notification) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = held_.find(notification.paths.front());
    if (it != held_.end() && it->second.type != 0) Forward(it->second);
  }
  Forward(notification);
}

}  // namespace tqagent
