#include "common/storage/DbStorage.h"

#include <sqlite3.h>

#include <algorithm>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/core/Event.h"
#include "common/core/Serializer.h"
#include "common/core/Value.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {
// An empty table reads 0.
int64_t ScalarInt64(DbConnection& db, const char* sql) {
  DbQuery query = db.Prepare(sql);
  return query.Step() == DbQuery::kRow ? query.GetInt64(0) : 0;
}
}  // namespace

int64_t DbStorage::DefaultNow() { return MonotonicNowNs(); }

DbStorage::DbStorage(const std::wstring& folder, Clock clock, DiskRoom diskRoom)
    : clock_(std::move(clock)), diskRoomProbe_(std::move(diskRoom)) {
  std::wstring path = folder;
  if (!path.empty() && path.back() != L'/') path += L'/';
  path_ = path + L"tqagent.db";

  std::error_code ec;
  const bool exists = std::filesystem::exists(std::filesystem::path(ToUtf8(path_)), ec);
  if (exists && !ec) {
    try {
      db_.Open(path_);
    } catch (const DbAccessError& e) {
      TQ_LOG(error) << L"Cannot initialize storage: " << FromUtf8(e.what());
      throw;
    } catch (const DbError& e) {
      TQ_LOG(error) << L"Database error: " << FromUtf8(e.what());
      db_.Close();
      DeleteDb();
      CreateDb();
    }
  } else {
    TQ_LOG(trace) << L"Database file " << path_ << L" doesn't exists.";
    CreateDb();
  }
}

DbStorage::~DbStorage() {
  // Never taken back: a running vacuum stops at once.
  waitingUsers_.fetch_add(1);
  ReleasableMutexLock lock(&mutex_);
  if (maintenance_) {
    lock.Release();
    maintenance_->interrupt();
    maintenance_->join();
    lock.Reacquire();
  }
  if (db_.IsOpen()) {
    if (prepared_) {
      try {
        Commit(CommitBy::kShutdown);
      } catch (const std::exception& e) {
        TQ_LOG(error) << L"Database error: " << FromUtf8(e.what());
      }
      FinalizeStatements();
    }
    db_.Close();
  }
}

void DbStorage::FinalizeStatements() {
  for (DbQuery* q : {&insertEvent_, &insertEvents_, &deleteEvents_, &selectEvents_, &vacuumStep_, &findBookmark_,
                     &updateBookmark_, &insertBookmark_, &deleteBookmark_, &selectSection_, &selectSource_})
    q->Finalize();
  prepared_ = false;
}

int64_t DbStorage::VacuumBudgetFor(unsigned hardwareThreads) {
  return static_cast<int64_t>(hardwareThreads == 0 ? 1 : hardwareThreads) * 5000 * 8 / 100;
}

