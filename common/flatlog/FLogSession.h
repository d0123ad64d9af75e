// One [filelog|name] channel at run time: its directory, one source per log file passing its
// file-name filter, and the queue of change notifications that the shared worker pool works off.
// Notifications arrive on the directory watcher's and the copy-truncate guard's threads; one pass at
// a time (on a pool worker) handles them and alone touches the sources.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/flatlog/CopyTruncFacilitator.h"
#include "common/flatlog/DirectoryMonitor.h"
#include "common/flatlog/FLogConfig.h"
#include "common/flatlog/FLogNotificationQueue.h"
#include "common/flatlog/FLogSource.h"
#include "common/utils/IniFile.h"
#include "common/utils/Mutex.h"

namespace tqagent {

class DbStorage;
class EventAssembler;
class EventQueue;
class EventStats;
class FLogThreadPool;

class FLogSession final : public FLogSourceOwner {
 public:
  using Notification = DirectoryMonitor::Notification;
  using Clock = std::chrono::steady_clock;
  // Notification types; 2 and 6 come from the copy-truncate guard.
  enum : int32_t { kAdded = 1, kReset = 2, kRemoved = 3, kModified = 4, kRenamed = 5, kTruncated = 6 };

  static constexpr const char* kSessionSourceId = "SESSION";
  static constexpr std::chrono::milliseconds kPassTime{500};
  static constexpr std::chrono::milliseconds kDefaultRetryDelay{3000};

  // Validates the settings; a relative directory is taken below baseDirectory (the current
  // folder when empty). Raises std::runtime_error (or the regular-expression error).
  FLogSession(const std::wstring& name, const IniTree& section, std::unique_ptr<EventAssembler> assembler,
              DirectoryMonitor& monitor, FLogThreadPool& pool, const std::wstring& baseDirectory = std::wstring());
  ~FLogSession() override;
  FLogSession(const FLogSession&) = delete;
  FLogSession& operator=(const FLogSession&) = delete;

  // Reads the stored settings, scans the directory and registers it with the monitor; the pool
  // and the monitor are not running yet. Raises when the directory cannot be listed (nothing of
  // the channel's bookmarks is deleted then).
  void Start(EventQueue& queue) EXCLUDES(passLock_);
  // Stops the copy-truncate guard's delayed work; before the worker pool stops.
  void StopGuard();
  // Handles the removals still queued; no pass may run.
  void Finalize() EXCLUDES(sessionLock_, passLock_);

  const std::wstring& GetName() const { return name_; }
  const std::wstring& GetDirectory() const { return directory_; }
  bool IsSessionRecord(const Bookmark& row) const;

  // Entry of the copy-truncate guard; any thread.
  void OnNotification(Notification notification);

  // FLogSourceOwner
  const FLogSessionSettings& CurrentSettings() const override { return current_; }
  const FLogSessionSettings& StoredSettings() const override { return stored_; }
  const EventAssembler& Assembler() const override { return *assembler_; }
  EventQueue& Queue() override { return *queue_; }
  DbStorage& Storage() override;
  void QueueModified(const std::wstring& path) override;

  // The body of the session's pool task.
  bool ProcessNotifications() EXCLUDES(sessionLock_, passLock_);

  // Tests: the pause before an inaccessible file is tried again; inspection while no pass runs.
  void SetRetryDelay(std::chrono::milliseconds delay) { retryDelay_ = delay; }
  // Tests: runs the copy-truncate guard's delayed releases in place of its own worker; before Start.
  void SetGuardScheduler(CopyTruncFacilitator::Scheduler scheduler) { guardScheduler_ = std::move(scheduler); }
  const FLogSource* FindSource(const std::wstring& name) const EXCLUDES(passLock_);
  size_t SourceCount() const EXCLUDES(passLock_);
  std::vector<std::pair<int32_t, std::vector<std::wstring>>> QueuedNotifications();
  CopyTruncFacilitator* Guard() { return guard_.get(); }

 private:
  using SourceMap = std::unordered_map<std::wstring, std::unique_ptr<FLogSource>>;

  void LoadSessionRecord();
  void StoreSessionRecord();
  void InitialScan() REQUIRES(passLock_);
  void ParseBookmarks(std::list<Bookmark>& rows, FLogSource::Candidates& candidates, std::list<Bookmark>& doomed);
  std::vector<std::wstring> ListLogFiles();
  void AddSourceAtStart(const std::wstring& path, FLogSource::Candidates& candidates) REQUIRES(passLock_);

