// Schema of the event database: creation, checks and upgrades from older versions.
#include <filesystem>
#include <system_error>

#include "common/core/Value.h"
#include "common/storage/DbStorage.h"
#include "common/storage/LegacyEventRecord.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/Utf8.h"

namespace tqagent {

// Builds the current layout in a new file and stores DB_VERSION as the single row of versions. A
// table added here must also go into UpgradeDb and into the list in CheckDb: otherwise the next
// start finds an unknown table, and CheckVersionAndUpgrade deletes the file.
void DbStorage::CreateDb() {
  static TimeCounter timeCounter("DbStorage::CreateDb");
  ScopedTimer timer(timeCounter);
  TQ_LOG(trace) << L"Creating new database file " << path_;
  db_.Create(path_);
  // auto_vacuum comes first because SQLite takes it over without a VACUUM only while the file has
  // no tables. The rest is one transaction, so a failure halfway leaves no partial schema.
  db_.Execute(
      "PRAGMA auto_vacuum = INCREMENTAL;BEGIN TRANSACTION;CREATE TABLE versions (version INTEGER PRIMARY KEY "
      "ASC);INSERT INTO versions VALUES (" +
      std::to_string(DB_VERSION) +
      ");CREATE TABLE events (id INTEGER PRIMARY KEY ASC, data BLOB);CREATE TABLE bookmarks (collectorid text, "
      "sectionid text, sourceid text, value text);CREATE INDEX bookmarks_colid_sectid_srcid ON bookmarks "
      "(collectorid, sectionid, sourceid);CREATE TABLE config (confighash text PRIMARY KEY, configtext text);CREATE "
      "TABLE properties (id TEXT PRIMARY KEY, value text);END TRANSACTION");
}

bool DbStorage::DeleteDb() {
  static TimeCounter timeCounter("DbStorage::DeleteDb");
  ScopedTimer timer(timeCounter);
  std::error_code ec;
  const std::filesystem::path path(ToUtf8(path_));
  if (std::filesystem::remove(path, ec)) {
    TQ_LOG(trace) << path_ << L" deleted";
    return true;
  }
  // remove() returns false without an error code when the file does not exist, so one is filled in
  // to give the log a reason.
  if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  TQ_LOG(error) << L"Cannot delete file: " << path_ << L" " << FromUtf8(ec.message());
  return false;
}

// MAX over an empty table still yields a row, holding NULL. The conversion then throws
// BadConversion, which CheckVersionAndUpgrade handles.
int64_t DbStorage::GetVersion() { return db_.ExecuteScalar("SELECT MAX(version) FROM versions").ToInt64(); }

// Ends with a usable database or an exception. A valid file leaves through the return inside the
// try block; a bad version, a failed check or a DbError falls through to the end, where the file
// is replaced by an empty one and its events and bookmarks are lost.
void DbStorage::CheckVersionAndUpgrade() {
  static TimeCounter timeCounter("DbStorage::CheckVersionAndUpgrade");
  ScopedTimer timer(timeCounter);
  try {
    int64_t version = 0;
    try {
      version = GetVersion();
    } catch (const Value::BadConversion&) {
      // A versions table without its row: as unusable as a wrong number, not a reason to stop each start.
      TQ_LOG(error) << L"Invalid database version: no version stored. Current DB_VERSION is " << DB_VERSION;
      // Outside the valid range, so the file is recreated; the value also keeps the next check
      // from logging a second message.
      version = -1;
    }
    if (version < 1 || version > DB_VERSION) {
      if (version != -1) {
        TQ_LOG(error) << L"Invalid database version: " << version << L". Current DB_VERSION is " << DB_VERSION;
      }
    } else if ((version == DB_VERSION || UpgradeDb(version)) && CheckDb()) {
      return;
    }
  } catch (const DbAccessError& e) {
    TQ_LOG(error) << L"Cannot initialize storage: " << FromUtf8(e.what());
    // Thrown on instead of falling through, so a file that merely cannot be accessed is not
    // deleted.
    throw;
  } catch (const DbError& e) {
    TQ_LOG(error) << L"Database error: " << FromUtf8(e.what());
  }
  // The connection must be closed before the file is removed, as CreateDb opens the same path
  // again.
  db_.Close();
  DeleteDb();
  CreateDb();
}

// Accepts a file only if it passes the integrity check and holds exactly the five known tables. A
// DbError counts as a failed check, so the caller recreates the file.
bool DbStorage::CheckDb() {
  static TimeCounter timeCounter("DbStorage::CheckDb");
  ScopedTimer timer(timeCounter);
  try {
    TQ_LOG(trace) << L"Checking database integrity...";
    if (!db_.CheckIntegrity()) return false;
    static const char* const kTables[] = {"versions", "events", "bookmarks", "config", "properties"};
    // The size 5 is repeated here and in both loops, and must change together with kTables.
    bool seen[5] = {false, false, false, false, false};
    // Indexes are filtered out, but tables SQLite makes itself, such as sqlite_stat1 after
    // ANALYZE, are listed and would count as unknown.
    DbQuery query = db_.Prepare("SELECT name FROM sqlite_master WHERE type='table'");
    while (query.Step() == DbQuery::kRow) {
      const std::string name = query.GetString(0);
      bool known = false;
      for (int i = 0; i < 5; ++i) {
        if (name == kTables[i]) seen[i] = known = true;
      }
      if (!known) {
        TQ_LOG(error) << L"Invalid database, found unknown table '" << FromUtf8(name) << L"'.";
        return false;
      }
    }
    for (int i = 0; i < 5; ++i) {
      if (!seen[i]) {
        TQ_LOG(error) << L"Invalid database, table '" << FromUtf8(kTables[i]) << L"' missed.";
        return false;
      }
    }
    TQ_LOG(trace) << L"Database integrity check done.";
    return true;
  } catch (const DbError& e) {
    TQ_LOG(error) << L"Database error: " << FromUtf8(e.what());
    return false;
  }
}

// Each step lifts the layout by one version and falls into the next: version 3 skips the first two
// steps and runs those for 3, 4, 5 and 6. All of it is one transaction, committed together with
// the new version number. Failures leave as exceptions, so the result is true whenever it returns.
bool DbStorage::UpgradeDb(int64_t version) {
  static TimeCounter timeCounter("DbStorage::UpgradeDb");
  ScopedTimer timer(timeCounter);
  TQ_LOG(trace) << L"The database version is " << version << L". Need upgrade to version " << DB_VERSION;
  {
    DbQueryResetGuard guard(&db_.BeginStatement());
    db_.BeginStatement().Step();
  }
  // Made in the old layout on purpose: the step for version 3 below reads its version column
  // before replacing the table.
  if (version <= 1) db_.ExecuteScalar("CREATE TABLE config (version INTEGER PRIMARY KEY DESC, configtext text)");
  if (version <= 2) db_.ExecuteScalar("CREATE TABLE properties (id TEXT PRIMARY KEY, value text)");
  if (version <= 3) {
    std::string text;
    {
      // Only the text with the highest version survives. The inner scope ends the query before the
      // DROP, which SQLite refuses while a statement is still reading the table.
      DbQuery query = db_.Prepare("SELECT configtext FROM config ORDER BY version DESC");
      if (query.Step() == DbQuery::kRow) text = query.GetString(0);
    }
    db_.Execute("DROP TABLE config;CREATE TABLE config (confighash text PRIMARY KEY, configtext text)");
    DbQuery insert = db_.Prepare("INSERT INTO config (confighash,configtext) VALUES(?1,?2)");
    insert.BindString(1, std::string());
    insert.BindString(2, text);
    insert.Step();
  }
  if (version <= 4) {
    // Must follow the config step, since it reads configtext from the table rebuilt there.
    UpgradeBookmarksFromVer4();
    // Writes the legacy format again, with the attribute renamed; the step for version 6 then
    // reads that and writes the current format.
    UpgradeEventRecords(true);
  }
  if (version <= 5) {
    // Replaces the unique index, which the bookmark upgrade creates, by the plain one that
    // CreateDb also makes.
    db_.ExecuteScalar("DROP INDEX IF EXISTS bookmarks_colid_sectid_srcid;");
    db_.ExecuteScalar("CREATE INDEX bookmarks_colid_sectid_srcid ON bookmarks (collectorid, sectionid, sourceid);");
  }
  if (version <= 6) UpgradeEventRecords(false);
  db_.Execute("UPDATE versions SET version = " + std::to_string(DB_VERSION));
  db_.Commit();
  TQ_LOG(trace) << L"Database successfully upgraded to version " << DB_VERSION;
  return true;
}

void DbStorage::UpgradeBookmarksFromVer4() {
  // Read into memory first, because the table is dropped below.
  std::list<Ver4Bookmark> old;
  {
    DbQuery query = db_.Prepare("SELECT collectorid, sourceid, value FROM bookmarks ORDER by collectorid, sourceid");
    while (query.Step() == DbQuery::kRow)
      old.push_back(Ver4Bookmark{query.GetWString(0), query.GetWString(1), query.GetWString(2)});
  }
  // recent_bookmarks has to go as well, or CheckDb would reject the upgraded file for an unknown
  // table. Dropping bookmarks also drops its indexes, which frees the index name.
  db_.Execute(
      "DROP TABLE recent_bookmarks;DROP TABLE bookmarks;CREATE TABLE bookmarks (collectorid text, sectionid text, "
      "sourceid text, value text);CREATE UNIQUE INDEX bookmarks_colid_sectid_srcid ON bookmarks (collectorid, "
      "sectionid, sourceid);");
  std::string serverConfig;
  {
    DbQuery query = db_.Prepare("SELECT configtext FROM config");
    if (query.Step() == DbQuery::kRow) serverConfig = query.GetString(0);
  }
  if (!migrator_) {
    TQ_LOG(error) << L"AgentDaemon not initialized. Bookmarks will not upgrade.";
    return;
  }
  // A savepoint inside the upgrade's transaction: a failed conversion undoes the inserts but keeps
  // the rebuilt table and the rest of the upgrade.
  db_.ExecuteScalar("SAVEPOINT before_upgrading_bookmarks_to_ver5");
  try {
    std::list<Bookmark> converted;
    migrator_(serverConfig, old, converted);
    if (!converted.empty()) {
      // REPLACE works through the unique index created above: if two converted bookmarks share a
      // key, the later one wins.
      DbQuery insert = db_.Prepare(
          "INSERT OR REPLACE INTO bookmarks (collectorid, sectionid, sourceid, value) VALUES (?1, ?2, ?3, ?4)");
      for (const Bookmark& b : converted) {
        DbQueryResetGuard guard(&insert);
        insert.BindString(1, b.collectorid);
        insert.BindString(2, b.sectionid);
        insert.BindString(3, b.sourceid);
        insert.BindString(4, b.value);
        insert.Step();
      }
    }
    db_.ExecuteScalar("RELEASE before_upgrading_bookmarks_to_ver5");
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Cannot upgrade bookmarks to database version 5. Error: " << FromUtf8(e.what())
                  << L". Removing all existing bookmarks";
    // The savepoint stays open after ROLLBACK TO; the final commit of the upgrade closes it.
    db_.ExecuteScalar("ROLLBACK TO before_upgrading_bookmarks_to_ver5");
  }
}

void DbStorage::UpgradeEventRecords(bool fromVer4) {
  std::vector<int64_t> bad;
  {
    // The update changes data but not id, the row key, so rows keep their place while the select
    // is still walking them.
    DbQuery update = db_.Prepare("UPDATE events SET data = ?1 WHERE id = ?2");
    DbQuery select = db_.Prepare("SELECT id, data FROM events");
    LegacyEventRecord record;
    std::string bytes;
    while (select.Step() == DbQuery::kRow) {
      const int64_t id = select.GetInt64(0);
      try {
        size_t size = 0;
        const uint8_t* data = select.GetBlobData(size);
        record.Read(data, size);
        if (fromVer4) {
          auto message = record.attributes.find("Message");
          // Without a Message attribute there is nothing to rename, and the row stays as it is.
          if (message == record.attributes.end()) continue;
          // Moved out before the erase, which destroys the map entry holding it.
          Value text = std::move(message->second);
          record.attributes.erase(message);
          record.attributes["text"] = std::move(text);
          record.WriteLegacy(bytes);
        } else {
          record.WriteCurrent(bytes);
        }
      } catch (const DbError&) {
        // A database error is not the fault of one record, so it ends the upgrade instead of
        // dropping the row.
        throw;
      } catch (const std::exception& e) {
        // One bad record must not cost the whole file nor stop every start.
        TQ_LOG(error) << L"Cannot upgrade stored event id=" << id << L", error: " << FromUtf8(e.what())
                      << L". The event is dropped.";
        bad.push_back(id);
        continue;
      }
      DbQueryResetGuard guard(&update);
      update.BindBlob(1, bytes.data(), bytes.size());
      update.BindInt64(2, id);
      update.Step();
    }
  }
  if (!bad.empty()) {
    // Deleted only now, when the select is finished, so that no row vanishes under the scan.
    DbQuery remove = db_.Prepare("DELETE FROM events WHERE id = ?1");
    for (int64_t id : bad) {
      DbQueryResetGuard guard(&remove);
      remove.BindInt64(1, id);
      remove.Step();
    }
    // Added, not assigned: a version 4 file goes through two passes, and each may drop rows.
    droppedRows_ += static_cast<uint64_t>(bad.size());
  }
}

}  // namespace tqagent