void DbStorage::Init() {
  MutexLock lock(&mutex_);
  CheckVersionAndUpgrade();
  BeginTransaction();
  SetLimits(200ULL * 1000000ULL, false);

  insertEvent_ = db_.Prepare("INSERT INTO events VALUES (?1, ?2)");
  {
    // One statement for several rows: a statement's start and end cost more than a row's insert.
    std::string sql = "INSERT INTO events VALUES (?1, ?2)";
    for (int row = 1; row < kRowsPerInsert; ++row)
      sql += ",(?" + std::to_string(2 * row + 1) + ", ?" + std::to_string(2 * row + 2) + ")";
    insertEvents_ = db_.Prepare(sql.c_str());
  }
  deleteEvents_ = db_.Prepare("DELETE FROM events WHERE id<=?1");
  selectEvents_ = db_.Prepare("SELECT id,data FROM events WHERE id>?1 ORDER BY id ASC");
  vacuumStep_ = db_.Prepare("PRAGMA incremental_vacuum(1)");
  // The row is found first and updated by its rowid: an UPDATE ... LIMIT 1 that changes an indexed column
  // builds a temporary table on every call, and the file-log collector stores a bookmark with every batch.
  findBookmark_ =
      db_.Prepare("SELECT rowid FROM bookmarks WHERE collectorid = ?1 AND sectionid = ?2 AND sourceid = ?3 LIMIT 1");
  updateBookmark_ =
      db_.Prepare("UPDATE bookmarks SET collectorid = ?1, sectionid = ?2, sourceid = ?3, value = ?4 WHERE rowid = ?5");
  insertBookmark_ =
      db_.Prepare("INSERT INTO bookmarks (collectorid, sectionid, sourceid, value) VALUES (?1, ?2, ?3, ?4)");
  deleteBookmark_ = db_.Prepare("DELETE FROM bookmarks WHERE collectorid=?1 AND sectionid=?2 AND sourceid=?3 LIMIT 1");
  selectSection_ = db_.Prepare(
      "SELECT collectorid, sectionid, sourceid, value FROM bookmarks WHERE collectorid=?1 AND sectionid=?2");
  selectSource_ =
      db_.Prepare("SELECT collectorid, sectionid, sourceid, value FROM bookmarks WHERE collectorid=?1 AND sourceid=?2");
  prepared_ = true;

  minEventId_ = ScalarInt64(db_, "SELECT MIN(id) FROM events");
  maxEventId_ = ScalarInt64(db_, "SELECT MAX(id) FROM events");
  backlogEnd_ = maxEventId_;
  TQ_LOG(trace) << L"DbStorage stored event id's: min = " << minEventId_ << L", max = " << maxEventId_;

  vacuumBudgetMs_ = VacuumBudgetFor(std::thread::hardware_concurrency());
  const int64_t now = Now();
  lastCommit_ = now;
  lastUse_ = now;
  maintenance_ = std::make_unique<boost::thread>([this] { Maintenance(); });
}

// ---- writes

template <class Write>
void DbStorage::RunWrite(const Write& write) {
  if (writesLost_) return;
  try {
    // Never outside a transaction: one that SQLite gave up is begun again, and what it held waits.
    if (!db_.InTransaction()) BeginTransaction();
    if (!writesLost_) write();
  } catch (const DbFullError& e) {
    NoteNoRoom(e);
    GiveUpTransaction();
    RetryCommitLater();
  }
}

void DbStorage::WriteAndKeep(UnsavedWrite write) {
  RunWrite([&]() REQUIRES(mutex_) { ApplyWrite(write); });
  unsaved_.push_back(std::move(write));
}

void DbStorage::WriteEventRemoval(int64_t upTo) {
  DbQueryResetGuard guard(&deleteEvents_);
  deleteEvents_.BindInt64(1, upTo);
  deleteEvents_.Step();
}

int64_t DbStorage::RemovalPieceEnd(int64_t upTo, size_t budget, int32_t& rows, size_t& bytes) {
  // The blob's length comes from its row header: its pages are not read.
  DbQuery query = db_.Prepare("SELECT id, length(data) FROM events WHERE id <= ?1 ORDER BY id");
  query.BindInt64(1, upTo);
  int64_t end = 0;
  rows = 0;
  bytes = 0;
  while (query.Step() == DbQuery::kRow) {
    const size_t length = static_cast<size_t>(query.GetInt64(1));
    if (rows != 0 && bytes + length > budget) break;
    end = query.GetInt64(0);
    bytes += length;
    ++rows;
  }
  return end;
}

void DbStorage::WriteRowRemoval(int64_t id) {
  DbQuery remove = db_.Prepare("DELETE FROM events WHERE id = ?1");
  DbQueryResetGuard guard(&remove);
  remove.BindInt64(1, id);
  remove.Step();
}

// ---- locking

void DbStorage::Acquire() {
  waitingUsers_.fetch_add(1);
  mutex_.Lock();
  waitingUsers_.fetch_sub(1);
}

void DbStorage::ReleaseWithCommit(bool now) {
  try {
    CheckAndCommit(now);
  } catch (const std::exception& e) {
    lastUse_ = Now();
    mutex_.Unlock();
    throw;
  }
  lastUse_ = Now();
  mutex_.Unlock();
}

void DbStorage::ReleaseRead() {
  lastUse_ = Now();
  mutex_.Unlock();
}

DbStorage::ScopedLock::ScopedLock(DbStorage& storage, Mode mode) : storage_(storage), mode_(mode) {
  storage_.Acquire();
}

DbStorage::ScopedLock::~ScopedLock() {
  if (!locked_) return;
  if (mode_ == kRead) {
    storage_.ReleaseRead();
    return;
  }
  try {
    storage_.ReleaseWithCommit();
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Database error: " << FromUtf8(e.what());
  }
}

