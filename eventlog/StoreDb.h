// SQLite layer shared by the writer and the reader of the event-log store (library-private).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/EventLogStore.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tqagent {
namespace evtlog {

extern const char* const kDbFileName;       // "eventlog.db"
extern const char* const kChangedFileName;  // "changed"

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, const char* sql);  // throws EventLogError
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int index, int64_t value);
  Stmt& Bind(int index, const std::string& value);
  Stmt& Bind(int index, double value);
  Stmt& BindBlob(int index, const std::vector<uint8_t>& value);
  Stmt& BindNull(int index);
  bool Step();  // true for a row; throws on error
  void Reset();
  bool Prepared() const { return stmt_ != nullptr; }

  bool IsNull(int column) const;
  int64_t Int(int column) const;
  double Real(int column) const;
  std::string Text(int column) const;
  std::vector<uint8_t> Blob(int column) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Db {
 public:
  // Opens <dir>/eventlog.db (creating folder and schema with create). Throws EventLogError.
  Db(const std::string& dir, bool create);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* handle() const { return db_; }
  void Exec(const char* sql);
  const std::string& storeId() const { return storeId_; }
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }

 private:
  sqlite3* db_ = nullptr;
  std::string storeId_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

struct ChannelRow {
  int64_t id = 0;
  EventLogChannelInfo info;
};
bool FindChannel(Db& db, const std::string& name, ChannelRow* row);
std::vector<ChannelRow> AllChannels(Db& db);

// Loads records of one channel after a record id, with their items, oldest first.
class RecordLoader {
 public:
  explicit RecordLoader(Db& db);
  // Appends at most `limit` records; returns how many.
  size_t Load(const ChannelRow& channel, uint64_t afterId, size_t limit, std::vector<EventLogRecord>& out);

 private:
  Stmt events_;
  Stmt items_;
};

struct PublisherMeta {
  std::string name;
  std::optional<EvtGuid> guid;
  std::map<uint32_t, std::string> messages, levels, tasks, opcodes, keywords;
};
bool LoadPublisher(Db& db, const std::string& name, PublisherMeta* meta);

// Approximate bytes a record takes (for batch limits).
size_t RecordBytes(const EventLogRecord& record);

}  // namespace evtlog
}  // namespace tqagent
