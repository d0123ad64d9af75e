// The one SQLite connection of the event database and its prepared statements.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tqagent {

class Value;

class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file is there but cannot be used now; never answered by deleting it.
class DbAccessError : public DbError {
 public:
  using DbError::DbError;
};

// No room for what was written: the disk is full. The file is still good, and SQLite may have given
// up the open transaction.
class DbFullError : public DbAccessError {
 public:
  using DbAccessError::DbAccessError;
};

[[noreturn]] void ThrowDbError(int code, const std::string& message);

class DbQuery {
 public:
  static constexpr int kRow = 100;
  static constexpr int kDone = 101;

  DbQuery() = default;
  DbQuery(sqlite3* db, const std::string& sql) { Init(db, sql); }
  ~DbQuery() { Finalize(); }
  DbQuery(DbQuery&& other) noexcept;
  DbQuery& operator=(DbQuery&& other) noexcept;
  DbQuery(const DbQuery&) = delete;
  DbQuery& operator=(const DbQuery&) = delete;

  void Init(sqlite3* db, const std::string& sql);
  void Finalize();
  bool IsPrepared() const { return stmt_ != nullptr; }

  int Step();
  void Reset();

  void BindInt64(int index, int64_t value);
  void BindString(int index, const std::string& value);
  void BindWString(int index, const std::wstring& value);
  // Not copied: the bytes must outlive the step. Empty binds NULL.
  void BindBlob(int index, const std::vector<uint8_t>& value);
  void BindBlob(int index, const void* data, size_t size);

  int ColumnCount() const;
  int64_t GetInt64() const;
  int64_t GetInt64(int column) const;
  std::string GetString(int column) const;
  std::wstring GetWString(int column) const;
  void GetBlob(std::vector<uint8_t>& out) const;
  // Column 1 without a copy; valid until the next step or reset.
  const uint8_t* GetBlobData(size_t& size) const;
  Value GetValue() const;

 private:
  void CheckPrepared() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a query when leaving the scope, whatever way.
class DbQueryResetGuard {
 public:
  explicit DbQueryResetGuard(DbQuery* query) : query_(query) {}
  ~DbQueryResetGuard();
  DbQueryResetGuard(const DbQueryResetGuard&) = delete;
  DbQueryResetGuard& operator=(const DbQueryResetGuard&) = delete;

 private:
  DbQuery* query_;
};

class DbConnection {
 public:
  DbConnection() = default;
  ~DbConnection() { Close(); }
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  void Open(const std::wstring& path);
  void Create(const std::wstring& path);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }

  void Execute(const std::string& sql);
  Value ExecuteScalar(const std::string& sql);
  DbQuery Prepare(const std::string& sql);

  bool CheckIntegrity();
  void SetSynchronous(bool full);
  void SetCacheSize(uint64_t bytes);
  void Commit();
  // False once SQLite has given up the transaction (a failed commit, or a failed write that needed room).
  bool InTransaction() const;

  uint64_t GetFreeSpaceSize();
  uint64_t GetDbSize();
  bool IsReadOnly() const;

  DbQuery& BeginStatement() { return begin_; }
  DbQuery& CommitStatement() { return commit_; }
  sqlite3* Handle() const { return db_; }
  int64_t PageSize() const { return pageSize_; }

 private:
  uint64_t PagesInBytes(DbQuery& pragma);
  void LockExclusive();
  void CloseHandle();

  sqlite3* db_ = nullptr;
  const int64_t journalSizeLimit_ = 4194304;
  int64_t pageSize_ = 1024;
  DbQuery freeList_;
  DbQuery pageCount_;
  DbQuery begin_;
  DbQuery commit_;
};

}  // namespace tqagent