void DbStorage::ScopedLock::Unlock() {
  if (!locked_) return;
  locked_ = false;
  storage_.ReleaseRead();
}

void DbStorage::ScopedLock::Commit(bool now) {
  if (!locked_) return;
  locked_ = false;
  storage_.ReleaseWithCommit(now);
}

// ---- commit policy

void DbStorage::CheckAndCommit(bool now) {
  static TimeCounter timeCounter("DbStorage::CheckAndCommit");
  ScopedTimer timer(timeCounter);
  // The records of unsaved events are kept in memory until committed or delivered: when they pile up,
  // a commit comes before the second is up. Without room on the disk it is tried once a second. While
  // what waited goes to the disk in pieces, the maintenance thread goes on with them.
  if (replaying_) {
    pending_ = true;
  } else if (Now() - lastCommit_.load() >= kCommitIntervalMs * 1000000LL ||
             (!diskFull_ && (now || unsavedRecords_.size() >= kUnsavedCap))) {
    CommitChanges();
  } else {
    pending_ = true;
  }
}

void DbStorage::CommitChanges() { Commit(CommitBy::kUser); }

void DbStorage::Commit(CommitBy by) {
  static TimeCounter timeCounter("DbStorage::CommitChanges");
  ScopedTimer timer(timeCounter);
  if (!diskFull_ && !writesLost_ && !replaying_ && db_.InTransaction()) {
    try {
      DbQueryResetGuard guard(&db_.CommitStatement());
      db_.CommitStatement().Step();
    } catch (const DbFullError&) {
      // The disk has no room for all of it at once: it goes again in pieces that may fit.
      Replay(by);
      return;
    }
    Committed();
    return;
  }
  Replay(by);
}

// ---- events

int32_t DbStorage::AddEvents(std::list<EventPtr>& events, const BookmarkKey& oldKey, const Bookmark& bookmark) {
  static TimeCounter timeCounter("DbStorage::AddEvents");
  ScopedTimer timer(timeCounter);
  // Checked before anything of the batch is written.
  for (const EventPtr& event : events) {
    if (event->GetId() != 0) throw DbError("Event already has Id.");
  }
  // The records are made before the storage is taken: other collectors and the removals of the
  // transport wait for the lock, not for this thread's serialization.
  static thread_local std::string records;
  static thread_local std::vector<size_t> ends;
  // A batch of very large events does not keep its buffer.
  if (records.capacity() > (1u << 20)) std::string().swap(records);
  records.clear();
  ends.clear();
  for (const EventPtr& event : events) {
    event->Serialize(records);
    ends.push_back(records.size());
  }
  // Ends as a read unless the whole batch and its bookmark went in.
  ScopedLock lock(*this, ScopedLock::kRead);
  const int64_t firstId = maxEventId_ + 1;
  int32_t count = 0;
  int32_t written = 0;
  const auto writeRows = [&]() REQUIRES(mutex_) {
    RunWrite([&]() REQUIRES(mutex_) {
      WriteRows(firstId + written, records.data(), ends.data() + written, count - written,
                written == 0 ? 0 : ends[static_cast<size_t>(written - 1)]);
    });
    written = count;
  };
  try {
    inBatch_ = true;
    for (const EventPtr& event : events) {
      // A check that reads the file must see every row before it, as it would one row at a time.
      if (!SizeCheckIsCached()) writeRows();
      CheckStorageSize(true);
      if (dropping_) break;
      const size_t begin = count == 0 ? 0 : ends[static_cast<size_t>(count - 1)];
      bytesSinceCommit_ += static_cast<int32_t>(ends[static_cast<size_t>(count)] - begin);
      ++maxEventId_;
      event->SetId(maxEventId_);
      ++count;
      if (Logger::DebugLevel > 1) {
        TQ_LOG(debg2) << L"DbStorage::AddEvents new Event id=" << maxEventId_;
      }
    }
    writeRows();
    if (count != 0) KeepEvents(firstId, records, ends, count, oldKey, bookmark);
    StoreBookmark(oldKey, bookmark);
    inBatch_ = false;
  } catch (const std::exception& e) {
    inBatch_ = false;
    if (count != 0) {
      // Part of a batch without its bookmark must never be committed: drop everything not yet committed.
      // The event queue ends the process on this error, so nothing relies on the discarded work.
      for (const EventPtr& event : events) {
        if (count-- <= 0) break;
        event->SetId(0);
      }
      DiscardUncommitted();
    }
    throw;
  }
  lock.Commit();
  return count;
}

