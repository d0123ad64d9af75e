// The agent's persistent store: queued events, bookmarks, the server configuration and properties.
// Collectors, the queue and the daemon use it from their threads, one operation (or ScopedLock) at a
// time; its own maintenance thread commits and vacuums while nobody holds it, and writes what waited
// for room on the disk in pieces, letting the others in between them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/core/Bookmark.h"
#include "common/storage/DbConnection.h"
#include "common/storage/LegacyBookmark.h"
#include "common/utils/Mutex.h"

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
  // Bytes by which the files in the storage folder may still grow before its disk is full; tests pass
  // their own.
  using DiskRoom = std::function<uint64_t()>;
  // Moves version-4 bookmarks to the current form through the collectors; set by the agent daemon.
  using BookmarkMigrator = std::function<void(const std::string& serverConfig, const std::list<Ver4Bookmark>& old,
                                              std::list<Bookmark>& out)>;

  explicit DbStorage(const std::wstring& folder, Clock clock = Clock(), DiskRoom diskRoom = DiskRoom());
  ~DbStorage();
  DbStorage(const DbStorage&) = delete;
  DbStorage& operator=(const DbStorage&) = delete;

  void SetBookmarkMigrator(BookmarkMigrator migrator) { migrator_ = std::move(migrator); }
  void Init();

  // The one way to hold the storage, for one operation or several. A holder waiting for it makes a
  // running vacuum stop early. A writer's lock ends with the commit check (a failure is logged); a
  // reader's does not.
  class SCOPED_CAPABILITY ScopedLock {
   public:
    enum Mode { kWrite, kRead };
    explicit ScopedLock(DbStorage& storage, Mode mode = kWrite) ACQUIRE(storage.mutex_);
    ~ScopedLock() RELEASE();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    // Releases now without the commit check (after reads only).
    void Unlock() RELEASE();
    // Releases now with the commit check, or with a commit unless the disk has no room; its failure is
    // raised.
    void Commit(bool now = false) RELEASE();

   private:
    DbStorage& storage_;
    const Mode mode_;
    bool locked_ = true;
  };

  // Above the maximum size, the disk had no room for the last commit, it keeps no more than the room
  // that the storage's own commits need, or what waited for room is being written: collection waits
  // until it is, so that the writing ends and what waits stays bounded.
  bool IsFull() const REQUIRES(mutex_) { return full_ || diskFull_ || diskLow_ || replaying_; }
  // A thread waits for the storage lock (the maintenance gives way to it).
  bool HasWaitingUsers() const { return waitingUsers_.load() != 0; }
  // Called on the maintenance thread, with no lock held, when a commit brought the storage back below
  // its maximum or the disk's reserve, and after what waited for room was written: the estimate of
  // uncommitted bytes can hold the full state past the last removal, and writes that waited for room
  // become readable.
  void SetFullClearedCallback(std::function<void()> callback) EXCLUDES(fullClearedMutex_);
  // Called on the maintenance thread between two pieces of what waited for room, with the storage
  // unlocked; tests hold it there. Set before Init.
  void SetBetweenPiecesHook(std::function<void()> hook) { betweenPieces_ = std::move(hook); }
  bool IsDropping() const REQUIRES(mutex_) { return dropping_; }
  int64_t MinEventId() const REQUIRES(mutex_) { return minEventId_; }
  int64_t MaxEventId() const REQUIRES(mutex_) { return maxEventId_; }
  // Passes of the maintenance thread that held the lock; tests wait for them.
  uint64_t MaintenancePasses() const { return maintenancePasses_.load(); }
  // Bytes of the event records kept for a commit; tests watch them.
  size_t KeptRecordBytes() const REQUIRES(mutex_) { return unsavedRecords_.size(); }

  // Events: the event queue only.
  int32_t AddEvents(std::list<EventPtr>& events, const BookmarkKey& oldKey, const Bookmark& bookmark) EXCLUDES(mutex_);
  // lastSeen (optional) gets the highest identifier looked at, also of rows dropped as undecodable.
  void GetEvents(int64_t after, uint32_t budget, std::list<EventPtr>& out, int64_t* lastSeen = nullptr)
      EXCLUDES(mutex_);
  void RemoveEvents(int64_t upTo) EXCLUDES(mutex_);

  void StoreBookmark(const BookmarkKey& oldKey, const Bookmark& bookmark) REQUIRES(mutex_);
  std::string GetBookmark(const BookmarkKey& key) EXCLUDES(mutex_);
  std::list<Bookmark> GetBookmarks(const std::string& collectorid, const std::string& sectionid) EXCLUDES(mutex_);
  std::list<Bookmark> GetBookmarksBySource(const std::string& collectorid, const std::string& sourceid)
      EXCLUDES(mutex_);
  void RemoveBookmark(const BookmarkKey& key) EXCLUDES(mutex_);
  void RemoveBookmarks(const std::list<Bookmark>& bookmarks) EXCLUDES(mutex_);
  void CleanupBookmarks(const std::function<bool(const Bookmark&)>& predicate) EXCLUDES(mutex_);

  void SaveConfig(const std::string& hash, const std::string& text) EXCLUDES(mutex_);
  bool GetConfig(std::string& hash, std::string& text) EXCLUDES(mutex_);

  std::wstring GetProperty(const std::wstring& id) EXCLUDES(mutex_);
  void SetProperty(const std::wstring& id, const std::wstring& value) EXCLUDES(mutex_);

  // Settings of the [storage] section.
  bool ApplyConfig(const Config& config) EXCLUDES(mutex_);
  bool ApplyConfig(int64_t maxDiskBufferMb, const std::string& syncMode) EXCLUDES(mutex_);
  void SetLimits(uint64_t bytes, bool log) REQUIRES(mutex_);
  // The size of the file on the disk.
  uint64_t GetStorageSize() const;

  uint64_t HardMaximum() const REQUIRES(mutex_) { return hardMax_; }
  uint64_t Maximum() const REQUIRES(mutex_) { return max_; }
  uint64_t FreeLevel() const REQUIRES(mutex_) { return freeLevel_; }
  int64_t VacuumBudgetMs() const { return vacuumBudgetMs_; }
  static int64_t VacuumBudgetFor(unsigned hardwareThreads);
  bool IsCommitPending() const { return pending_.load(); }
  const std::wstring& Path() const { return path_; }
  DbConnection& Connection() REQUIRES(mutex_) { return db_; }
  // The storage's own lock, for the lock order of its users.
  Mutex* OwnMutex() RETURN_CAPABILITY(mutex_) { return &mutex_; }
  // Stored events found undecodable and deleted since the last call; the queue counts them as dropped.
  uint64_t TakeDroppedRows() { return droppedRows_.exchange(0); }

  // Schema, used while opening; public for the tests of the upgrades.
  void CreateDb();
  bool DeleteDb();
  bool CheckDb();
  int64_t GetVersion();
  void CheckVersionAndUpgrade();
  bool UpgradeDb(int64_t version);

  void CheckAndCommit(bool now = false) REQUIRES(mutex_);
  void CommitChanges() REQUIRES(mutex_);
  void CheckStorageSize(bool log) REQUIRES(mutex_);
  // Bytes of the disk that collection leaves to the storage's own commits: a piece of the removal of
  // delivered events needs about 100 KB of journal, and a piece of the writes that waited a little
  // more than its 64 KB of events.
  static constexpr uint64_t kDiskReserve = 256u << 10;
  // Room beyond the reserve at which collection, paused there, goes on again; with nothing stored any
  // room does. Delivery alone may never give back the whole reserve: the journal keeps the largest size
  // it had.
  static constexpr uint64_t kResumeRoom = 64u << 10;
  // True while the size check needs nothing from the file, only the counts kept in memory.
  bool SizeCheckIsCached() const REQUIRES(mutex_);
  int64_t IdleMilliseconds() const;
  bool IsCommitOverdue() const;

 private:
  void Acquire() ACQUIRE(mutex_);
  void ReleaseWithCommit(bool now = false) RELEASE(mutex_);
  void ReleaseRead() RELEASE(mutex_);
  int64_t Now() const { return clock_ ? clock_() : DefaultNow(); }
  static int64_t DefaultNow();
  void Maintenance() EXCLUDES(mutex_);
  void UpgradeEventRecords(bool fromVer4);
  void UpgradeBookmarksFromVer4();
  void RemoveBookmarkRow(const BookmarkKey& key) REQUIRES(mutex_);
  void FinalizeStatements() REQUIRES(mutex_);
  void DiscardUncommitted() REQUIRES(mutex_);
  void CommitCheckOutsideBatch() REQUIRES(mutex_);
  // Sets or clears diskLow_ for the used size.
  void CheckDiskRoom(uint64_t used) REQUIRES(mutex_);
  void ApplyWantedSettings() REQUIRES(mutex_);
  uint64_t ReadDiskRoom() const;

  // The statements of the writes, also used to write them again. Rows: record i of `count` runs from
  // the end of record i-1 (`begin` for the first) to ends[i] and gets identifier firstId + i.
  void WriteRows(int64_t firstId, const char* records, const size_t* ends, int32_t count, size_t begin)
      REQUIRES(mutex_);
  void WriteBookmark(const BookmarkKey& oldKey, const Bookmark& bookmark) REQUIRES(mutex_);
  void WriteEventRemoval(int64_t upTo) REQUIRES(mutex_);
  // The end of the next piece of a removal up to the identifier: the lowest stored events, at least one
  // and no more than `budget` bytes of them, counted in rows and bytes; 0 when none is left.
  int64_t RemovalPieceEnd(int64_t upTo, size_t budget, int32_t& rows, size_t& bytes) REQUIRES(mutex_);
  void WriteRowRemoval(int64_t id) REQUIRES(mutex_);
  void WriteBookmarkRemoval(const BookmarkKey& key) REQUIRES(mutex_);
  void WriteConfig(const std::string& hash, const std::string& text) REQUIRES(mutex_);
  void WriteProperty(const std::wstring& id, const std::wstring& value) REQUIRES(mutex_);

  // Writes since the last commit, in order. Where SQLite finds no room (at a commit, or a write that
  // spills to the disk) it gives up the whole open transaction: they are then committed again in pieces
  // that each need little room, and never outside a transaction. The removal of delivered events is
  // kept apart (keptRemoval_): it deletes only what the server took, so it may go first.
  struct UnsavedEvents {
    int64_t firstId;
    size_t begin;     // in unsavedRecords_
    size_t firstEnd;  // in unsavedEnds_
    int32_t count;
  };
  struct UnsavedBookmark {
    BookmarkKey oldKey;
    Bookmark bookmark;
  };
  struct UnsavedRowRemoval {
    int64_t id;
  };
  struct UnsavedBookmarkRemoval {
    BookmarkKey key;
  };
  struct UnsavedConfig {
    std::string hash;
    std::string text;
  };
  struct UnsavedProperty {
    std::wstring id;
    std::wstring value;
  };
  using UnsavedWrite = std::variant<UnsavedEvents, UnsavedBookmark, UnsavedRowRemoval, UnsavedBookmarkRemoval,
                                    UnsavedConfig, UnsavedProperty>;

  // Runs one write in the open transaction unless the transaction already lacks earlier ones; without
  // room the transaction is given up. Either way the caller keeps the write for the commit.
  template <class Write>
  void RunWrite(const Write& write) REQUIRES(mutex_);
  // Keeps a batch's events before its bookmark (KeepBookmark). A source's batches in a row share one
  // write of their events, up to kPieceBytes, and one of their last bookmark right after it.
  void KeepEvents(int64_t firstId, const std::string& records, const std::vector<size_t>& ends, int32_t count,
                  const BookmarkKey& oldKey, const Bookmark& bookmark) REQUIRES(mutex_);
  // The last kept write stores the same source's bookmark, which this one moves on.
  bool ContinuesLastBookmark(const BookmarkKey& oldKey, const Bookmark& bookmark) const REQUIRES(mutex_);
  // Runs the write as RunWrite does and keeps it for the commit.
  void WriteAndKeep(UnsavedWrite write) REQUIRES(mutex_);
  // The statements of one kept write.
  void ApplyWrite(const UnsavedWrite& write) REQUIRES(mutex_);
  void KeepBookmark(const BookmarkKey& oldKey, const Bookmark& bookmark) REQUIRES(mutex_);
  bool HasKept() const REQUIRES(mutex_) { return !unsaved_.empty() || keptRemoval_ != 0; }
  // Who commits: a user holds the storage for at most kSliceMs of pieces and leaves the rest to the
  // maintenance thread, which lets waiting users in between its pieces; the last commit goes to the end.
  enum class CommitBy { kUser, kMaintenance, kShutdown };
  void Commit(CommitBy by) REQUIRES(mutex_);
  // Commits the kept writes one piece per transaction, in order after the removal; when a piece finds
  // no room however far it is split, the rest waits for the next try.
  void Replay(CommitBy by) REQUIRES(mutex_);
  // The next piece of what waits, the removal first (only the removal, if asked), in a transaction of
  // its own; false when nothing is left. A piece without room is split until one fits; one of a single
  // row of the removal, or of a single batch with its bookmark (or other write), without room raises
  // DbFullError. `shrunk` tells that a piece was split in this turn.
  bool CommitNextPiece(bool removalOnly, bool& shrunk) REQUIRES(mutex_);
  // The kept writes that make the next piece: whole batches with their bookmarks, and the writes between
  // them, as many as fit the budget of record bytes; at least one. Counted in units (a batch with its
  // bookmark, or another write) and bytes (a unit's records and one).
  size_t KeptPieceEnd(size_t budget, int32_t& units, size_t& bytes) const REQUIRES(mutex_);
  template <class Write>
  void CommitPiece(const Write& write) REQUIRES(mutex_);
  // While the disk has no room: the removal goes to the disk at once, as far as its pieces fit.
  void CommitRemovalWhileFull() REQUIRES(mutex_);
  // The maintenance thread's pause between pieces; a user may end the replay meanwhile.
  void LetWaitingUsersIn() REQUIRES(mutex_);
  void Committed() REQUIRES(mutex_);
  void ForgetCommitted(size_t count) REQUIRES(mutex_);
  // Writes what waits into the open transaction again, so that reads see it; the removal stays out.
  void WriteKeptAgain() REQUIRES(mutex_);
  void GiveUpTransaction() REQUIRES(mutex_);
  void BeginTransaction() REQUIRES(mutex_);
  void NoteNoRoom(const DbFullError& e) REQUIRES(mutex_);
  void RetryCommitLater() REQUIRES(mutex_);
  void ForgetUnsaved() REQUIRES(mutex_);
  // Unsaved events up to the identifier need no writing again: the removal that follows them deletes
  // them. When none is left their records go.
  void ForgetDelivered(int64_t upTo) REQUIRES(mutex_);

  // Writes commit once the last commit is this old, or soon after the storage falls idle.
  static constexpr int64_t kCommitIntervalMs = 1000;
  static constexpr int kRowsPerInsert = 16;
  // Bytes of event records kept for a commit before one is made early.
  static constexpr size_t kUnsavedCap = 4u << 20;
  // Record bytes of one piece of a commit in pieces: what bounds the room it needs.
  static constexpr size_t kPieceBytes = 64u << 10;
  // How long a user goes on with the pieces of what waited before it leaves them to the maintenance.
  static constexpr int64_t kSliceMs = 100;

  std::wstring path_;
  // Held while the full-cleared callback runs, so that clearing it waits for a call in progress.
  Mutex fullClearedMutex_;
  std::function<void()> fullCleared_ GUARDED_BY(fullClearedMutex_);
  // The callback takes the storage.
  mutable Mutex mutex_ ACQUIRED_AFTER(fullClearedMutex_);
  // The schema code, used while opening, reaches the connection unlocked.
  DbConnection db_;
  int64_t minEventId_ GUARDED_BY(mutex_) = 0;
  int64_t maxEventId_ GUARDED_BY(mutex_) = 0;
  bool prepared_ GUARDED_BY(mutex_) = false;
  DbQuery insertEvent_ GUARDED_BY(mutex_);
  DbQuery insertEvents_ GUARDED_BY(mutex_);  // kRowsPerInsert rows at once
  DbQuery deleteEvents_ GUARDED_BY(mutex_);
  DbQuery selectEvents_ GUARDED_BY(mutex_);
  DbQuery vacuumStep_ GUARDED_BY(mutex_);
  DbQuery findBookmark_ GUARDED_BY(mutex_);
  DbQuery updateBookmark_ GUARDED_BY(mutex_);
  DbQuery insertBookmark_ GUARDED_BY(mutex_);
  DbQuery deleteBookmark_ GUARDED_BY(mutex_);
  DbQuery selectSection_ GUARDED_BY(mutex_);
  DbQuery selectSource_ GUARDED_BY(mutex_);

  uint64_t hardMax_ GUARDED_BY(mutex_) = 0;
  uint64_t max_ GUARDED_BY(mutex_) = 0;
  uint64_t freeLevel_ GUARDED_BY(mutex_) = 0;
  bool dropping_ GUARDED_BY(mutex_) = false;
  bool full_ GUARDED_BY(mutex_) = false;
  uint64_t cachedSize_ GUARDED_BY(mutex_) = 0;
  bool sizeStale_ GUARDED_BY(mutex_) = true;
  int32_t bytesSinceCommit_ GUARDED_BY(mutex_) = 0;
  bool inBatch_ GUARDED_BY(mutex_) = false;
  // New events would make the file grow into the disk's last kDiskReserve (set until they have that
  // much room again), and what the disk had left at the last commit.
  bool diskLow_ GUARDED_BY(mutex_) = false;
  uint64_t diskRoom_ GUARDED_BY(mutex_) = UINT64_MAX;

  std::vector<UnsavedWrite> unsaved_ GUARDED_BY(mutex_);
  // The records of the unsaved events one after the other, and where each ends.
  std::string unsavedRecords_ GUARDED_BY(mutex_);
  std::vector<size_t> unsavedEnds_ GUARDED_BY(mutex_);
  // No write before this one holds unsaved events that are not yet delivered.
  size_t firstUndelivered_ GUARDED_BY(mutex_) = 0;
  // Delivered events up to this identifier are removed since the last commit; 0 when none.
  int64_t keptRemoval_ GUARDED_BY(mutex_) = 0;
  // The highest identifier stored when the file was opened, and whether a removal came since.
  int64_t backlogEnd_ GUARDED_BY(mutex_) = 0;
  bool removedSinceOpen_ GUARDED_BY(mutex_) = false;
  // The last commit found no room; set until one succeeds.
  bool diskFull_ GUARDED_BY(mutex_) = false;
  // The open transaction lacks unsaved writes: they wait for the next commit.
  bool writesLost_ GUARDED_BY(mutex_) = false;
  // A commit brought the storage below its limits, or a replay ended (what waited is written, all or as
  // far as the room went): the maintenance thread tells the queue.
  bool tellQueue_ GUARDED_BY(mutex_) = false;
  // Synchronous writes as the configuration last asked, until they can be applied.
  std::optional<bool> synchronousWanted_ GUARDED_BY(mutex_);
  // Record bytes of the next piece: halved when a piece finds no room, doubled again after one that fits
  // in a turn that split none.
  size_t pieceBytes_ GUARDED_BY(mutex_) = kPieceBytes;
  // A piece of one row of the removal found no room: the removal waits for the next try.
  bool removalFails_ GUARDED_BY(mutex_) = false;

  std::unique_ptr<boost::thread> maintenance_;
  // What waited is being written in pieces: no transaction is open, and writes are only kept, to follow
  // the pieces in order. Changed under the lock; the maintenance thread looks without it. Whoever writes
  // the last piece ends it, the maintenance thread or a user.
  std::atomic<bool> replaying_{false};
  std::atomic<int32_t> waitingUsers_{0};
  std::atomic<int64_t> lastUse_{0};
  std::atomic<int64_t> lastCommit_{0};
  std::atomic<bool> pending_{false};
  std::atomic<uint64_t> maintenancePasses_{0};
  int64_t vacuumBudgetMs_ = 400;

  Clock clock_;
  DiskRoom diskRoomProbe_;
  std::function<void()> betweenPieces_;
  BookmarkMigrator migrator_;
  std::atomic<uint64_t> droppedRows_{0};
};

}  // namespace tqagent
