#include "common/storage/DbConnection.h"

#include <sqlite3.h>

#include <algorithm>
#include <boost/format.hpp>
#include <utility>

#include "common/core/Value.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {
// sqlite3_open_v2 leaves a null handle when it could not allocate one, hence the fixed text.
std::string ErrMsg(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }
}  // namespace

// The type thrown for a failed open decides what becomes of the file: DbStorage passes
// DbAccessError on, but answers another DbError by deleting the database and creating a new one. A
// code belongs in the upper cases when the file itself may still be good.
void ThrowDbError(int code, const std::string& message) {
  switch (code) {
    case SQLITE_FULL:
      throw DbFullError(message);
    case SQLITE_PERM:
    case SQLITE_BUSY:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      throw DbAccessError(message);
    default:
      throw DbError(message);
  }
}

// ---- DbQuery

DbQuery::DbQuery(DbQuery&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// The old statement is finalized before its pointer is overwritten, and the source is left
// unprepared, so that each statement is finalized once.
DbQuery& DbQuery::operator=(DbQuery&& other) noexcept {
  if (this != &other) {
    Finalize();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

// Compiles only the first statement of the text. SQL without a statement, such as a lone comment,
// succeeds with a null stmt_, and CheckPrepared then throws at the first use.
void DbQuery::Init(sqlite3* db, const std::string& sql) {
  Finalize();
  db_ = db;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    stmt_ = nullptr;
    throw DbError((boost::format("Error preparing query, error code=%1%, message: %2%") % rc % ErrMsg(db)).str());
  }
}

void DbQuery::Finalize() {
  if (!stmt_) return;
  // sqlite3_finalize repeats the error of a failed last step, so a query that was not reset after
  // one is logged here. It cannot throw, since the destructor runs it.
  if (sqlite3_finalize(stmt_) != SQLITE_OK) {
    TQ_LOG(error) << L"Could not finalize statement: " << FromUtf8(ErrMsg(db_));
  }
  stmt_ = nullptr;
}

void DbQuery::CheckPrepared() const {
  if (!stmt_) throw DbError("Statement is not prepared. Use Init()");
}

int DbQuery::Step() {
  CheckPrepared();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
  const std::string text =
      (boost::format("Error executing query, error code=%1%, message: %2%") % rc % ErrMsg(db_)).str();
  // The low byte is the primary result code; extended codes keep their detail in the higher bits.
  // A full disk gets its own type because DbStorage catches it and tries the write again later,
  // while other failures, a busy file included, are plain DbError.
  if ((rc & 0xff) == SQLITE_FULL) throw DbFullError(text);
  throw DbError(text);
}

void DbQuery::Reset() {
  CheckPrepared();
  // The result is ignored because it only repeats the error of the last step. Clearing the
  // bindings keeps old values out of the next run and drops pointers to blobs that were bound
  // without a copy.
  sqlite3_reset(stmt_);
  if (sqlite3_clear_bindings(stmt_) != SQLITE_OK) throw DbError(ErrMsg(db_));
}

namespace {
void CheckBind(sqlite3* db, int rc, int index) {
  if (rc != SQLITE_OK) throw DbError("Could not bind column " + std::to_string(index) + ", error: " + ErrMsg(db));
}
}  // namespace

void DbQuery::BindInt64(int index, int64_t value) {
  CheckPrepared();
  CheckBind(db_, sqlite3_bind_int64(stmt_, index, value), index);
}

void DbQuery::BindString(int index, const std::string& value) {
  CheckPrepared();
  // SQLITE_TRANSIENT makes SQLite copy the text before the call returns; BindWString relies on
  // that, as it passes a temporary string.
  CheckBind(db_, sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT),
            index);
}

void DbQuery::BindWString(int index, const std::wstring& value) { BindString(index, ToUtf8(value)); }

void DbQuery::BindBlob(int index, const std::vector<uint8_t>& value) { BindBlob(index, value.data(), value.size()); }

void DbQuery::BindBlob(int index, const void* data, size_t size) {
  CheckPrepared();
  const int rc = size == 0 ? sqlite3_bind_null(stmt_, index)
                           : sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_STATIC);
  CheckBind(db_, rc, index);
}

int DbQuery::ColumnCount() const {
  CheckPrepared();
  return sqlite3_column_count(stmt_);
}

int64_t DbQuery::GetInt64() const { return GetInt64(0); }

int64_t DbQuery::GetInt64(int column) const {
  CheckPrepared();
  return sqlite3_column_int64(stmt_, column);
}

std::string DbQuery::GetString(int column) const {
  CheckPrepared();
  // The text is fetched before its length, because the fetch may convert the value and so change
  // the byte count. NULL comes back as an empty string.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(text, static_cast<size_t>(size)) : std::string();
}

