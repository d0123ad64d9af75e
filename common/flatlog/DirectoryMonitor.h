// Watches directories (not their subdirectories) for changes to their files and calls, for each
// change, the callback registered with the directory. One watcher thread serves every directory;
// an optional polling thread notices changes that the system does not report (files written
// through another path, network file systems).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tqagent {

class DirectoryMonitor {
 public:
  struct Notification {
    enum Type : int32_t { Added = 1, Removed = 3, Modified = 4, Renamed = 5, CopyTruncated = 6 };
    std::vector<std::wstring> paths;  // one path; a rename carries the old and then the new one
    int32_t type = 0;
  };
  using Callback = std::function<void(Notification)>;
  // Selects the file names (name only) that the polling thread looks at.
  using NameFilter = std::function<bool(const std::wstring&)>;

  // flags: 0x01, 0x02, 0x20 file names; 0x04 size; 0x08 attributes; 0x10 last write.
  // pollingPass: a full polling pass over up to four directories; each directory is visited once
  // per min(pass / directories, pass / 4).
  DirectoryMonitor(uint32_t flags, bool polling,
                   std::chrono::milliseconds pollingPass = std::chrono::milliseconds(4000));
  ~DirectoryMonitor();
  DirectoryMonitor(const DirectoryMonitor&) = delete;
  DirectoryMonitor& operator=(const DirectoryMonitor&) = delete;

  // Throws std::invalid_argument for a path that is not a directory or an empty callback, and
  // std::runtime_error when the system refuses the watch. May be called while running.
  void AddDirectory(const std::wstring& path, Callback callback, NameFilter filter = NameFilter());
  void Start();
  // Joins the threads and releases every directory; the monitor can then be filled and started
  // again. Must not be called from a callback.
  void Stop();

  // Milliseconds between two directory visits of the polling thread; -1 without directories.
  int64_t PollingInterval() const;
  // Files whose state the polling thread remembers.
  size_t ProbedFileCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tqagent
