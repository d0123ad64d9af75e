/*
 * Checks how opening the storage treats a database file left by an earlier start: a missing file
 * gets the current schema, an older version is upgraded in place, and a file that cannot be used
 * is replaced by an empty one. A typical test builds the old file with plain SQL, fills in rows,
 * runs one start through the fixture, then reads the result over a raw connection. The raw
 * connection and the storage take turns on the file, so the scopes that close one before the other
 * opens matter. Stored events are compared byte by byte, which pins the record format as well as
 * the schema.
 */
#include <gtest/gtest.h>

#include "common/core/Serializer.h"
#include "common/storage/DbStorage.h"
#include "common/storage/LegacyEventRecord.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "tests/common/storage/StorageTestUtil.h"
#include "tests/support/TempDir.h"

using namespace tqagent;
using tqtest::RawDb;
using tqtest::W;

namespace {

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: a byte of 0x80 or more held in a signed char would give a
  // negative index into the digits. 0x2F takes d[2] and d[15] and gives "2F".
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A record of versions 4 to 6: type id, count, then name and value pairs.
std::string Legacy(uint64_t type, const std::vector<std::pair<std::string, Value>>& attributes) {
  std::string out;
  BinaryWriter w(out);
  w.WriteUInt64(type);
  // The count is that of the pairs as given. A vector keeps their order and duplicates, so a test
  // can write a record that names an attribute twice.
  w.WriteUInt64(attributes.size());
  for (const auto& [name, value] : attributes) {
    w.WriteString(name);
    value.Serialize(w);
  }
  return out;
}

// A file as the given schema version wrote it (the differences from the next version, down to it).
void BuildVersion(const std::filesystem::path& path, int version) {
  RawDb db(path);
  // SQLite takes this mode freely only while the file has no tables, so it comes before the first
  // CREATE.
  db.Exec("PRAGMA auto_vacuum = INCREMENTAL");
  db.Exec("CREATE TABLE versions (version INTEGER PRIMARY KEY ASC); INSERT INTO versions VALUES (" +
          std::to_string(version) + ")");
  db.Exec("CREATE TABLE events (id INTEGER PRIMARY KEY ASC, data BLOB)");
  // Up to version 4 a bookmark has no section, and a second table, recent_bookmarks, exists. That
  // makes six tables in such a file, against five from version 5 on.
  if (version <= 4) {
    db.Exec("CREATE TABLE bookmarks (collectorid text, sourceid text, value text)");
    db.Exec("CREATE TABLE recent_bookmarks (collectorid text, sourceid text, value text)");
  } else {
    db.Exec("CREATE TABLE bookmarks (collectorid text, sectionid text, sourceid text, value text)");
    // Only version 5 has the unique index. Versions 6 and 7 get the same tables and index here;
    // what sets them apart is the form of the event records, which the caller puts in.
    db.Exec(std::string("CREATE ") + (version == 5 ? "UNIQUE " : "") +
            "INDEX bookmarks_colid_sectid_srcid ON bookmarks (collectorid, sectionid, sourceid)");
  }
  // Version 3 numbers its configurations and can hold several; from version 4 on the key is a
  // hash.
  if (version == 3) db.Exec("CREATE TABLE config (version INTEGER PRIMARY KEY DESC, configtext text)");
  if (version >= 4) db.Exec("CREATE TABLE config (confighash text PRIMARY KEY, configtext text)");
  if (version >= 3) db.Exec("CREATE TABLE properties (id TEXT PRIMARY KEY, value text)");
}

// Gives each test its own data and log directories. Tests may remove and rebuild the database file
// between starts while the log keeps growing, so one search can cover several starts.
class DbSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    tqtest::StartLog(logs.path());
    Logger::DebugLevel = 1;  // no repeat suppression
  }
  void TearDown() override {
    // The logger stops here, before the fixture's members are destroyed and the log directory goes
    // with them.
    Logger::Shutdown();
    Logger::DebugLevel = 0;
  }
  std::filesystem::path File() const { return dir / "tqagent.db"; }
  // Opens, initialises and closes the storage, as an agent start does.
  void StartOnce(const DbStorage::BookmarkMigrator& migrator = nullptr, uint64_t* dropped = nullptr) {
    DbStorage storage(W(dir.path()));
    // The migrator has to be in place before Init, because the upgrade that calls it runs there.
    // Without one the setter is not called at all, which is the case of a start with no collectors
    // to ask.
    if (migrator) storage.SetBookmarkMigrator(migrator);
    storage.Init();
    if (dropped) *dropped = storage.TakeDroppedRows();
  }
  std::string Log() const { return tqtest::ReadLog(logs.path()); }

  tqtest::TempDir dir;
  tqtest::TempDir logs;
};

}  // namespace

