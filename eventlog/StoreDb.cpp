/*
 * Wraps an SQLite connection and its prepared statements, and reads channels, event records and
 * publishers out of the event-log store. Db opens the file, creates the schema on request and
 * refuses a database without a store id. Stmt binds, steps and reads columns, turning failures to
 * prepare or step into EventLogError. The query functions and RecordLoader run their statements on
 * the handle of a Db, which must outlive them. RecordLoader keeps two statements prepared, so that
 * repeated batches do not compile the SQL again.
 */
#include "eventlog/StoreDb.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "eventlog/SidGuid.h"

namespace tqagent {
namespace evtlog {

const char* const kDbFileName = "eventlog.db";
const char* const kChangedFileName = "changed";

namespace {

// Every statement has IF NOT EXISTS, so running this on an existing store changes nothing. The
// keys of events and event_items begin with channel and record id, which lets RecordLoader read
// one channel's range in order. The value column of event_items has no declared type, so SQLite
// keeps each value in the storage class it was bound with. NOCASE makes channel and publisher
// names unique regardless of ASCII case.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS channels(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  enabled INTEGER NOT NULL DEFAULT 1,
  max_records INTEGER,
  last_record_id INTEGER NOT NULL DEFAULT 0,
  generation INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS events(
  channel_id INTEGER NOT NULL,
  record_id INTEGER NOT NULL,
  provider TEXT NOT NULL,
  provider_guid TEXT,
  event_source TEXT,
  event_id INTEGER NOT NULL,
  qualifiers INTEGER,
  version INTEGER NOT NULL,
  level INTEGER NOT NULL,
  task INTEGER NOT NULL,
  opcode INTEGER NOT NULL,
  keywords INTEGER NOT NULL,
  time_created INTEGER NOT NULL,
  activity_id TEXT,
  related_activity_id TEXT,
  process_id INTEGER NOT NULL,
  thread_id INTEGER NOT NULL,
  computer TEXT NOT NULL,
  user_sid TEXT,
  PRIMARY KEY(channel_id, record_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS event_items(
  channel_id INTEGER NOT NULL,
  record_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  user_data INTEGER NOT NULL,
  name TEXT NOT NULL,
  type INTEGER NOT NULL,
  value,
  PRIMARY KEY(channel_id, record_id, seq)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS publishers(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  guid TEXT);
CREATE TABLE IF NOT EXISTS publisher_names(
  publisher_id INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  value INTEGER NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY(publisher_id, kind, value)) WITHOUT ROWID;
)";

// A null handle means SQLite could not even allocate the connection, so there is no message to ask
// for.
[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  throw EventLogError(kEvtErrorStore, what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Fills all 16 bytes of a GUID with random bits and uses its text as the store id; no version bits
// are set.
std::string RandomId() {
  std::random_device rd;
  EvtGuid g;
  g.Data1 = rd();
  g.Data2 = static_cast<uint16_t>(rd());
  g.Data3 = static_cast<uint16_t>(rd());
  for (auto& b : g.Data4) b = static_cast<uint8_t>(rd());
  return FormatGuid(g);
}

}  // namespace

// The persistent flag tells SQLite that the statement will be kept and reused for long.
Stmt::Stmt(sqlite3* db, const char* sql) : db_(db) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK)
    Fail(db, "cannot prepare statement");
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

// The source gives up its pointer, so the statement is finalized once; finalizing a null pointer
// does nothing.
Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The statement held so far is released before the pointer is overwritten, otherwise it would
    // leak and keep the connection from closing.
    sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Stmt& Stmt::Bind(int i, int64_t v) {
  sqlite3_bind_int64(stmt_, i, v);
  return *this;
}
Stmt& Stmt::Bind(int i, const std::string& v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so callers may pass a temporary, as the
  // constructor of Db does with RandomId().
  sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::Bind(int i, double v) {
  sqlite3_bind_double(stmt_, i, v);
  return *this;
}
Stmt& Stmt::BindBlob(int i, const std::vector<uint8_t>& v) {
  // An empty vector may have a null data pointer, which SQLite would bind as NULL; the literal
  // makes it a blob of length zero.
  sqlite3_bind_blob(stmt_, i, v.empty() ? "" : static_cast<const void*>(v.data()), static_cast<int>(v.size()),
                    SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::BindNull(int i) {
  sqlite3_bind_null(stmt_, i);
  return *this;
}

// After the last row the result is false. On an error the message is copied first, because later
// calls on the connection can replace it, and the statement is reset before the throw so that it
// can be used again.
bool Stmt::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw EventLogError(kEvtErrorStore, "event-log store: " + msg);
}

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values, so they are cleared separately and cannot leak into the
  // next run.
  sqlite3_clear_bindings(stmt_);
}

bool Stmt::IsNull(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
int64_t Stmt::Int(int c) const { return sqlite3_column_int64(stmt_, c); }
double Stmt::Real(int c) const { return sqlite3_column_double(stmt_, c); }
std::string Stmt::Text(int c) const {
  // The text is fetched before its length, since the fetch may convert the value and change its
  // size. NULL comes back as an empty string; callers that must tell them apart ask IsNull.
  const unsigned char* p = sqlite3_column_text(stmt_, c);
  return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, c)) : std::string();
}
std::vector<uint8_t> Stmt::Blob(int c) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, c));
  return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt_, c)) : std::vector<uint8_t>();
}