  void OnFileDeleted(Notification removal);
  void ScheduleProcessing();
  void ScheduleDeferred();
  // Tries the file again after the retry delay, behind the other work.
  void Defer(const std::wstring& path);

  void Handle(Notification& notification) REQUIRES(passLock_);
  void OnFileAdded(Notification& notification, bool logIt) REQUIRES(passLock_);
  void OnSourceReset(Notification& notification) REQUIRES(passLock_);
  void OnFileRemoved(const std::wstring& path) REQUIRES(passLock_);
  void OnFileModified(Notification& notification) REQUIRES(passLock_);
  void OnFileRenamed(Notification& notification) REQUIRES(passLock_);
  void OnFileTruncated(Notification& notification) REQUIRES(passLock_);
  void Collect(FLogSource& source, Notification& notification) REQUIRES(passLock_);
  // The file at path is not read: it leads through the link. Said once per link, and limited as any
  // repeated warning.
  void LeaveOut(const std::wstring& path, const RefusedLink& link) REQUIRES(passLock_);
  // The links left out under the name are gone with it, or go with it to its new name.
  void ForgetRefused(const std::wstring& name) REQUIRES(passLock_);
  void MoveRefused(const std::wstring& oldName, const std::wstring& newName) REQUIRES(passLock_);

  FLogSource* FindSourceFor(const std::wstring& path) REQUIRES(passLock_);
  // Takes a new source in under its file's name, in place of any source of that name.
  FLogSource* AdoptSource(std::unique_ptr<FLogSource> source) REQUIRES(passLock_);
  // For a file that could not be opened: true when it is there and is tried again later.
  bool RetryIfThere(const std::wstring& path);
  FLogSource* AddNewSource(const std::wstring& path, FLogSource::StartPosition start) REQUIRES(passLock_);
  // A file that the start scan could not open: it resumes at its stored row once it opens.
  FLogSource* AddPendingSource(const std::wstring& path) REQUIRES(passLock_);
  // The file no longer waits; once none does, the rows that no file claimed are deleted.
  void ForgetPending(const std::wstring& name) REQUIRES(passLock_);
  void ReopenGuarded(FLogSource& source, const std::wstring& path, FLogSource::StartPosition start) REQUIRES(passLock_);
  // False when another file than the source's now has the new name; failures are logged.
  bool FollowRename(FLogSource& source, const std::wstring& newPath) REQUIRES(passLock_);
  // Deletes the source's stored row and the source.
  void DropSource(SourceMap::iterator it) REQUIRES(passLock_);
  void DropDisplaced(const std::wstring& name) REQUIRES(passLock_);
  bool Passes(const std::wstring& path) const;
  // False when another file than the source's now has its name (its rename or removal is queued).
  bool StillTheSameFile(const FLogSource& source) REQUIRES(passLock_);
  FLogSource::StartPosition CopyStart(const std::wstring& copyPath, const std::wstring& livePath) REQUIRES(passLock_);

  EventQueue* queue_ = nullptr;
  IniTree section_;
  FLogSessionSettings stored_;
  FLogSessionSettings current_;
  std::unique_ptr<EventAssembler> assembler_;
  std::wstring name_;
  std::string nameUtf8_;
  std::wstring directory_;
  std::wstring baseDirectory_;
  // Held while a pass decides whether to run and whether to come back, and by no handler.
  Mutex sessionLock_;
  // Held by the one pass that runs.
  mutable Mutex passLock_ ACQUIRED_AFTER(sessionLock_);
  FLogNotificationQueue pending_;
  SourceMap sources_ GUARDED_BY(passLock_);
  // The files that the start scan could not open, by name, with their sizes then; and the stored
  // rows kept for them.
  std::unordered_map<std::wstring, int64_t> startPending_ GUARDED_BY(passLock_);
  FLogSource::Candidates startCandidates_ GUARDED_BY(passLock_);
  // The name each rename moved a source to, by the name it took the source from: a copy of the file
  // under the old name may still come.
  std::unordered_map<std::wstring, std::wstring> renamedAway_ GUARDED_BY(passLock_);
  // The links that files were left out for (device and inode), by the name in the folder that led
  // through them.
  std::map<std::pair<uint64_t, uint64_t>, std::wstring> refusedLinks_ GUARDED_BY(passLock_);
  std::unique_ptr<FileNameFilter> filter_;
  DirectoryMonitor& monitor_;
  FLogThreadPool& pool_;
  std::chrono::milliseconds retryDelay_ = kDefaultRetryDelay;
  CopyTruncFacilitator::Scheduler guardScheduler_;
  std::unique_ptr<CopyTruncFacilitator> guard_;
};

}  // namespace tqagent