std::wstring DbQuery::GetWString(int column) const { return FromUtf8(GetString(column)); }

void DbQuery::GetBlob(std::vector<uint8_t>& out) const {
  size_t size = 0;
  const uint8_t* data = GetBlobData(size);
  out.assign(data, data + size);
}

const uint8_t* DbQuery::GetBlobData(size_t& size) const {
  CheckPrepared();
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, 1));
  size = data ? static_cast<size_t>(sqlite3_column_bytes(stmt_, 1)) : 0;
  return data;
}

// Reads column 0 and keeps the type SQLite stored in that row, so one column may give different
// types from row to row.
Value DbQuery::GetValue() const {
  CheckPrepared();
  switch (sqlite3_column_type(stmt_, 0)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(stmt_, 0)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt_, 0));
    case SQLITE_TEXT:
      return Value(GetString(0));
    case SQLITE_BLOB: {
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, 0));
      const int size = sqlite3_column_bytes(stmt_, 0);
      return Value(Bytes(data, data + size));
    }
    case SQLITE_NULL:
      return Value();
    default:
      throw std::logic_error("Unknown SQLite column type");
  }
}

// Runs during unwinding too, where a second exception would end the process, so errors of the
// reset are swallowed. An unprepared query is left alone.
DbQueryResetGuard::~DbQueryResetGuard() {
  try {
    if (query_ && query_->IsPrepared()) query_->Reset();
  } catch (const std::exception&) {
    // The step that failed has already reported it.
  }
}

// ---- DbConnection

void DbConnection::CloseHandle() {
  // The statements go first, while the handle that Finalize may ask for an error text is still
  // open. sqlite3_close_v2 also accepts statements that callers still hold and frees the
  // connection once those are finalized.
  freeList_.Finalize();
  pageCount_.Finalize();
  begin_.Finalize();
  commit_.Finalize();
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void DbConnection::Close() { CloseHandle(); }

namespace {

// The library's allocation statistics take one process-wide mutex per allocation, which the collectors
// and the sender then contend on. Settable only before the library is first used.
void ConfigureLibrary() {
  // The static makes the call happen once per process, ahead of the first sqlite3_open_v2, which
  // would initialize the library.
  static const int rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)rc;
}

}  // namespace

void DbConnection::Open(const std::wstring& path) {
  TQ_LOG(trace) << L"Opening database file " << path;
  ConfigureLibrary();
  Close();
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database.
  const int rc = sqlite3_open_v2(ToUtf8(path).c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle: the message is read from it first, then it is
    // closed.
    const std::string text =
        (boost::format("Can't open database file %1%, error (%2%): %3%") % ToUtf8(path) % rc % ErrMsg(db_)).str();
    CloseHandle();
    ThrowDbError(rc, text);
  }
  // SQLite falls back to read-only when the file cannot be opened for writing, and still returns
  // success.
  if (IsReadOnly()) {
    CloseHandle();
    throw DbAccessError("Database file is readonly.");
  }
  try {
    LockExclusive();
  } catch (...) {
    CloseHandle();
    throw;
  }
  TQ_LOG(trace) << L"Database " << path << L" opened successfully";
}

void DbConnection::Create(const std::wstring& path) {
  ConfigureLibrary();
  Close();
  const int rc = sqlite3_open_v2(ToUtf8(path).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    const std::string text =
        (boost::format("Can't create database file %1%, error (%2%): %3%") % ToUtf8(path) % rc % ErrMsg(db_)).str();
    CloseHandle();
    ThrowDbError(rc, text);
  }
  try {
    // Must come before the first table exists, or it would not take effect; the incremental_vacuum
    // steps of DbStorage need this mode.
    Execute("PRAGMA auto_vacuum = INCREMENTAL");
    LockExclusive();
  } catch (...) {
    CloseHandle();
    throw;
  }
  TQ_LOG(trace) << L"Database " << path << L" created successfully";
}

void DbConnection::LockExclusive() {
  TQ_LOG(trace) << L"Locking db for exclusive usage.";
  // Exclusive mode keeps locks after a transaction but takes them only on first use. The empty
  // exclusive transaction takes them now, so a file held by another process fails here with
  // SQLITE_BUSY, a DbAccessError, and not at some later write. The size limit bounds the journal
  // file that this mode may leave between transactions.
  const std::string sql = (boost::format("PRAGMA locking_mode = EXCLUSIVE;PRAGMA journal_mode = DELETE;"
                                         "PRAGMA journal_size_limit = %1%;BEGIN EXCLUSIVE;COMMIT;") %
                           journalSizeLimit_)
                              .str();
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    const std::string text = message ? message : ErrMsg(db_);
    sqlite3_free(message);
    TQ_LOG(error) << L"Cannot execute query " << FromUtf8(sql) << L", error: " << FromUtf8(text);
    ThrowDbError(rc, text);
  }
  pageSize_ = ExecuteScalar("PRAGMA page_size").ToInt64();
  freeList_.Init(db_, "PRAGMA freelist_count");
  pageCount_.Init(db_, "PRAGMA page_count");
  begin_.Init(db_, "BEGIN TRANSACTION");
  commit_.Init(db_, "COMMIT TRANSACTION");
}