Db::Db(const std::string& dir, bool create) {
  const std::string path = dir + "/" + kDbFileName;
  struct stat st;
  if (create) {
    std::string partial;
    // Creates each prefix of the path in turn: "/a/b" gives "/a", then "/a/b". The search starts
    // one past the last slash, so the leading one yields no empty name, and folders that exist
    // already are accepted.
    for (size_t pos = 0; pos != std::string::npos;) {
      pos = dir.find('/', pos + 1);
      partial = dir.substr(0, pos);
      if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
        throw EventLogError(kEvtErrorStore, "cannot create folder " + partial + ": " + std::strerror(errno));
    }
  } else if (stat(path.c_str(), &st) != 0) {
    throw EventLogError(kEvtErrorStore, "no event-log store in " + dir);
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // SQLite normally hands out a handle even when opening fails, and it has to be closed before
    // db_ is reused. Without create, a second attempt opens the store read-only.
    sqlite3_close(db_);
    db_ = nullptr;
    if (create ||
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
      // Copied before the close, because the message belongs to the handle.
      const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw EventLogError(kEvtErrorStore, "cannot open " + path + ": " + msg);
    }
  }
  try {
    // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    if (create) {
      // The switch to WAL has to come before BEGIN, as SQLite does not allow it inside a
      // transaction.
      Exec("PRAGMA journal_mode=WAL");
      // Takes the write lock at once, so two processes creating the same store run one after the
      // other.
      Exec("BEGIN IMMEDIATE");
      try {
        Exec(kSchema);
        Stmt(db_, "INSERT OR IGNORE INTO meta(key, value) VALUES('schema', '1')").Step();
        // OR IGNORE keeps an existing id: the new random one is stored just on the first creation.
        Stmt(db_, "INSERT OR IGNORE INTO meta(key, value) VALUES('store_id', ?1)").Bind(1, RandomId()).Step();
        Exec("COMMIT");
      } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
      }
    }
    sqlite3_stmt* raw = nullptr;
    // If the meta table is missing, preparing fails, and that is reported as a foreign database
    // instead of as an SQL error.
    if (sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE key = 'store_id'", -1, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      throw EventLogError(kEvtErrorStore, path + " is not an event-log store");
    }
    if (sqlite3_step(raw) == SQLITE_ROW) storeId_ = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    sqlite3_finalize(raw);
    if (storeId_.empty()) throw EventLogError(kEvtErrorStore, path + " is not an event-log store");
    if (stat(path.c_str(), &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the connection is closed here.
    sqlite3_close(db_);
    throw;
  }
}

