// Between the directory monitor and a session: holds each added file back for a moment, so that
// a copy-truncate rotation (app.log copied to app.log.1, then app.log emptied) is recognised, and
// keeps a held file's "added" ahead of its removal or rename.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/flatlog/DirectoryMonitor.h"

namespace tqagent {

class FileNameFilter;
class ThreadPool;

class CopyTruncFacilitator {
 public:
  using Notification = DirectoryMonitor::Notification;
  using ForwardFn = std::function<void(Notification)>;
  // Runs the task after the delay (nanoseconds); tests replace the guard's own pool.
  using Scheduler = std::function<void(std::function<void()> task, int64_t delayNs)>;

  static constexpr int64_t kHoldMs = 200;

  // The filter is the session's and must outlive the guard.
  CopyTruncFacilitator(const FileNameFilter& filter, ForwardFn forward, Scheduler scheduler = Scheduler());
  ~CopyTruncFacilitator();
  CopyTruncFacilitator(const CopyTruncFacilitator&) = delete;
  CopyTruncFacilitator& operator=(const CopyTruncFacilitator&) = delete;

  // The directory monitor's callback.
  void OnNotification(Notification notification);
  // Stops the delayed work: nothing is forwarded by it afterwards.
  void Stop();

  // Run by the delayed task; public for tests with their own scheduler.
  void ReleaseAdded(const std::wstring& path);
  size_t HeldCount();

 private:
  void HoldAdded(Notification notification);
  void OnModified(Notification notification);
  void OnOther(Notification notification);
  void Forward(Notification& notification);
  bool Passes(const std::wstring& path) const;

  ForwardFn forward_;
  const FileNameFilter& filter_;
  std::map<std::wstring, Notification> held_;
  std::mutex mutex_;
  Scheduler scheduler_;
  std::unique_ptr<ThreadPool> pool_;
};

}  // namespace tqagent