void DbStorage::WriteRows(int64_t firstId, const char* records, const size_t* ends, int32_t count, size_t begin) {
  int32_t index = 0;
  auto bind = [&](DbQuery& query, int column) {
    query.BindInt64(column, firstId + index);
    query.BindBlob(column + 1, records + begin, ends[index] - begin);
    begin = ends[index];
    ++index;
  };
  while (count - index >= kRowsPerInsert) {
    DbQueryResetGuard guard(&insertEvents_);
    for (int row = 0; row < kRowsPerInsert; ++row) bind(insertEvents_, 2 * row + 1);
    insertEvents_.Step();
  }
  while (index < count) {
    DbQueryResetGuard guard(&insertEvent_);
    bind(insertEvent_, 1);
    insertEvent_.Step();
  }
}

void DbStorage::DiscardUncommitted() {
  ForgetUnsaved();
  writesLost_ = false;
  try {
    if (db_.InTransaction()) db_.Execute("ROLLBACK TRANSACTION");
    db_.Execute("BEGIN TRANSACTION");
    maxEventId_ = ScalarInt64(db_, "SELECT MAX(id) FROM events");
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Database error: " << FromUtf8(e.what());
  }
  bytesSinceCommit_ = 0;
  sizeStale_ = true;
  pending_ = false;
}

void DbStorage::GetEvents(int64_t after, uint32_t budget, std::list<EventPtr>& out, int64_t* lastSeen) {
  static TimeCounter timeCounter("DbStorage::GetEvents");
  ScopedTimer timer(timeCounter);
  std::vector<int64_t> bad;
  // A read, unless undecodable rows were deleted.
  ScopedLock lock(*this, ScopedLock::kRead);
  {
    static TimeCounter woLockCounter("DbStorage_GetEvents_woLock");
    ScopedTimer woLockTimer(woLockCounter);
    {
      DbQueryResetGuard guard(&selectEvents_);
      selectEvents_.BindInt64(1, after);
      uint64_t left = budget;
      while (selectEvents_.Step() == DbQuery::kRow) {
        const int64_t id = selectEvents_.GetInt64(0);
        if (lastSeen) *lastSeen = id;
        size_t size = 0;
        const uint8_t* data = selectEvents_.GetBlobData(size);
        EventPtr event;
        try {
          BinaryReader reader(std::string_view(reinterpret_cast<const char*>(data), size));
          event = DeserializeEvent(reader, id);
        } catch (const std::exception& e) {
          // Undecodable rows would stop the queue at every start: drop them instead.
          TQ_LOG_LIMITED(error) << L"Cannot read stored event id=" << id << L", error: " << FromUtf8(e.what())
                                << L". The event is dropped.";
          bad.push_back(id);
          continue;
        }
        const uint64_t estimate = static_cast<uint64_t>(event->GetSizeEstimate());
        out.push_back(std::move(event));
        if (estimate >= left) break;
        left -= estimate;
      }
    }
    if (bad.empty()) return;
    for (int64_t id : bad) WriteAndKeep(UnsavedRowRemoval{id});
    droppedRows_ += static_cast<uint64_t>(bad.size());
  }
  lock.Commit();
}

void DbStorage::RemoveEvents(int64_t upTo) {
  static TimeCounter timeCounter("DbStorage::RemoveEvents");
  ScopedTimer timer(timeCounter);
  ScopedLock lock(*this);
  // Without room the removal waits for the commit in pieces alone: reads need none of it, and in the
  // open transaction it would take the journal room that the kept writes need.
  if (!diskFull_) RunWrite([&]() REQUIRES(mutex_) { WriteEventRemoval(upTo); });
  keptRemoval_ = std::max(keptRemoval_, upTo);
  ForgetDelivered(upTo);
  // A restart sends again what was delivered since the last commit: the first removal of a start, and
  // each one while the backlog stored before it drains, commits at once, so that a crash loop does not
  // send the backlog again with every start. Without room on the disk every removal goes to the disk at
  // once, as far as its pieces fit, while what was collected waits for room.
  const bool backlog = minEventId_ != 0 && minEventId_ <= backlogEnd_;
  const bool now = !removedSinceOpen_ || backlog;
  removedSinceOpen_ = true;
  minEventId_ = upTo + 1;
  if (diskFull_ && !replaying_ && !removalFails_) CommitRemovalWhileFull();
  CheckStorageSize(true);
  lock.Commit(now);
}