// Statements must be finalized before this, otherwise sqlite3_close returns busy and leaves the
// connection open.
Db::~Db() { sqlite3_close(db_); }

void Db::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before its buffer is freed.
    const std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw EventLogError(kEvtErrorStore, "event-log store: " + msg);
  }
}

namespace {

// Column numbers follow the order in kChannelColumns, so both must change together. A NULL
// max_records leaves maxRecords unset.
ChannelRow ReadChannel(const Stmt& s) {
  ChannelRow row;
  row.id = s.Int(0);
  row.info.name = s.Text(1);
  row.info.enabled = s.Int(2) != 0;
  if (!s.IsNull(3)) row.info.maxRecords = static_cast<uint64_t>(s.Int(3));
  row.info.lastRecordId = static_cast<uint64_t>(s.Int(4));
  row.info.generation = static_cast<uint64_t>(s.Int(5));
  return row;
}

const char* const kChannelColumns = "SELECT id, name, enabled, max_records, last_record_id, generation FROM channels ";

}  // namespace

// The name column is NOCASE, so "system" finds "System", and the row carries the stored spelling.
// *row is left alone when nothing matches.
bool FindChannel(Db& db, const std::string& name, ChannelRow* row) {
  Stmt s(db.handle(), (std::string(kChannelColumns) + "WHERE name = ?1").c_str());
  s.Bind(1, name);
  if (!s.Step()) return false;
  *row = ReadChannel(s);
  return true;
}

std::vector<ChannelRow> AllChannels(Db& db) {
  Stmt s(db.handle(), (std::string(kChannelColumns) + "ORDER BY id").c_str());
  std::vector<ChannelRow> rows;
  while (s.Step()) rows.push_back(ReadChannel(s));
  return rows;
}

RecordLoader::RecordLoader(Db& db)
    : events_(db.handle(),
              "SELECT record_id, provider, provider_guid, event_source, event_id, qualifiers, version, level, task, "
              "opcode, keywords, time_created, activity_id, related_activity_id, process_id, thread_id, computer, "
              "user_sid FROM events WHERE channel_id = ?1 AND record_id > ?2 ORDER BY record_id LIMIT ?3"),
      items_(db.handle(),
             "SELECT record_id, user_data, name, type, value FROM event_items "
             "WHERE channel_id = ?1 AND record_id BETWEEN ?2 AND ?3 ORDER BY record_id, seq") {}