TEST_F(DbSchema, NewFileHasVersionSevenSchema) {
  StartOnce();
  RawDb db(File());
  EXPECT_EQ(db.Int("SELECT version FROM versions"), 7);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM versions"), 1);
  // 2 is SQLite's number for the incremental mode.
  EXPECT_EQ(db.Int("PRAGMA auto_vacuum"), 2);
  const auto tables = db.Column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  EXPECT_EQ(tables, (std::vector<std::string>{"bookmarks", "config", "events", "properties", "versions"}));
  EXPECT_EQ(db.Text("SELECT sql FROM sqlite_master WHERE name='bookmarks_colid_sectid_srcid'"),
            "CREATE INDEX bookmarks_colid_sectid_srcid ON bookmarks (collectorid, sectionid, sourceid)");
}

TEST_F(DbSchema, UnusableFilesAreRecreatedEmpty) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"sixth table",
       [](auto& p) {
         BuildVersion(p, 7);
         RawDb(p).Exec("CREATE TABLE extra (x)");
       },
       "Invalid database, found unknown table 'extra'."},
      {"missing table",
       [](auto& p) {
         BuildVersion(p, 7);
         RawDb(p).Exec("DROP TABLE properties");
       },
       "Invalid database, table 'properties' missed."},
      {"newer version",
       [](auto& p) {
         BuildVersion(p, 7);
         RawDb(p).Exec("UPDATE versions SET version = 8");
       },
       "Invalid database version: 8. Current DB_VERSION is 7"},
      {"version zero",
       [](auto& p) {
         BuildVersion(p, 7);
         RawDb(p).Exec("UPDATE versions SET version = 0");
       },
       "Invalid database version: 0. Current DB_VERSION is 7"},
      {"empty versions table",
       [](auto& p) {
         BuildVersion(p, 7);
         RawDb(p).Exec("DELETE FROM versions");
       },
       "Invalid database version: no version stored."},
      {"no versions table", [](auto& p) { RawDb(p).Exec("CREATE TABLE events (id INTEGER PRIMARY KEY, data BLOB)"); },
       "Database error: "},
      {"not a database", [](auto& p) { tqtest::WriteFile(p, std::string(8192, 'Q')); }, "Database error: "},
      {"version 4 without recent_bookmarks",
       [](auto& p) {
         // Removing this table leaves five, but the expected log line is a database error and not
         // the one for a missed table.
         BuildVersion(p, 4);
         RawDb(p).Exec("DROP TABLE recent_bookmarks");
       },
       "Database error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left a complete version 7 file, and building over it would fail on tables
    // that already exist.
    std::filesystem::remove(File());
    c.make(File());
    try {
      // This row marks the old file: the count of 0 after the start shows that the file was
      // replaced and not merely repaired.
      RawDb(File()).Exec("INSERT INTO events VALUES (1, x'00')");
    } catch (const std::exception&) {
      // Not a database: nothing to put in.
    }
    ASSERT_NO_THROW(StartOnce());
    RawDb db(File());
    EXPECT_EQ(db.Int("SELECT version FROM versions"), 7);
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM events"), 0);
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 5);
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
  }
}

TEST_F(DbSchema, VersionThreeKeepsNewestConfigurationUnderEmptyHash) {
  BuildVersion(File(), 3);
  StartOnce();
  {
    RawDb db(File());
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM config"), 1);
    // A lone "|" means that hash and text are both empty strings. A NULL in either would make the
    // whole expression NULL.
    EXPECT_EQ(db.Text("SELECT confighash || '|' || configtext FROM config"), "|");
  }
  std::filesystem::remove(File());
  BuildVersion(File(), 3);
  // Of the versions 1 and 2 the higher one must survive, so the text expected below is 'new'.
  RawDb(File()).Exec("INSERT INTO config VALUES (1, 'old'); INSERT INTO config VALUES (2, 'new')");
  StartOnce();
  EXPECT_EQ(RawDb(File()).Text("SELECT confighash || '|' || configtext FROM config"), "|new");
}

