// One [filelog|name] channel at run time: its directory, one source per log file passing its
// file-name filter, and the queue of change notifications that the shared worker pool works off.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/flatlog/DirectoryMonitor.h"
#include "common/flatlog/FLogConfig.h"
#include "common/flatlog/FLogSource.h"
#include "common/utils/IniFile.h"

namespace tqagent {

class CopyTruncFacilitator;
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
  void Start(EventQueue& queue);
  // Stops the copy-truncate guard's delayed work; before the worker pool stops.
  void StopGuard();
  // Handles the removals still queued; no pass may run.
  void Finalize();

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
  bool ProcessNotifications();

  // Tests: the pause before an inaccessible file is tried again; inspection while no pass runs.
  void SetRetryDelay(std::chrono::milliseconds delay) { retryDelay_ = delay; }
  const FLogSource* FindSource(const std::wstring& name) const;
  size_t SourceCount() const { return sources_.size(); }
  std::vector<std::pair<int32_t, std::vector<std::wstring>>> QueuedNotifications();
  CopyTruncFacilitator* Guard() { return guard_.get(); }

 private:
  using SourceMap = std::unordered_map<std::wstring, std::unique_ptr<FLogSource>>;
  struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
  };
  struct Deferred {
    Clock::time_point due;
    Notification notification;
  };

  void LoadSessionRecord();
  void StoreSessionRecord();
  void InitialScan();
  void ParseBookmarks(std::list<Bookmark>& rows, FLogSource::Candidates& candidates, std::list<Bookmark>& doomed);
  std::vector<std::wstring> ListLogFiles();
  void AddSourceAtStart(const std::wstring& path, FLogSource::Candidates& candidates);

  void PushNotification(Notification notification, bool front);
  bool PopNotification(Notification& notification);
  bool IsQueueEmpty();
  void OnFileDeleted(Notification removal);
  void ScheduleProcessing();
  // Under the queue mutex.
  void EraseFromIndex(std::list<Notification>::iterator it);
  void MoveDueDeferred();
  void ScheduleDeferred();
  // Tries the file again after the retry delay, behind the other work.
  void Defer(const std::wstring& path);

  void Handle(Notification& notification);
  void OnFileAdded(Notification& notification, bool logIt);
  void OnSourceReset(Notification& notification);
  void OnFileRemoved(const std::wstring& path);
  void OnFileModified(Notification& notification);
  void OnFileRenamed(Notification& notification);
  void OnFileTruncated(Notification& notification);
  void Collect(FLogSource& source, Notification& notification);

  FLogSource* FindSourceFor(const std::wstring& path);
  FLogSource* AddNewSource(const std::wstring& path, FLogSource::StartPosition start);
  // A file that the start scan could not open: it resumes at its stored row once it opens.
  FLogSource* AddPendingSource(const std::wstring& path);
  // The file no longer waits; once none does, the rows that no file claimed are deleted.
  void ForgetPending(const std::wstring& name);
  void ReopenGuarded(FLogSource& source, const std::wstring& path, FLogSource::StartPosition start);
  // Deletes the source's stored row and the source.
  void DropSource(SourceMap::iterator it);
  bool Passes(const std::wstring& path) const;
  void RememberFile(const FLogSource& source);
  // False when another file than the source's now has its name (its rename or removal is queued).
  bool StillTheSameFile(const FLogSource& source);
  FLogSource::StartPosition CopyStart(const std::wstring& copyPath, const std::wstring& livePath);

  EventQueue* queue_ = nullptr;
  IniTree section_;
  FLogSessionSettings stored_;
  FLogSessionSettings current_;
  std::unique_ptr<EventAssembler> assembler_;
  std::wstring name_;
  std::string nameUtf8_;
  std::wstring directory_;
  std::wstring baseDirectory_;
  std::mutex passLock_;
  std::mutex queueMutex_;
  std::list<Notification> notifications_;
  std::unordered_map<std::wstring, std::list<Notification>::iterator> modifiedIndex_;
  std::vector<Deferred> deferred_;
  bool wakePending_ = false;
  Clock::time_point wakeAt_;
  SourceMap sources_;
  std::unordered_map<const FLogSource*, FileId> fileIds_;
  // The files that the start scan could not open, by name, with their sizes then; and the stored
  // rows kept for them.
  std::unordered_map<std::wstring, int64_t> startPending_;
  FLogSource::Candidates startCandidates_;
  std::mutex sessionLock_;
  std::unique_ptr<FileNameFilter> filter_;
  DirectoryMonitor& monitor_;
  FLogThreadPool& pool_;
  std::chrono::milliseconds retryDelay_ = kDefaultRetryDelay;
  std::unique_ptr<CopyTruncFacilitator> guard_;
};

}  // namespace tqagent
