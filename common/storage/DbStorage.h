// The agent's persistent store: queued events, bookmarks, the server configuration and properties.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/Bookmark.h"
#include "common/storage/DbConnection.h"
#include "common/storage/LegacyBookmark.h"

namespace boost {
class thread;
}

namespace tqagent {

class Config;
class Event;
using EventPtr = std::shared_ptr<Event>;

constexpr int64_t DB_VERSION = 7;

class DbStorage {
 public:
  // Monotonic nanoseconds; tests pass their own.
  using Clock = std::function<int64_t()>;
  // Moves version-4 bookmarks to the current form through the collectors; set by the agent daemon.
  using BookmarkMigrator = std::function<void(const std::string& serverConfig, const std::list<Ver4Bookmark>& old,
                                              std::list<Bookmark>& out)>;

  explicit DbStorage(const std::wstring& folder, Clock clock = Clock());
  ~DbStorage();
  DbStorage(const DbStorage&) = delete;
  DbStorage& operator=(const DbStorage&) = delete;

  void SetBookmarkMigrator(BookmarkMigrator migrator) { migrator_ = std::move(migrator); }
  void Init();

  // Holds the storage for several operations; releasing runs the commit check.
  class ScopedLock {
   public:
    explicit ScopedLock(DbStorage& storage);
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    // Releases early without the commit check (after reads only).
    void Unlock();

   private:
    DbStorage& storage_;
    bool locked_;
  };

  // Read under a ScopedLock.
  bool IsFull() const { return full_; }
  // Called on the maintenance thread, with no lock held, when a commit brought the storage back below
  // its maximum: the estimate of uncommitted bytes can hold the full state past the last removal.
  void SetFullClearedCallback(std::function<void()> callback);
  bool IsDropping() const { return dropping_; }
  int64_t MinEventId() const { return minEventId_; }
  int64_t MaxEventId() const { return maxEventId_; }

  // Events: the event queue only.
  int32_t AddEvents(std::list<EventPtr>& events, const BookmarkKey& oldKey, const Bookmark& bookmark);
  // lastSeen (optional) gets the highest identifier looked at, also of rows dropped as undecodable.
  void GetEvents(int64_t after, uint32_t budget, std::list<EventPtr>& out, int64_t* lastSeen = nullptr);
  void RemoveEvents(int64_t upTo);

  // The caller holds a ScopedLock.
  void StoreBookmark(const BookmarkKey& oldKey, const Bookmark& bookmark);
  std::string GetBookmark(const BookmarkKey& key);
  std::list<Bookmark> GetBookmarks(const std::string& collectorid, const std::string& sectionid);
  std::list<Bookmark> GetBookmarksBySource(const std::string& collectorid, const std::string& sourceid);
  void RemoveBookmark(const BookmarkKey& key);
  void RemoveBookmarks(const std::list<Bookmark>& bookmarks);
  void CleanupBookmarks(const std::function<bool(const Bookmark&)>& predicate);

  void SaveConfig(const std::string& hash, const std::string& text);
  bool GetConfig(std::string& hash, std::string& text);

  std::wstring GetProperty(const std::wstring& id);
  void SetProperty(const std::wstring& id, const std::wstring& value);

  // Settings of the [storage] section.
  bool ApplyConfig(const Config& config);
  bool ApplyConfig(int64_t maxDiskBufferMb, const std::string& syncMode);
  void SetLimits(uint64_t bytes, bool log);
  uint64_t GetStorageSize();

  uint64_t HardMaximum() const { return hardMax_; }
  uint64_t Maximum() const { return max_; }
  uint64_t FreeLevel() const { return freeLevel_; }
  int64_t VacuumBudgetMs() const { return vacuumBudgetMs_; }
  static int64_t VacuumBudgetFor(unsigned hardwareThreads);
  bool IsCommitPending() const { return pending_.load(); }
  const std::wstring& Path() const { return path_; }
  // Under a ScopedLock only.
  DbConnection& Connection() { return db_; }
  // Stored events found undecodable and deleted since the last call; the queue counts them as dropped.
  uint64_t TakeDroppedRows() { return droppedRows_.exchange(0); }

  // Schema, used while opening; public for the tests of the upgrades.
  void CreateDb();
  bool DeleteDb();
  bool CheckDb();
  int64_t GetVersion();
  void CheckVersionAndUpgrade();
  bool UpgradeDb(int64_t version);

  void CheckAndCommit();
  void CommitChanges();
  void CheckStorageSize(bool log);
  int64_t IdleMilliseconds() const;
  bool IsCommitOverdue() const;

 private:
  void Acquire();
  void ReleaseWithCommit();
  void ReleaseRead();
  int64_t Now() const { return clock_ ? clock_() : DefaultNow(); }
  static int64_t DefaultNow();
  void Maintenance();
  void UpgradeEventRecords(bool fromVer4);
  void UpgradeBookmarksFromVer4();
  void LogBookmarkRemoval(const BookmarkKey& key);
  void FinalizeStatements();
  void DiscardUncommitted();
  void CommitCheckOutsideBatch();

  std::wstring path_;
  DbConnection db_;
  std::mutex mutex_;
  // Held while the full-cleared callback runs, so that clearing it waits for a call in progress.
  std::mutex fullClearedMutex_;
  std::function<void()> fullCleared_;
  int64_t minEventId_ = 0;
  int64_t maxEventId_ = 0;
  bool prepared_ = false;
  DbQuery insertEvent_;
  DbQuery deleteEvents_;
  DbQuery selectEvents_;
  DbQuery vacuumStep_;
  DbQuery updateBookmark_;
  DbQuery insertBookmark_;
  DbQuery deleteBookmark_;
  DbQuery selectSection_;
  DbQuery selectSource_;

  uint64_t hardMax_ = 0;
  uint64_t max_ = 0;
  uint64_t freeLevel_ = 0;
  bool dropping_ = false;
  bool full_ = false;
  uint64_t cachedSize_ = 0;
  bool sizeStale_ = true;
  int32_t bytesSinceCommit_ = 0;
  bool inBatch_ = false;

  std::unique_ptr<boost::thread> maintenance_;
  std::atomic<int32_t> waitingUsers_{0};
  std::atomic<int64_t> lastUse_{0};
  std::atomic<int64_t> lastCommit_{0};
  std::atomic<bool> pending_{false};
  int64_t vacuumBudgetMs_ = 400;

  Clock clock_;
  BookmarkMigrator migrator_;
  std::string buffer_;
  std::atomic<uint64_t> droppedRows_{0};
};

}  // namespace tqagent
