// Watches one file and calls back once it has changed and then stayed unchanged for one period.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/flatlog/DirectoryMonitor.h"
#include "common/utils/OpenFileShared.h"

namespace tqagent {

// True when the last component of the notified path is exactly fileName (letter case counts).
bool IsSameFileName(const std::wstring& notifiedPath, const std::wstring& fileName);

class FileMonitor {
 public:
  using Callback = std::function<void()>;

  // The callback runs on the monitor's thread: keep it short, never wait for the owner's thread.
  FileMonitor(Callback callback, int64_t periodMs);
  FileMonitor(const FileMonitor&) = delete;
  FileMonitor& operator=(const FileMonitor&) = delete;

  // Watches directory/fileName. Throws what DirectoryMonitor::AddDirectory throws.
  void Start(const std::wstring& directory, const std::wstring& fileName);
  // Stops the directory monitor; no callback comes afterwards.
  void Stop() { monitor_.Stop(); }
  DirectoryMonitor& GetDirectoryMonitor() { return monitor_; }

  void OnNotification(DirectoryMonitor::Notification notification);
  bool HasChanged(const std::wstring& path);

 private:
  Callback callback_;
  std::wstring fileName_;
  const int64_t periodMs_;
  FileStats last_;  // the state last reported; the monitor's thread only
  // Last, so that it is stopped before the members its thread uses go away.
  DirectoryMonitor monitor_;
};

}  // namespace tqagent