TEST_F(DbSchema, VersionFourMovesMessageToTextAndBookmarksThroughTheCollectors) {
  BuildVersion(File(), 4);
  {
    RawDb db(File());
    db.InsertBlob("INSERT INTO events VALUES (?1, ?2)", 1,
                  Legacy(3, {{"Message", Value(std::string("hello"))}, {"n", Value(int64_t(5))}}));
    db.InsertBlob("INSERT INTO events VALUES (?1, ?2)", 2, Legacy(1, {{"Message", Value(int64_t(42))}}));
    db.InsertBlob("INSERT INTO events VALUES (?1, ?2)", 3, Legacy(1, {{"a", Value(std::string("b"))}}));
    db.Exec("INSERT INTO bookmarks VALUES ('filelog', '/var/log/a.log', 'v1')");
    db.Exec("INSERT INTO config VALUES ('h', '[server]')");
  }
  std::string seenConfig;
  std::list<Ver4Bookmark> seen;
  StartOnce([&](const std::string& config, const std::list<Ver4Bookmark>& old, std::list<Bookmark>& out) {
    seenConfig = config;
    seen = old;
    // The old bookmark has no section, so the migrator supplies "sec". Its strings are wide, while
    // the new bookmark takes UTF-8.
    for (const auto& b : old) out.emplace_back("filelog", "sec", ToUtf8(b.sourceid), ToUtf8(b.value));
  });
  EXPECT_EQ(seenConfig, "[server]");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.front().sourceid, L"/var/log/a.log");
  RawDb db(File());
  EXPECT_EQ(db.Text("SELECT collectorid||'|'||sectionid||'|'||sourceid||'|'||value FROM bookmarks"),
            "filelog|sec|/var/log/a.log|v1");
  // Current form: type, text, field count, then name, value, start 0 and length 0 per field.
  EXPECT_EQ(Hex(db.Blob("SELECT data FROM events WHERE id=1")),
            "23 03 24 05 68 65 6C 6C 6F 23 01 24 01 6E 22 05 03 03");
  // The number 42 has become the text "42": 23 01 is type 1, 24 02 34 32 the two-character string,
  // and the closing 03 a field count of zero, as Message is no longer a field.
  EXPECT_EQ(Hex(db.Blob("SELECT data FROM events WHERE id=2")), "23 01 24 02 34 32 03");
  // Without a Message the text is empty, written as the single byte 04. The attribute a stays as
  // the one field, with value "b" and a zero each for start and length.
  EXPECT_EQ(Hex(db.Blob("SELECT data FROM events WHERE id=3")), "23 01 04 23 01 24 01 61 24 01 62 03 03");
  EXPECT_EQ(db.Int("SELECT version FROM versions"), 7);
}

TEST_F(DbSchema, VersionFourWithoutDaemonOrWithFailingCollectorKeepsEventsOnly) {
  for (bool failing : {false, true}) {
    std::filesystem::remove(File());
    BuildVersion(File(), 4);
    {
      RawDb db(File());
      db.InsertBlob("INSERT INTO events VALUES (?1, ?2)", 7, Legacy(3, {{"Message", Value(std::string("x"))}}));
      db.Exec("INSERT INTO bookmarks VALUES ('filelog', 'a', 'v1')");
    }
    if (failing) {
      StartOnce([](const std::string&, const std::list<Ver4Bookmark>&, std::list<Bookmark>& out) {
        // The entry is added before the throw, so the count of 0 below also shows that a
        // half-filled result is not stored.
        out.emplace_back("filelog", "s", "a", "v");
        throw std::runtime_error("bad section");
      });
    } else {
      StartOnce();
    }
    RawDb db(File());
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM bookmarks"), 0);
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM events WHERE id=7"), 1);
  }
  // The log holds both passes, the one without a migrator and the one whose migrator throws, so
  // both messages are looked for after the loop.
  EXPECT_NE(Log().find("AgentDaemon not initialized. Bookmarks will not upgrade."), std::string::npos);
  EXPECT_NE(Log().find("Cannot upgrade bookmarks to database version 5. Error: bad section. Removing all existing "
                       "bookmarks"),
            std::string::npos);
}