void DbConnection::Execute(const std::string& sql) {
  char* message = nullptr;
  // Runs several statements in order and stops at the first that fails; what the earlier ones did
  // stays.
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    const std::string text = message ? message : ErrMsg(db_);
    sqlite3_free(message);
    TQ_LOG(error) << L"Cannot execute query " << FromUtf8(sql) << L", error: " << FromUtf8(text);
    if ((rc & 0xff) == SQLITE_FULL) throw DbFullError(text);
    throw DbError(text);
  }
}

// Gives an empty Value when there is no row or the row has more than one column.
Value DbConnection::ExecuteScalar(const std::string& sql) {
  DbQuery query(db_, sql);
  if (query.Step() == DbQuery::kRow && query.ColumnCount() == 1) return query.GetValue();
  return Value();
}

DbQuery DbConnection::Prepare(const std::string& sql) { return DbQuery(db_, sql); }

bool DbConnection::CheckIntegrity() {
  DbQuery query(db_, "PRAGMA integrity_check");
  if (query.Step() == DbQuery::kRow) {
    const std::wstring verdict = query.GetWString(0);
    if (verdict != L"ok") {
      TQ_LOG(error) << L"Database integrity check failed: " << verdict;
      return false;
    }
    return true;
  }
  TQ_LOG(error) << L"Database integrity check failed";
  return false;
}

// SQLite does not change synchronous inside a transaction, so the open one is committed first and
// a new one begun. What was pending is therefore committed by this call.
void DbConnection::SetSynchronous(bool full) {
  Execute((boost::format("COMMIT TRANSACTION; PRAGMA synchronous = %1%; BEGIN TRANSACTION;") % (full ? "full" : "off"))
              .str());
}

void DbConnection::SetCacheSize(uint64_t bytes) {
  const uint64_t pageSize = static_cast<uint64_t>(std::max<int64_t>(pageSize_, 1));
  // Rounds up to whole pages, then clamps to 2048 through 102400. With 4096-byte pages, 10000000
  // bytes give 2442 pages, while 1000000 bytes give 245 and are raised to 2048.
  uint64_t pages = (bytes + pageSize - 1) / pageSize;
  pages = std::min<uint64_t>(std::max<uint64_t>(pages, 2048), 102400);
  // A negative cache_size is a size in KiB, not pages; it never equals the page count, so it is
  // replaced.
  const int64_t current = ExecuteScalar("PRAGMA cache_size;").ToInt64();
  if (current == static_cast<int64_t>(pages)) return;
  Execute((boost::format("COMMIT TRANSACTION; PRAGMA cache_size = %1%; BEGIN TRANSACTION;") % pages).str());
  TQ_LOG(trace) << L"Setting SQLite cache_size = " << pages * pageSize << L" bytes";
}

void DbConnection::Commit() {
  // Resets the shared statement even when the step throws, so that the next commit can use it.
  DbQueryResetGuard guard(&commit_);
  commit_.Step();
}

// SQLite turns autocommit off while a transaction is open.
bool DbConnection::InTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// Bytes of the pages that a page-count pragma reports; 0 when it cannot be read.
uint64_t DbConnection::PagesInBytes(DbQuery& pragma) {
  // Stays 0 if the step throws, also for a statement not prepared because the connection is
  // closed. With 4096-byte pages a count of 25 gives 102400 bytes.
  int64_t count = 0;
  try {
    DbQueryResetGuard guard(&pragma);
    if (pragma.Step() == DbQuery::kRow) count = pragma.GetInt64();
  } catch (const DbError&) {
  }
  return static_cast<uint64_t>(count) * static_cast<uint64_t>(pageSize_);
}

uint64_t DbConnection::GetFreeSpaceSize() {
  static TimeCounter timeCounter("DbConnection::GetFreeSpaceSize");
  ScopedTimer timer(timeCounter);
  return PagesInBytes(freeList_);
}

uint64_t DbConnection::GetDbSize() {
  static TimeCounter timeCounter("DbConnection::GetDbSize");
  ScopedTimer timer(timeCounter);
  return PagesInBytes(pageCount_);
}

bool DbConnection::IsReadOnly() const { return db_ && sqlite3_db_readonly(db_, "main") == 1; }

}  // namespace tqagent
