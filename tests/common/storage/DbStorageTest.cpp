#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/core/Config.h"
#include "common/core/Value.h"
#include "common/storage/DbStorage.h"
#include "common/utils/Logger.h"
#include "tests/common/storage/StorageTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace tqagent;
using tqtest::MakeBatch;
using tqtest::RawDb;
using tqtest::W;

namespace {

class Storage : public ::testing::Test {
 protected:
  std::unique_ptr<DbStorage> Open() {
    auto s = std::make_unique<DbStorage>(W(dir.path()), clock.Fn());
    s->Init();
    return s;
  }
  std::list<Event::Ptr> Read(DbStorage& s, int64_t after = 0, uint32_t budget = 1 << 30) {
    std::list<Event::Ptr> out;
    s.GetEvents(after, budget, out);
    return out;
  }
  static std::vector<int64_t> Ids(const std::list<Event::Ptr>& events) {
    std::vector<int64_t> ids;
    for (const auto& e : events) ids.push_back(e->GetId());
    return ids;
  }

  tqtest::TempDir dir;
  tqtest::FakeClock clock;
  const Bookmark mark{"filelog", "app", "/var/log/a.log", "pos1"};
};

}  // namespace

TEST_F(Storage, EventsGetIdentifiersAndComeBackInOrderAcrossRestarts) {
  {
    auto s = Open();
    auto batch = MakeBatch(3);
    EXPECT_EQ(s->AddEvents(batch, mark, mark), 3);
    EXPECT_EQ(Ids(batch), (std::vector<int64_t>{1, 2, 3}));
    std::list<Event::Ptr> none;
    EXPECT_EQ(s->AddEvents(none, mark, Bookmark("filelog", "app", "/var/log/a.log", "pos2")), 0);
    EXPECT_EQ(s->GetBookmark(mark), "pos2");
  }
  {
    auto s = Open();
    {
      DbStorage::ScopedLock lock(*s, DbStorage::ScopedLock::kRead);
      EXPECT_EQ(s->MinEventId(), 1);
      EXPECT_EQ(s->MaxEventId(), 3);
    }
    const auto events = Read(*s, 1);
    ASSERT_EQ(Ids(events), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(events.front()->GetText(), "line 1");
    EXPECT_EQ(events.front()->GetFields().at("host").value.ToString(), "web-01");
    // A budget of 0 still gives one event when there is one.
    EXPECT_EQ(Ids(Read(*s, 0, 0)), (std::vector<int64_t>{1}));
    EXPECT_TRUE(Read(*s, 3, 0).empty());
    s->RemoveEvents(3);
    DbStorage::ScopedLock lock(*s, DbStorage::ScopedLock::kRead);
    EXPECT_EQ(s->MinEventId(), 4);
  }
  auto s = Open();
  auto batch = MakeBatch(1);
  s->AddEvents(batch, mark, mark);
  EXPECT_EQ(batch.front()->GetId(), 1);  // an empty table starts again at 1
}

// Rows go in several to a statement: each event's record must stay with its own identifier,
// whatever the batch's size next to the statement's.
TEST_F(Storage, EveryBatchSizeStoresEachRecordUnderItsIdentifier) {
  auto s = Open();
  int64_t next = 1;
  for (const int size : {1, 15, 16, 17, 32, 37}) {
    SCOPED_TRACE(size);
    auto batch = MakeBatch(size, "b" + std::to_string(size) + " line ");
    EXPECT_EQ(s->AddEvents(batch, mark, mark), size);
    const auto stored = Read(*s, next - 1);
    ASSERT_EQ(stored.size(), static_cast<size_t>(size));
    int i = 0;
    for (const auto& event : stored) {
      EXPECT_EQ(event->GetId(), next + i);
      EXPECT_EQ(event->GetText(), "b" + std::to_string(size) + " line " + std::to_string(i));
      ++i;
    }
    next += size;
  }
}

TEST_F(Storage, FailedBatchLeavesNeitherEventsNorBookmark) {
  { Open(); }
  // Storing identifier 4 fails: the first event of the third batch.
  RawDb(dir / "tqagent.db")
      .Exec(
          "CREATE TRIGGER fail BEFORE INSERT ON events WHEN NEW.id = 4 BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  {
    auto s = Open();
    auto refused = MakeBatch(2);
    refused.back()->SetId(99);
    try {
      s->AddEvents(refused, mark, mark);
      FAIL();
    } catch (const DbError& e) {
      EXPECT_STREQ(e.what(), "Event already has Id.");
    }
    EXPECT_EQ(refused.front()->GetId(), 0);

    auto first = MakeBatch(2);
    s->AddEvents(first, mark, mark);
    clock.AdvanceMs(1000);
    s->SetProperty(L"k", L"v");  // commits the first batch
    auto pending = MakeBatch(1);
    s->AddEvents(pending, mark, Bookmark("filelog", "app", "/var/log/a.log", "pos2"));
    auto failing = MakeBatch(3);
    EXPECT_THROW(s->AddEvents(failing, mark, Bookmark("filelog", "app", "/var/log/a.log", "pos3")), DbError);
    EXPECT_EQ(failing.front()->GetId(), 0);
    EXPECT_EQ(s->GetBookmark(mark), "pos1");
    DbStorage::ScopedLock lock(*s, DbStorage::ScopedLock::kRead);
    EXPECT_EQ(s->MaxEventId(), 2);
  }
  RawDb db(dir / "tqagent.db");
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM events"), 2);
  EXPECT_EQ(db.Text("SELECT value FROM bookmarks"), "pos1");
}

TEST_F(Storage, ReachingTheMaximumMidBatchDoesNotCommitHalfABatch) {
  { Open(); }
  RawDb(dir / "tqagent.db")
      .Exec(
          "CREATE TRIGGER fail BEFORE INSERT ON events WHEN NEW.id = 30 BEGIN SELECT RAISE(ABORT, 'disk trouble'); "
          "END");
  {
    auto s = Open();
    const uint64_t used = s->GetStorageSize();
    {
      DbStorage::ScopedLock lock(*s);
      s->SetLimits(56623104 + used + 16777216 + 400, false);  // the maximum is reached after a few events
    }
    clock.AdvanceMs(1000);  // a commit is due
    auto batch = MakeBatch(32);
    EXPECT_THROW(s->AddEvents(batch, mark, mark), DbError);
    DbStorage::ScopedLock lock(*s);
    EXPECT_TRUE(s->IsFull());
  }
  RawDb db(dir / "tqagent.db");
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM bookmarks"), 0);
}

// Without room SQLite gives up the whole open transaction, at a commit or at a write that spills to the
// disk. Nothing of it or after it may then be written outside a transaction or be lost: every write goes
// in, whole and in order, with the first commit that finds room. The lack of room is logged once.
TEST_F(Storage, FullDiskKeepsEveryWriteUntilACommitFindsRoom) {
  tqtest::FullDisk disk;
  tqtest::LogCapture log;
  auto s = Open();
  const auto inTransaction = [&] {
    DbStorage::ScopedLock lock(*s, DbStorage::ScopedLock::kRead);
    return sqlite3_get_autocommit(s->Connection().Handle()) == 0;
  };
  const auto full = [&] {
    DbStorage::ScopedLock lock(*s, DbStorage::ScopedLock::kRead);
    return s->IsFull();
  };
  const auto add = [&](const std::string& prefix, int count, size_t payload = 0) {
    auto batch = MakeBatch(count, prefix, payload);
    EXPECT_EQ(s->AddEvents(batch, mark, Bookmark("filelog", "app", "/var/log/a.log", prefix)), count);
  };
  add("a ", 10);
  clock.AdvanceMs(1000);
  s->SetProperty(L"k", L"v");  // commits

  disk.Set(true);
  add("b ", 10, 5000);  // needs the file to grow
  s->RemoveEvents(4);
  clock.AdvanceMs(150);  // idle: the maintenance thread's commit finds no room
  // Waits on the log: any use of the storage would count as activity.
  ASSERT_TRUE(tqtest::WaitFor([&] { return !log.Matching("database or disk is full").empty(); }));
  EXPECT_TRUE(full());
  EXPECT_TRUE(inTransaction());
  // The size that the status report shows is the file's, not that of the pages the writes wait in.
  EXPECT_EQ(s->GetStorageSize(), std::filesystem::file_size(dir / "tqagent.db"));
  add("c ", 10);
  s->RemoveEvents(25);   // delivered: all of b and half of c, which waited for room
  add("d ", 80, 60000);  // more than the page cache holds: the rows themselves need the disk
  EXPECT_TRUE(inTransaction());
  s->SaveConfig("h2", "[logging]\n");
  clock.AdvanceMs(1000);
  add("e ", 10);  // its commit finds no room either
  EXPECT_TRUE(inTransaction());
  EXPECT_TRUE(full());
  const auto synchronous = [&] {
    DbStorage::ScopedLock lock(*s, DbStorage::ScopedLock::kRead);
    return s->Connection().ExecuteScalar("PRAGMA synchronous").ToInt64();
  };
  const int64_t synchronousBefore = synchronous();
  s->ApplyConfig(Config(std::string_view("[storage]\nsync_mode = off\n")));  // waits for room

  disk.Set(false);
  clock.AdvanceMs(1000);
  ASSERT_TRUE(tqtest::WaitFor([&] { return !full(); }));
  EXPECT_EQ(synchronousBefore, 2);
  EXPECT_EQ(synchronous(), 0);
  EXPECT_EQ(s->GetBookmark(mark), "e ");
  add("f ", 10);
  s.reset();
  EXPECT_EQ(log.Matching("database or disk is full").size(), 1u);

  s = Open();
  std::vector<std::string> expected;
  for (const auto& [prefix, count] :
       std::vector<std::pair<std::string, int>>{{"a ", 10}, {"b ", 10}, {"c ", 10}, {"d ", 80}, {"e ", 10}, {"f ", 10}})
    for (int i = 0; i < count; ++i) expected.push_back(prefix + std::to_string(i));
  expected.erase(expected.begin(), expected.begin() + 25);
  std::vector<std::string> stored;
  int64_t id = 25;
  for (const auto& event : Read(*s)) {
    EXPECT_EQ(event->GetId(), ++id);
    stored.push_back(event->GetText());
  }
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(s->GetBookmarks("filelog", "app").size(), 1u);
  EXPECT_EQ(s->GetBookmark(mark), "f ");
  std::string hash, text;
  EXPECT_TRUE(s->GetConfig(hash, text));
  EXPECT_EQ(hash, "h2");
  EXPECT_EQ(s->GetProperty(L"k"), L"v");
}

// Once a commit finds no room, what waits reaches the disk in pieces, each batch with its bookmark in a
// transaction of its own and in order: room for some of them commits those, and the rest waits whole.
// A start after a kill then finds exactly the first batches with their bookmark.
TEST_F(Storage, KeptBatchesCommitInPiecesAsFarAsTheRoomGoes) {
  tqtest::FullDisk disk;
  // Room in batches' worth of growth (-1: no limit), and the batches that it commits of five.
  for (const auto& [room, committed] : std::vector<std::pair<double, int>>{{0, 0}, {2.5, 2}, {-1, 5}}) {
    SCOPED_TRACE(room);
    disk.Set(false);
    std::filesystem::remove(dir / "tqagent.db");
    auto s = Open();
    const auto add = [&](int n) {
      auto batch = MakeBatch(32, "b" + std::to_string(n) + " ", 5000);  // 160 KB: no two share a piece
      s->AddEvents(batch, mark, Bookmark("filelog", "app", "/var/log/a.log", std::to_string(n)));
    };
    const uint64_t empty = s->GetStorageSize();
    add(0);
    clock.AdvanceMs(1000);
    s->SetProperty(L"k", L"v");  // commits batch 0
    const double growth = static_cast<double>(s->GetStorageSize() - empty);

    disk.SetRoom(room < 0 ? -1 : static_cast<int64_t>(room * growth));
    for (int n = 1; n <= 5; ++n) add(n);
    const auto full = [&] {
      DbStorage::ScopedLock lock(*s, DbStorage::ScopedLock::kRead);
      return s->IsFull();
    };
    clock.AdvanceMs(1000);  // the maintenance thread's commit is due
    // Users may come in between its pieces: it is over once everything or nothing more fits.
    ASSERT_TRUE(tqtest::WaitFor([&] { return full() || !s->IsCommitPending(); }));
    EXPECT_EQ(full(), committed < 5);
    s.reset();  // as a kill: what waits is gone
    disk.Set(false);
    s = Open();
    EXPECT_EQ(s->GetBookmark(mark), std::to_string(committed));
    const auto events = Read(*s);
    ASSERT_EQ(events.size(), 32u * static_cast<size_t>(committed + 1));
    EXPECT_EQ(events.back()->GetText(), "b" + std::to_string(committed) + " 31");
  }
}

// A user whose commit comes between two pieces of a replay ends it; the maintenance thread, held between
// them meanwhile, then stops. What was written after that commit stays in the open transaction: readable
// and not rolled back, with the setting that the user's commit applied.
TEST_F(Storage, CommitBetweenThePiecesOfAReplayEndsItAndTheMaintenanceStops) {
  tqtest::FullDisk disk;
  tqtest::LogCapture log;
  tqtest::PieceHold hold;
  auto s = std::make_unique<DbStorage>(W(dir.path()), clock.Fn());
  s->SetBetweenPiecesHook(hold.Hook());
  s->Init();
  std::atomic<int> told{0};
  s->SetFullClearedCallback([&] { ++told; });
  const auto add = [&](const std::string& prefix, size_t payload) {
    auto batch = MakeBatch(32, prefix, payload);
    s->AddEvents(batch, mark, Bookmark("filelog", "app", "/var/log/a.log", prefix));
  };
  add("a ", 0);
  s->RemoveEvents(32);  // the first removal of a start commits at once
  disk.Set(true);
  for (int n = 1; n <= 4; ++n) add("b" + std::to_string(n) + " ", 5000);  // 160 KB: a piece each
  clock.AdvanceMs(1000);
  s->SetProperty(L"k", L"v");  // its commit finds no room
  disk.Set(false);
  clock.AdvanceMs(1000);  // the maintenance thread's try is due
  ASSERT_TRUE(hold.WaitHeld());
  s->ApplyConfig(Config(std::string_view("[storage]\nsync_mode = full\n")));  // commits the rest
  add("after ", 0);
  s->RemoveEvents(64);
  hold.Release();
  ASSERT_TRUE(tqtest::WaitFor([&] { return told > 0 || !log.Matching("Unexpected exception").empty(); }));
  EXPECT_TRUE(log.Matching("Unexpected exception in DbStorage maintenance thread").empty());
  const auto events = Read(*s);
  ASSERT_EQ(events.size(), 4u * 32u);
  EXPECT_EQ(events.front()->GetId(), 65);
  EXPECT_EQ(events.back()->GetText(), "after 31");
  EXPECT_EQ(s->GetBookmark(mark), "after ");
  DbStorage::ScopedLock lock(*s, DbStorage::ScopedLock::kRead);
  EXPECT_EQ(s->Connection().ExecuteScalar("PRAGMA synchronous").ToInt64(), 2);
}

// Writes without events (bookmarks of many sources) that find no room are split into pieces as batches
// are, as far as the room goes; the rest waits whole and goes in once there is room.
TEST_F(Storage, KeptWritesWithoutEventsAreSplitWhenTheyFindNoRoom) {
  tqtest::FullDisk disk;
  auto s = Open();
  const auto full = [&] {
    DbStorage::ScopedLock lock(*s, DbStorage::ScopedLock::kRead);
    return s->IsFull();
  };
  disk.Set(true);
  for (int n = 0; n < 200; ++n) {
    const std::string source = "/var/log/" + std::to_string(n) + ".log";
    DbStorage::ScopedLock lock(*s);
    s->StoreBookmark(BookmarkKey{"filelog", "app", source}, Bookmark("filelog", "app", source, std::to_string(n)));
  }
  clock.AdvanceMs(1000);
  s->SetProperty(L"k", L"v");  // its commit finds no room
  EXPECT_TRUE(full());
  disk.Set(false);
  clock.AdvanceMs(1000);
  ASSERT_TRUE(tqtest::WaitFor([&] { return !full(); }));
  s.reset();
  s = Open();
  EXPECT_EQ(s->GetBookmarks("filelog", "app").size(), 200u);
  EXPECT_EQ(s->GetProperty(L"k"), L"v");
}

// While the disk has no room the commit is tried again once a second, however idle the storage is.
TEST_F(Storage, FullDiskRetriesTheCommitOnceASecond) {
  tqtest::FullDisk disk;
  auto s = Open();
  disk.Set(true);
  auto batch = MakeBatch(10, "a ", 5000);
  s->AddEvents(batch, mark, mark);
  clock.AdvanceMs(1000);
  s->SetProperty(L"k", L"v");  // its commit finds no room
  const uint64_t refused = disk.Refusals();
  ASSERT_GT(refused, 0u);
  const auto idle = [&](int64_t ms) {
    clock.AdvanceMs(ms);
    const uint64_t passes = s->MaintenancePasses();
    ASSERT_TRUE(tqtest::WaitFor([&] { return s->MaintenancePasses() >= passes + 2; }));
  };
  for (int i = 0; i < 9; ++i) idle(100);
  EXPECT_EQ(disk.Refusals(), refused);
  idle(100);
  EXPECT_GT(disk.Refusals(), refused);
}

TEST_F(Storage, BookmarksMoveUpdateOneRowAndGetCleanedUp) {
  auto s = Open();
  const BookmarkKey old{"filelog", "app", "/var/log/a.log.1"};
  {
    DbStorage::ScopedLock lock(*s);
    s->StoreBookmark(old, Bookmark("filelog", "app", "/var/log/a.log.1", "v0"));  // no row: inserted
    s->StoreBookmark(old, Bookmark("filelog", "app", "/var/log/a.log", "v1"));    // moved to a new key
    s->StoreBookmark(BookmarkKey{"filelog", "app", "/x"}, Bookmark("filelog", "app", "/x", "a"));
    s->StoreBookmark(BookmarkKey{"winlog", "sys", "/x"}, Bookmark("winlog", "sys", "/x", "b"));
  }
  EXPECT_EQ(s->GetBookmark(old), "");
  EXPECT_EQ(s->GetBookmark(BookmarkKey{"filelog", "app", "/var/log/a.log"}), "v1");
  EXPECT_EQ(s->GetBookmarks("filelog", "app").size(), 2u);
  const auto bySource = s->GetBookmarksBySource("winlog", "/x");
  ASSERT_EQ(bySource.size(), 1u);
  EXPECT_EQ(bySource.front(), Bookmark("winlog", "sys", "/x", "b"));

  s->CleanupBookmarks([](const Bookmark& b) { return b.collectorid == "filelog" && b.sourceid == "/x"; });
  EXPECT_EQ(s->GetBookmarks("filelog", "app").size(), 1u);
  s->RemoveBookmarks({Bookmark("winlog", "sys", "/x", "")});
  EXPECT_TRUE(s->GetBookmarksBySource("winlog", "/x").empty());
  s->RemoveBookmark(BookmarkKey{"filelog", "app", "/var/log/a.log"});
  EXPECT_TRUE(s->GetBookmarks("filelog", "app").empty());

  std::wostringstream text;
  text << BookmarkKey{"filelog", "app", "/x"};
  EXPECT_EQ(text.str(), L"key:\"filelog|app|/x\"");
}

TEST_F(Storage, DuplicateBookmarkRowsChangeOneAtATime) {
  { Open(); }
  RawDb(dir / "tqagent.db")
      .Exec("INSERT INTO bookmarks VALUES ('f','s','x','1'); INSERT INTO bookmarks VALUES ('f','s','x','2')");
  {
    auto s = Open();
    DbStorage::ScopedLock lock(*s);
    s->StoreBookmark(BookmarkKey{"f", "s", "x"}, Bookmark("f", "s", "x", "3"));
  }
  {
    auto s = Open();
    s->RemoveBookmark(BookmarkKey{"f", "s", "x"});
  }
  RawDb db(dir / "tqagent.db");
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM bookmarks"), 1);
}

TEST_F(Storage, ConfigurationAndProperties) {
  auto s = Open();
  std::string hash = "keep", text = "keep";
  EXPECT_FALSE(s->GetConfig(hash, text));
  EXPECT_EQ(hash, "keep");
  s->SaveConfig("h1", "[a]");
  s->SaveConfig("h2", "[b]");
  EXPECT_TRUE(s->GetConfig(hash, text));
  EXPECT_EQ(hash + text, "h2[b]");

  EXPECT_EQ(s->GetProperty(L"uid"), L"");
  s->SetProperty(L"uid", L"\u00fcid-1");
  EXPECT_EQ(s->GetProperty(L"uid"), L"\u00fcid-1");
  s->SetProperty(L"uid", L"");
  EXPECT_EQ(s->GetProperty(L"uid"), L"");
  s.reset();
  EXPECT_EQ(RawDb(dir / "tqagent.db").Int("SELECT COUNT(*) FROM config"), 1);
}

TEST_F(Storage, UndecodableRowIsDroppedAndCounted) {
  { Open(); }
  {
    RawDb db(dir / "tqagent.db");
    std::string good;
    tqtest::MakeEvent("ok")->Serialize(good);
    db.InsertBlob("INSERT INTO events VALUES (?1, ?2)", 1, "\x23\x09garbage");
    db.InsertBlob("INSERT INTO events VALUES (?1, ?2)", 2, good);
  }
  {
    auto s = Open();
    int64_t lastSeen = 0;
    std::list<Event::Ptr> out;
    s->GetEvents(0, 1 << 20, out, &lastSeen);
    EXPECT_EQ(Ids(out), (std::vector<int64_t>{2}));
    EXPECT_EQ(lastSeen, 2);
    EXPECT_EQ(s->TakeDroppedRows(), 1u);
    EXPECT_EQ(s->TakeDroppedRows(), 0u);
  }
  EXPECT_EQ(RawDb(dir / "tqagent.db").Int("SELECT COUNT(*) FROM events"), 1);
}

TEST_F(Storage, WritesCommitAtMostOncePerSecond) {
  auto s = Open();
  auto a = MakeBatch(1);
  clock.AdvanceMs(500);
  s->AddEvents(a, mark, mark);
  EXPECT_TRUE(s->IsCommitPending());
  clock.AdvanceMs(499);
  s->SetProperty(L"k", L"v");
  EXPECT_TRUE(s->IsCommitPending());
  EXPECT_FALSE(s->IsCommitOverdue());
  clock.AdvanceMs(1);
  EXPECT_TRUE(s->IsCommitOverdue());
  s->SetProperty(L"k", L"w");
  EXPECT_FALSE(s->IsCommitPending());
}

TEST_F(Storage, MaintenanceCommitsWhenIdleAndVacuumsFreePages) {
  auto s = Open();
  auto batch = MakeBatch(400, "line ", 2000);
  s->AddEvents(batch, mark, mark);
  clock.AdvanceMs(1000);
  s->RemoveEvents(400);  // commits: the pages go to the free list
  uint64_t freeBefore = 0;
  {
    DbStorage::ScopedLock lock(*s);
    freeBefore = s->Connection().GetFreeSpaceSize();
  }
  EXPECT_GT(freeBefore, 262144u);
  s->SetProperty(L"k", L"v");
  EXPECT_TRUE(s->IsCommitPending());
  clock.AdvanceMs(150);  // idle: the pending change is committed soon
  EXPECT_TRUE(tqtest::WaitFor([&] { return !s->IsCommitPending(); }, std::chrono::seconds(30)));
  clock.AdvanceMs(5000);  // long idle: the free pages are given back
  // Any use of the storage would count as activity again; its size does not, and shrinks with the vacuum.
  EXPECT_TRUE(tqtest::WaitFor([&] { return s->GetStorageSize() < 200000u; }, std::chrono::seconds(30)));
  {
    DbStorage::ScopedLock lock(*s);
    EXPECT_EQ(s->Connection().GetFreeSpaceSize(), 0u);
  }
  EXPECT_LT(s->GetStorageSize(), 200000u);
}

TEST_F(Storage, BatchAndBookmarkSurviveKillTogether) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(dir / "tqagent.db");
    std::filesystem::remove(dir / "ready");
    const pid_t child = tqtest::SpawnChild("writer", dir.path());
    EXPECT_TRUE(tqtest::WaitFor([&] { return std::filesystem::exists(dir / "ready"); }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * round));
    kill(child, SIGKILL);
    ASSERT_EQ(tqtest::WaitChild(child), -SIGKILL);
    auto s = Open();
    const std::string value = s->GetBookmark(BookmarkKey{"filelog", "app", "/var/log/app.log"});
    ASSERT_FALSE(value.empty()) << "nothing committed";
    const auto events = Read(*s);
    EXPECT_EQ(static_cast<int64_t>(events.size()), 32 * std::stoll(value));
    EXPECT_EQ(events.back()->GetText(), "batch " + value + " line 31");
  }
}

TEST_F(Storage, KillLosesOnlyWhatWasNotYetDueForCommit) {
  const pid_t child = tqtest::SpawnChild("cadence", dir.path());
  ASSERT_TRUE(tqtest::WaitFor([&] { return std::filesystem::exists(dir / "ready"); }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the maintenance thread has had its turns
  kill(child, SIGKILL);
  tqtest::WaitChild(child);
  auto s = Open();
  EXPECT_EQ(s->GetBookmark(BookmarkKey{"filelog", "app", "/var/log/app.log"}), "2");
  EXPECT_EQ(Read(*s).size(), 64u);
}