TEST_F(DbSchema, VersionFiveLosesTheUniqueIndex) {
  BuildVersion(File(), 5);
  StartOnce();
  RawDb db(File());
  EXPECT_EQ(db.Int("SELECT \"unique\" FROM pragma_index_list('bookmarks') WHERE name='bookmarks_colid_sectid_srcid'"),
            0);
  // Two rows with the same collector, section and source can go in only when the index is no
  // longer unique.
  db.Exec("INSERT INTO bookmarks VALUES ('a','b','c','1'); INSERT INTO bookmarks VALUES ('a','b','c','2')");
}

TEST_F(DbSchema, BadLegacyRecordsAreDroppedNotFatal) {
  BuildVersion(File(), 6);
  {
    RawDb db(File());
    db.InsertBlob("INSERT INTO events VALUES (?1, ?2)", 1, Legacy(3, {{"text", Value(std::string("ok"))}}));
    // The record starts with the mark of a string where the type number belongs.
    db.InsertBlob("INSERT INTO events VALUES (?1, ?2)", 2, "\x24\x01");
    // This one is well formed, but its text attribute holds raw bytes instead of a string.
    db.InsertBlob("INSERT INTO events VALUES (?1, ?2)", 3, Legacy(3, {{"text", Value(Bytes{1, 2})}}));
    // A sound record after the two bad ones shows that the upgrade carries on past them.
    db.InsertBlob("INSERT INTO events VALUES (?1, ?2)", 4, Legacy(3, {{"text", Value(std::string("fine"))}}));
  }
  uint64_t dropped = 0;
  StartOnce(nullptr, &dropped);
  EXPECT_EQ(dropped, 2u);
  RawDb db(File());
  // The surviving events keep their identifiers; the gap at 2 and 3 is not closed up.
  EXPECT_EQ(db.Column("SELECT id FROM events ORDER BY id"), (std::vector<std::string>{"1", "4"}));
  EXPECT_EQ(Hex(db.Blob("SELECT data FROM events WHERE id=1")), "23 03 24 02 6F 6B 03");
  EXPECT_NE(Log().find("Cannot upgrade stored event id=2"), std::string::npos);
}

// No room for an upgrade makes the file unusable now, not bad: the start fails and every event stays for
// the start that finds room.
TEST_F(DbSchema, UpgradeWithoutRoomKeepsTheFile) {
  BuildVersion(File(), 6);
  RawDb(File()).InsertBlob("INSERT INTO events VALUES (?1, ?2)", 1, Legacy(3, {{"text", Value(std::string("ok"))}}));
  tqtest::FullDisk disk;
  // The disk fills up only now, since building the old file needs room itself.
  disk.Set(true);
  EXPECT_THROW(StartOnce(), DbAccessError);
  disk.Set(false);
  // Still 6: the failed start has neither recreated the file nor left a new version number behind.
  EXPECT_EQ(RawDb(File()).Int("SELECT version FROM versions"), 6);
  StartOnce();
  RawDb db(File());
  EXPECT_EQ(db.Int("SELECT version FROM versions"), 7);
  EXPECT_EQ(Hex(db.Blob("SELECT data FROM events WHERE id=1")), "23 03 24 02 6F 6B 03");
}

TEST(LegacyEventRecord, LaterDuplicateWinsAndWriterSortsByName) {
  const std::string bytes = Legacy(2, {{"b", Value(int64_t(1))}, {"a", Value(int64_t(2))}, {"b", Value(int64_t(3))}});
  LegacyEventRecord record;
  record.Read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(record.typeId, 2);
  ASSERT_EQ(record.attributes.size(), 2u);
  // The pair b=1 is overwritten by the later b=3, so three written pairs become two attributes.
  EXPECT_EQ(record.attributes["b"].ToInt64(), 3);
  std::string out;
  record.WriteLegacy(out);
  // Type 2 and a count of 2, then a=2 and b=3: the count is that of the distinct names, and a
  // comes first although b was read first.
  EXPECT_EQ(Hex(out), "23 02 23 02 24 01 61 22 02 24 01 62 22 03");
  const std::string wrong = "\x24\x00";
  EXPECT_THROW(record.Read(reinterpret_cast<const uint8_t*>(wrong.data()), wrong.size()), SerializerError);
}