// ---- bookmarks

void DbStorage::StoreBookmark(const BookmarkKey& oldKey, const Bookmark& bookmark) {
  static TimeCounter timeCounter("DbStorage::StoreBookmark");
  ScopedTimer timer(timeCounter);
  RunWrite([&]() REQUIRES(mutex_) { WriteBookmark(oldKey, bookmark); });
  KeepBookmark(oldKey, bookmark);
}

void DbStorage::WriteBookmark(const BookmarkKey& oldKey, const Bookmark& bookmark) {
  int64_t rowid = 0;
  bool found = false;
  {
    DbQueryResetGuard guard(&findBookmark_);
    findBookmark_.BindString(1, oldKey.collectorid);
    findBookmark_.BindString(2, oldKey.sectionid);
    findBookmark_.BindString(3, oldKey.sourceid);
    if (findBookmark_.Step() == DbQuery::kRow) {
      found = true;
      rowid = findBookmark_.GetInt64(0);
    }
  }
  if (found) {
    DbQueryResetGuard guard(&updateBookmark_);
    updateBookmark_.BindString(1, bookmark.collectorid);
    updateBookmark_.BindString(2, bookmark.sectionid);
    updateBookmark_.BindString(3, bookmark.sourceid);
    updateBookmark_.BindString(4, bookmark.value);
    updateBookmark_.BindInt64(5, rowid);
    updateBookmark_.Step();
  } else {
    DbQueryResetGuard insertGuard(&insertBookmark_);
    insertBookmark_.BindString(1, bookmark.collectorid);
    insertBookmark_.BindString(2, bookmark.sectionid);
    insertBookmark_.BindString(3, bookmark.sourceid);
    insertBookmark_.BindString(4, bookmark.value);
    insertBookmark_.Step();
  }
}

std::string DbStorage::GetBookmark(const BookmarkKey& key) {
  static TimeCounter timeCounter("DbStorage::GetBookmark");
  ScopedTimer timer(timeCounter);
  ScopedLock lock(*this, ScopedLock::kRead);
  DbQuery query = db_.Prepare("SELECT value FROM bookmarks WHERE collectorid=?1 AND sectionid=?2 AND sourceid=?3");
  query.BindString(1, key.collectorid);
  query.BindString(2, key.sectionid);
  query.BindString(3, key.sourceid);
  return query.Step() == DbQuery::kRow ? query.GetString(0) : std::string();
}

namespace {
std::list<Bookmark> ReadBookmarks(DbQuery& query, const std::string& a, const std::string& b) {
  DbQueryResetGuard guard(&query);
  query.BindString(1, a);
  query.BindString(2, b);
  std::list<Bookmark> out;
  while (query.Step() == DbQuery::kRow)
    out.emplace_back(query.GetString(0), query.GetString(1), query.GetString(2), query.GetString(3));
  return out;
}
}  // namespace

std::list<Bookmark> DbStorage::GetBookmarks(const std::string& collectorid, const std::string& sectionid) {
  static TimeCounter timeCounter("DbStorage::GetBookmarks");
  ScopedTimer timer(timeCounter);
  ScopedLock lock(*this, ScopedLock::kRead);
  return ReadBookmarks(selectSection_, collectorid, sectionid);
}

std::list<Bookmark> DbStorage::GetBookmarksBySource(const std::string& collectorid, const std::string& sourceid) {
  ScopedLock lock(*this, ScopedLock::kRead);
  return ReadBookmarks(selectSource_, collectorid, sourceid);
}