// Runs two queries and merges them: first the events after afterId, then the items between the
// first and last id just loaded. Records already in out stay as they are, since the merge starts
// at the old size. To go on, pass the last record id of the previous batch as afterId; 0 returned
// means nothing is left.
size_t RecordLoader::Load(const ChannelRow& channel, uint64_t afterId, size_t limit, std::vector<EventLogRecord>& out) {
  const size_t first = out.size();
  events_.Reset();
  events_.Bind(1, channel.id).Bind(2, static_cast<int64_t>(afterId)).Bind(3, static_cast<int64_t>(limit));
  // Gives no GUID for NULL and also for text that ParseGuid rejects, so one bad column does not
  // fail the load.
  auto guid = [&](int c) {
    std::optional<EvtGuid> g;
    EvtGuid v;
    if (!events_.IsNull(c) && ParseGuid(events_.Text(c), &v)) g = v;
    return g;
  };
  while (events_.Step()) {
    EventLogRecord r;
    r.channel = channel.info.name;
    r.recordId = static_cast<uint64_t>(events_.Int(0));
    r.provider = events_.Text(1);
    r.providerGuid = guid(2);
    r.eventSource = events_.Text(3);
    r.eventId = static_cast<uint16_t>(events_.Int(4));
    if (!events_.IsNull(5)) r.qualifiers = static_cast<uint16_t>(events_.Int(5));
    r.version = static_cast<uint8_t>(events_.Int(6));
    r.level = static_cast<uint8_t>(events_.Int(7));
    r.task = static_cast<uint16_t>(events_.Int(8));
    r.opcode = static_cast<uint8_t>(events_.Int(9));
    r.keywords = static_cast<uint64_t>(events_.Int(10));
    r.timeCreated = static_cast<uint64_t>(events_.Int(11));
    r.activityId = guid(12);
    r.relatedActivityId = guid(13);
    r.processId = static_cast<uint32_t>(events_.Int(14));
    r.threadId = static_cast<uint32_t>(events_.Int(15));
    r.computer = events_.Text(16);
    r.userSid = events_.Text(17);
    out.push_back(std::move(r));
  }
  events_.Reset();
  const size_t count = out.size() - first;
  if (!count) return 0;
  items_.Reset();
  items_.Bind(1, channel.id)
      .Bind(2, static_cast<int64_t>(out[first].recordId))
      .Bind(3, static_cast<int64_t>(out.back().recordId));
  // Both lists are sorted by record id, so one forward pass is enough. With records 5 and 7
  // loaded, items of 5 go to the first, an item of 6 is skipped, and an item of 7 moves at to the
  // second.
  size_t at = first;
  while (items_.Step()) {
    const uint64_t id = static_cast<uint64_t>(items_.Int(0));
    while (at < out.size() && out[at].recordId < id) ++at;
    if (at == out.size()) break;
    if (out[at].recordId != id) continue;
    EventLogItem item;
    item.userData = items_.Int(1) != 0;
    item.name = items_.Text(2);
    item.type = static_cast<uint32_t>(items_.Int(3));
    // The type picks which member holds the value; types not listed are read as 64-bit integers.
    switch (item.type) {
      case kEvtVarTypeString:
      case kEvtVarTypeAnsiString:
      case kEvtVarTypeGuid:
      case kEvtVarTypeSid:
        item.text = items_.Text(4);
        break;
      case kEvtVarTypeSingle:
      case kEvtVarTypeDouble:
        item.real = items_.Real(4);
        break;
      case kEvtVarTypeBinary:
        item.bytes = items_.Blob(4);
        break;
      default:
        item.bits = static_cast<uint64_t>(items_.Int(4));
    }
    out[at].items.push_back(std::move(item));
  }
  // The loop can end early, and an unfinished statement would keep its read transaction open.
  items_.Reset();
  return count;
}

// Entries are added to the maps without clearing them, so pass a fresh meta.
bool LoadPublisher(Db& db, const std::string& name, PublisherMeta* meta) {
  Stmt p(db.handle(), "SELECT id, name, guid FROM publishers WHERE name = ?1");
  p.Bind(1, name);
  if (!p.Step()) return false;
  const int64_t id = p.Int(0);
  meta->name = p.Text(1);
  EvtGuid g;
  if (!p.IsNull(2) && ParseGuid(p.Text(2), &g)) meta->guid = g;
  Stmt n(db.handle(), "SELECT kind, value, name FROM publisher_names WHERE publisher_id = ?1");
  n.Bind(1, id);
  // The position here is the kind number in publisher_names, 0 for messages to 4 for keywords, so
  // the order must not change; rows of other kinds are skipped.
  std::map<uint32_t, std::string>* maps[] = {&meta->messages, &meta->levels, &meta->tasks, &meta->opcodes,
                                             &meta->keywords};
  while (n.Step()) {
    const int64_t kind = n.Int(0);
    if (kind >= 0 && kind < 5) (*maps[kind])[static_cast<uint32_t>(n.Int(1))] = n.Text(2);
  }
  return true;
}

// With 20 bytes of record strings and one item of a 4-byte name and 10-byte text, this gives 160 +
// 20 + 24 + 4 + 10 = 218.
size_t RecordBytes(const EventLogRecord& r) {
  size_t bytes =
      160 + r.provider.size() + r.eventSource.size() + r.channel.size() + r.computer.size() + r.userSid.size();
  for (const auto& item : r.items) bytes += 24 + item.name.size() + item.text.size() + item.bytes.size();
  return bytes;
}

}  // namespace evtlog
}  // namespace tqagent