void DbStorage::RemoveBookmarkRow(const BookmarkKey& key) {
  if (Logger::DebugLevel != 0) {
    TQ_LOG(debug) << L"Removing bookmark: " << FromUtf8(key.collectorid) << L" | " << FromUtf8(key.sectionid) << L" | "
                  << FromUtf8(key.sourceid);
  }
  WriteAndKeep(UnsavedBookmarkRemoval{key});
}

void DbStorage::WriteBookmarkRemoval(const BookmarkKey& key) {
  DbQueryResetGuard guard(&deleteBookmark_);
  deleteBookmark_.BindString(1, key.collectorid);
  deleteBookmark_.BindString(2, key.sectionid);
  deleteBookmark_.BindString(3, key.sourceid);
  deleteBookmark_.Step();
}

void DbStorage::RemoveBookmark(const BookmarkKey& key) {
  ScopedLock lock(*this);
  RemoveBookmarkRow(key);
  lock.Commit();
}

void DbStorage::RemoveBookmarks(const std::list<Bookmark>& bookmarks) {
  ScopedLock lock(*this);
  for (const Bookmark& b : bookmarks) RemoveBookmarkRow(b);
  lock.Commit();
}

void DbStorage::CleanupBookmarks(const std::function<bool(const Bookmark&)>& predicate) {
  ScopedLock lock(*this);
  // Chosen first: a removal that finds no room gives up the transaction, and with it the reading.
  std::list<Bookmark> unneeded;
  {
    DbQuery query = db_.Prepare("SELECT collectorid, sectionid, sourceid, value FROM bookmarks");
    while (query.Step() == DbQuery::kRow) {
      Bookmark b(query.GetString(0), query.GetString(1), query.GetString(2), query.GetString(3));
      if (predicate(b)) unneeded.push_back(std::move(b));
    }
  }
  for (const Bookmark& b : unneeded) RemoveBookmarkRow(b);
  lock.Commit();
}

// ---- server configuration and properties

void DbStorage::SaveConfig(const std::string& hash, const std::string& text) {
  static TimeCounter timeCounter("DbStorage::SaveConfig");
  ScopedTimer timer(timeCounter);
  ScopedLock lock(*this);
  WriteAndKeep(UnsavedConfig{hash, text});
  lock.Commit();
}

// The one-off statements are reset by a guard: a failed step raises its error, and finalizing must not
// log it a second time on every retry while the disk has no room.
void DbStorage::WriteConfig(const std::string& hash, const std::string& text) {
  {
    DbQuery query = db_.Prepare("DELETE FROM config");
    DbQueryResetGuard guard(&query);
    query.Step();
  }
  DbQuery query = db_.Prepare("INSERT OR REPLACE INTO config (confighash,configtext) VALUES (?1, ?2)");
  DbQueryResetGuard guard(&query);
  query.BindString(1, hash);
  query.BindString(2, text);
  query.Step();
}

bool DbStorage::GetConfig(std::string& hash, std::string& text) {
  ScopedLock lock(*this, ScopedLock::kRead);
  DbQuery query = db_.Prepare("SELECT confighash, configtext FROM config");
  if (query.Step() != DbQuery::kRow) return false;
  hash = query.GetString(0);
  text = query.GetString(1);
  return true;
}

std::wstring DbStorage::GetProperty(const std::wstring& id) {
  ScopedLock lock(*this, ScopedLock::kRead);
  DbQuery query = db_.Prepare("SELECT value FROM properties WHERE id=?1");
  query.BindWString(1, id);
  return query.Step() == DbQuery::kRow ? query.GetWString(0) : std::wstring();
}

void DbStorage::SetProperty(const std::wstring& id, const std::wstring& value) {
  ScopedLock lock(*this);
  WriteAndKeep(UnsavedProperty{id, value});
  lock.Commit();
}

void DbStorage::WriteProperty(const std::wstring& id, const std::wstring& value) {
  DbQuery query;
  if (!value.empty()) {
    query = db_.Prepare("INSERT OR REPLACE INTO properties VALUES (?1, ?2)");
    query.BindWString(1, id);
    query.BindWString(2, value);
  } else {
    query = db_.Prepare("DELETE FROM properties WHERE id==?1");
    query.BindWString(1, id);
  }
  DbQueryResetGuard guard(&query);
  query.Step();
}

}  // namespace tqagent
