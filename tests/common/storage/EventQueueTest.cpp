#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "common/core/EventStats.h"
#include "common/storage/DbStorage.h"
#include "common/storage/EventQueue.h"
#include "common/utils/CollectionGate.h"
#include "common/utils/Logger.h"
#include "tests/common/storage/StorageTestUtil.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace tqagent;
using tqtest::MakeBatch;
using tqtest::W;

namespace {

constexpr uint64_t kReserve = 56623104;

class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    tqtest::StartLog(logs.path());
    Logger::DebugLevel = 1;
    OpenStorage();
  }
  void TearDown() override {
    queue.reset();
    storage.reset();
    Logger::Shutdown();
    Logger::DebugLevel = 0;
  }
  // A start on the folder's file, as the agent's next start would find it.
  void OpenStorage() {
    storage.reset();
    storage = std::make_shared<DbStorage>(W(dir.path()), realClock ? DbStorage::Clock() : clock.Fn(), diskRoom);
    if (betweenPieces) storage->SetBetweenPiecesHook(betweenPieces);
    storage->Init();
  }
  EventQueue& MakeQueue() {
    queue = std::make_unique<EventQueue>(storage, stats, &gate);
    return *queue;
  }
  void Add(std::list<Event::Ptr> events) { queue->AddEvents(events, mark, mark); }
  std::vector<int64_t> Drain() {
    std::vector<int64_t> ids;
    while (auto e = queue->GetEvent()) ids.push_back(e->GetId());
    return ids;
  }
  void SetLimitsAbove(uint64_t extra) {
    const uint64_t used = storage->GetStorageSize();
    DbStorage::ScopedLock lock(*storage);
    storage->SetLimits(kReserve + used + extra, true);
  }
  // A receiver takes what the queue gives and the queue removes it; false when there was nothing.
  bool Deliver(std::vector<std::string>& arrived) {
    int64_t last = 0;
    while (auto e = queue->GetEvent()) {
      arrived.push_back(e->GetText());
      last = e->GetId();
    }
    if (last != 0) queue->RemoveOldEvents(last);
    return last != 0;
  }
  // The lines "line 0" to the last one read arrived once and in order, the gate is down, and the next start
  // finds nothing left to send and the bookmark of the last line.
  void ExpectEveryLineOnceAndNothingLeft(const std::vector<std::string>& arrived, int lines) {
    EXPECT_FALSE(gate.IsThrottled());
    std::vector<std::string> expected;
    for (int i = 0; i < lines; ++i) expected.push_back("line " + std::to_string(i));
    EXPECT_EQ(arrived, expected);

    queue.reset();
    OpenStorage();
    MakeQueue();
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(queue->GetBookmark(mark), std::to_string(lines));
  }
  size_t Count(const std::string& text) { return tqtest::CountOf(tqtest::ReadLog(logs.path()), text); }
  int64_t MinEventId() {
    DbStorage::ScopedLock lock(*storage, DbStorage::ScopedLock::kRead);
    return storage->MinEventId();
  }
  int64_t MaxEventId() {
    DbStorage::ScopedLock lock(*storage, DbStorage::ScopedLock::kRead);
    return storage->MaxEventId();
  }

  tqtest::TempDir dir;
  tqtest::TempDir logs;
  tqtest::FakeClock clock;
  bool realClock = false;
  DbStorage::DiskRoom diskRoom;
  std::function<void()> betweenPieces;
  std::shared_ptr<DbStorage> storage;
  std::shared_ptr<EventStats> stats = std::make_shared<EventStats>(60000, 5000);
  CollectionGate gate;
  std::unique_ptr<EventQueue> queue;
  const Bookmark mark{"filelog", "app", "/var/log/a.log", "1"};
};

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

}  // namespace

TEST_F(Queue, EmptyDatabaseGivesNothing) {
  MakeQueue();
  EXPECT_FALSE(queue->MoreInStorage());
  EXPECT_EQ(queue->GetEvent(), nullptr);
  EXPECT_FALSE(queue->HasEvents());
  std::list<Event::Ptr> none;
  queue->AddEvents(none, mark, Bookmark("filelog", "app", "/var/log/a.log", "77"));
  EXPECT_EQ(queue->GetBookmark(mark), "77");
  EXPECT_EQ(queue->GetBookmarks("filelog", "app").size(), 1u);
}

TEST_F(Queue, LoadsStoredEventsAndReadsRewindsAndStepsBack) {
  {
    auto batch = MakeBatch(7);
    storage->AddEvents(batch, mark, mark);
    storage->RemoveEvents(4);
  }
  OpenStorage();
  MakeQueue();
  auto first = queue->GetEvent();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetId(), 5);
  queue->UngetLastEvent();
  queue->UngetLastEvent();  // at the first event already: only logged
  EXPECT_EQ(Count("EventQueue::UngetLastEvent() - there isn't any event in queue"), 1u);
  EXPECT_EQ(Drain(), Range(5, 7));
  EXPECT_FALSE(queue->HasEvents());
  queue->Rewind();
  EXPECT_TRUE(queue->HasEvents());
  EXPECT_EQ(queue->GetEvent()->GetId(), 5);
  queue->RemoveOldEvents(6);
  queue->Rewind();
  EXPECT_EQ(Drain(), Range(7, 7));
}

TEST_F(Queue, CallbackWakesOnceWhenEverythingWasReadAndMayReadTheQueue) {
  MakeQueue();
  int calls = 0;
  std::vector<int64_t> readInCallback;
  queue->SetNewEventsCallback([&] {
    ++calls;
    // Reading from the callback must not deadlock: no queue lock is held here.
    readInCallback.push_back(queue->GetEvent()->GetId());
    queue->UngetLastEvent();
  });
  Add(MakeBatch(2));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(readInCallback, (std::vector<int64_t>{1}));
  Add(MakeBatch(2));  // unread events remain: no call
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Drain(), Range(1, 4));
  Add(MakeBatch(1));
  EXPECT_EQ(calls, 2);
  queue->ResetNewEventsCallback();
  EXPECT_EQ(Drain(), Range(5, 5));
  Add(MakeBatch(1));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(stats->GetCollected(), 6u);
}

TEST_F(Queue, MemoryCapKeepsTheRestInStorageUntilRemovalsMakeRoom) {
  MakeQueue();
  int calls = 0;
  queue->SetNewEventsCallback([&] { ++calls; });
  auto batch = MakeBatch(160, "big ", 60000);
  const int32_t each = batch.front()->GetSizeEstimate();
  Add(std::move(batch));
  EXPECT_EQ(calls, 1);
  const int32_t inMemory = (EventQueue::kMemoryCap + each - 1) / each;  // up to the one that crosses the cap
  EXPECT_EQ(queue->MemoryUsed(), inMemory * each);
  EXPECT_TRUE(queue->MoreInStorage());
  EXPECT_EQ(Drain(), Range(1, inMemory));  // no load while less than 2 MiB of the cap is free

  Add(MakeBatch(3, "late "));  // more in storage: stays there, in order behind the rest
  EXPECT_EQ(queue->GetEvent(), nullptr);

  queue->RemoveOldEvents(40);  // frees room: the next events are loaded and the reader is woken
  EXPECT_EQ(calls, 2);
  std::vector<int64_t> read = Drain();
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read.front(), inMemory + 1);
  int64_t last = read.back();
  while (last < 163) {
    queue->RemoveOldEvents(last);
    const auto more = Drain();
    ASSERT_FALSE(more.empty());
    EXPECT_EQ(more.front(), last + 1);
    read.insert(read.end(), more.begin(), more.end());
    last = more.back();
  }
  EXPECT_EQ(read, Range(inMemory + 1, 163));
  queue->RemoveOldEvents(163);
  EXPECT_FALSE(queue->MoreInStorage());
  EXPECT_EQ(queue->MemoryUsed(), 0);
  EXPECT_EQ(MinEventId(), 164);
}

TEST_F(Queue, DeliveredEventsGoBackToTheNextBatchOrAreFreedOnceTheyPassTheCap) {
  MakeQueue();
  auto batch = MakeBatch(3);
  std::weak_ptr<Event> first = batch.front();
  Add(std::move(batch));
  Drain();
  queue->RemoveOldEvents(3);
  EXPECT_FALSE(first.expired());  // kept for the collector's thread
  auto next = MakeBatch(1);
  queue->AddEvents(next, mark, mark);
  ASSERT_EQ(next.size(), 3u);  // handed back to be made over or freed there
  EXPECT_EQ(next.front(), first.lock());
  next.clear();
  EXPECT_TRUE(first.expired());

  // With no collector adding, the remover frees them itself once they pass the cap.
  auto big = MakeBatch(80, "big ", 60000);
  const int32_t each = big.front()->GetSizeEstimate();
  std::weak_ptr<Event> oldest = big.front();
  Add(std::move(big));
  Drain();
  const int64_t underCap = 4 + EventQueue::kDeliveredCap / each;
  queue->RemoveOldEvents(underCap);
  EXPECT_FALSE(oldest.expired());
  queue->RemoveOldEvents(underCap + 1);
  EXPECT_TRUE(oldest.expired());
}

TEST_F(Queue, BatchesWaitWhileTheQueueIsBusyThenGoInTogetherInOrder) {
  MakeQueue();
  std::vector<EventQueue::Batch> batches(3);
  for (size_t i = 0; i < batches.size(); ++i) {
    batches[i].events = MakeBatch(2, "b" + std::to_string(i) + " ");
    batches[i].oldKey = mark;
    batches[i].bookmark = Bookmark(mark.collectorid, mark.sectionid, mark.sourceid, std::to_string(10 + i));
  }
  std::thread other;
  {
    // Another collector's batch holds the queue while it waits for storage.
    DbStorage::ScopedLock busy(*storage);
    other = std::thread([this] { Add(MakeBatch(1, "other ")); });
    const bool waiting = tqtest::WaitFor([this] { return storage->HasWaitingUsers(); });
    EXPECT_TRUE(waiting);
    if (waiting) {
      EXPECT_FALSE(queue->AddBatches(batches.data(), batches.size(), false));
      EXPECT_EQ(batches[0].events.size(), 2u);
    }
  }
  other.join();
  ASSERT_TRUE(queue->AddBatches(batches.data(), batches.size(), false));
  for (const auto& batch : batches) EXPECT_TRUE(batch.events.empty());  // all in memory

  std::vector<std::string> texts;
  while (auto e = queue->GetEvent()) texts.push_back(e->GetText());
  EXPECT_EQ(texts, (std::vector<std::string>{"other 0", "b0 0", "b0 1", "b1 0", "b1 1", "b2 0", "b2 1"}));
  EXPECT_EQ(queue->GetBookmark(mark), "12");
  EXPECT_EQ(queue->GetBookmarks("filelog", "app").size(), 1u);
}

TEST_F(Queue, PartlyKeptBatchIsNotOvertakenByLaterBatches) {
  MakeQueue();
  SetLimitsAbove(4000);  // a batch crosses the hard maximum part-way
  Add(MakeBatch(32, "a line of roughly one hundred and twenty bytes as the benchmark uses ....... "));
  const int64_t kept = MaxEventId();
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, 32);
  EXPECT_EQ(stats->GetCollected(), static_cast<uint64_t>(kept));
  boost::posix_time::ptime start;
  uint64_t sent = 0, dropped = 0;
  double rate = 0;
  stats->GetSnapshot(start, sent, dropped, rate);
  EXPECT_EQ(dropped, static_cast<uint64_t>(32 - kept));

  SetLimitsAbove(200000000);
  Add(MakeBatch(5));
  EXPECT_EQ(Drain(), Range(1, kept + 5));
  queue->RemoveOldEvents(kept + 5);
  EXPECT_EQ(MaxEventId(), kept + 5);
}

// A transport that has read everything in memory waits for the callback and then asks HasEvents: events
// that went to storage only must reach it, whatever left memory behind storage.
TEST_F(Queue, StoredEventsReachAReaderThatHasReadEverything) {
  enum Backlog { LastEventOfABatchCrossesTheCap, StorageKeptPartOfABatch };
  for (const Backlog backlog : {LastEventOfABatchCrossesTheCap, StorageKeptPartOfABatch}) {
    SCOPED_TRACE(backlog);
    tqtest::TempDir caseDir;
    queue.reset();
    storage = std::make_shared<DbStorage>(W(caseDir.path()), clock.Fn());
    storage->Init();
    MakeQueue();
    int calls = 0;
    queue->SetNewEventsCallback([&] { ++calls; });
    int64_t stored = 0;
    if (backlog == LastEventOfABatchCrossesTheCap) {
      const int32_t each = tqtest::MakeEvent("big 0", 60000)->GetSizeEstimate();
      const int n = (EventQueue::kMemoryCap + each - 1) / each;
      Add(MakeBatch(n, "big ", 60000));
      ASSERT_EQ(queue->MemoryUsed(), n * each);  // the whole batch, its last event crossing the cap
      EXPECT_EQ(Drain(), Range(1, n));
      queue->RemoveOldEvents(n);
      stored = n;
    } else {
      SetLimitsAbove(4000);
      Add(MakeBatch(32, "a line of roughly one hundred and twenty bytes as the benchmark uses ....... "));
      {
        DbStorage::ScopedLock lock(*storage);
        stored = storage->MaxEventId();
      }
      ASSERT_GT(stored, 0);
      ASSERT_LT(stored, 32);
      EXPECT_TRUE(queue->HasEvents());
      EXPECT_EQ(Drain(), Range(1, stored));
      SetLimitsAbove(200000000);
    }
    EXPECT_FALSE(queue->HasEvents());
    calls = 0;
    Add(MakeBatch(3, "late "));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(queue->HasEvents());
    EXPECT_EQ(Drain(), Range(stored + 1, stored + 3));
    queue->RemoveOldEvents(stored + 3);
    Add(MakeBatch(2, "later "));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(Drain(), Range(stored + 4, stored + 5));
  }
}

TEST_F(Queue, GateFollowsStorageFullness) {
  SetLimitsAbove(16 * 1048576 - 1);  // above the maximum, below the hard maximum
  MakeQueue();
  EXPECT_TRUE(gate.IsThrottled());  // the constructor brings the gate in line
  gate.Release();
  Add(MakeBatch(2));
  EXPECT_TRUE(gate.IsThrottled());
  EXPECT_EQ(Count("Event storage is full. Stopping collection of new events (is server unavailable or slow?)"), 2u);
  SetLimitsAbove(40 * 1048576);
  queue->RemoveOldEvents(1);
  EXPECT_FALSE(gate.IsThrottled());
  EXPECT_EQ(Count("Event storage is ready to accept data. Restarting collection of events."), 1u);
}

TEST_F(Queue, CommitThatEmptiesTheEstimateLowersTheGate) {
  // Uncommitted bytes count toward the fill state: the gate can go up after the last event was taken, so
  // no removal is left to lower it. The commit that follows must.
  MakeQueue();
  Add(MakeBatch(1));
  queue->RemoveOldEvents(Drain().back());  // the first removal of a start commits at once
  SetLimitsAbove(16 * 1048576 + 70000);
  for (int i = 0; i < 30; ++i) Add(MakeBatch(2, "p ", 5000));  // 300 kB: far more estimated than freed
  ASSERT_TRUE(gate.IsThrottled());
  const std::vector<int64_t> all = Drain();
  queue->RemoveOldEvents(all.back());
  EXPECT_TRUE(gate.IsThrottled());  // still counted until committed

  clock.AdvanceMs(2000);  // the maintenance thread commits
  EXPECT_TRUE(tqtest::WaitFor([&] { return !gate.IsThrottled(); }));
  EXPECT_EQ(Count("Event storage is ready to accept data. Restarting collection of events."), 1u);
}

// A full disk is not fatal. The gate goes up, the queue keeps and hands out what it was given; once a commit
// finds room the gate comes down, and events that waited behind stored ones reach a reader that had read
// everything. Each event arrives once and in order, and a restart sends none again.
TEST_F(Queue, FullDiskRaisesTheGateAndDeliversEverythingOnceThereIsRoom) {
  tqtest::FullDisk disk;
  OpenStorage();
  MakeQueue();
  std::atomic<int> calls{0};
  queue->SetNewEventsCallback([&] { ++calls; });
  std::vector<int64_t> delivered;
  const auto deliver = [&] {
    for (const int64_t id : Drain()) delivered.push_back(id);
    if (!delivered.empty()) queue->RemoveOldEvents(delivered.back());
  };
  // Memory holds a backlog up to its cap; what follows waits in storage.
  const int32_t each = tqtest::MakeEvent("big 0", 60000)->GetSizeEstimate();
  const int backlog = EventQueue::kMemoryCap / each + 1;
  Add(MakeBatch(backlog, "big ", 60000));
  clock.AdvanceMs(1000);
  Add(MakeBatch(2, "a "));
  ASSERT_TRUE(queue->MoreInStorage());

  disk.Set(true);
  Add(MakeBatch(80, "b ", 60000));  // more than the page cache holds
  EXPECT_TRUE(gate.IsThrottled());
  deliver();
  deliver();
  EXPECT_TRUE(gate.IsThrottled());
  clock.AdvanceMs(1000);
  deliver();  // a commit due, and still no room
  EXPECT_TRUE(gate.IsThrottled());

  calls = 0;
  disk.Set(false);
  clock.AdvanceMs(1000);  // the maintenance thread's commit finds room
  ASSERT_TRUE(tqtest::WaitFor([&] { return !gate.IsThrottled() && calls > 0; }));
  deliver();
  Add(MakeBatch(2, "c "));
  deliver();
  const int64_t total = backlog + 2 + 80 + 2;
  EXPECT_EQ(delivered, Range(1, total));
  EXPECT_EQ(Count("Event storage is ready to accept data. Restarting collection of events."), 1u);

  queue.reset();
  OpenStorage();
  MakeQueue();
  EXPECT_TRUE(Drain().empty());
}

// A full disk, everything stored delivered, then room for half the database's size: what waited reaches
// the disk in pieces that fit, the gate drops and collection goes on, also after a restart while the disk
// was full. Every line arrives once.
TEST_F(Queue, FullDiskRecoversWithRoomForHalfTheDatabase) {
  tqtest::FullDisk disk;
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart while full" : "one run");
    queue.reset();
    storage.reset();
    disk.Set(false);
    std::filesystem::remove(dir / "tqagent.db");
    OpenStorage();
    MakeQueue();
    int lines = 0;  // what the collector has read: the bookmark
    std::vector<std::string> arrived;
    const auto collect = [&] {
      std::list<Event::Ptr> batch;
      for (int i = 0; i < 32; ++i) batch.push_back(tqtest::MakeEvent("line " + std::to_string(lines++), 200));
      queue->AddEvents(batch, mark, Bookmark("filelog", "app", "/var/log/a.log", std::to_string(lines)));
    };
    const auto deliver = [&] { Deliver(arrived); };
    const auto collectUntilFull = [&] {
      for (int tries = 0; !gate.IsThrottled() && tries < 10; ++tries) {
        collect();
        clock.AdvanceMs(1000);
        collect();  // its commit finds no room
      }
      ASSERT_TRUE(gate.IsThrottled());
    };
    // The receiver is down until the disk is full.
    for (int b = 1; b <= 200; ++b) {
      collect();
      if (b % 10 == 0) clock.AdvanceMs(1000);
    }
    const uint64_t size = storage->GetStorageSize();
    disk.Set(true);
    collectUntilFull();
    if (restart) {
      // As after a kill: what waited is gone, and the collector reads again from its bookmark.
      queue.reset();
      OpenStorage();
      MakeQueue();
      lines = std::stoi(queue->GetBookmark(mark));
      collectUntilFull();
    }
    deliver();
    clock.AdvanceMs(1000);
    deliver();

    disk.SetRoom(static_cast<int64_t>(size / 2));
    clock.AdvanceMs(1000);  // the next try of the commit is due
    ASSERT_TRUE(tqtest::WaitFor([&] { return !gate.IsThrottled(); }));
    for (int b = 1; b <= 100; ++b) {
      collect();
      if (b % 10 == 0) {
        deliver();
        clock.AdvanceMs(1000);
      }
    }
    deliver();
    ExpectEveryLineOnceAndNothingLeft(arrived, lines);
  }
}

// Collection leaves the disk's last room to the storage, and the removal of delivered events goes to the
// disk in pieces as small as the room asks. The disk full (the events filled it, others took the rest)
// and the receiver down: given back, either only a rolled-back journal's room once everything is
// delivered, or more room before the receiver is back, with a backlog waiting in the file that
// collection reads as fast as it may, leaving the disk's last room to the storage. The removal commits,
// collection resumes and goes on as the removals make room, and every line arrives once.
TEST_F(Queue, FullDiskRecoversWithAJournalsRoomAndCollectionLeavesTheRemovalItsRoom) {
  tqtest::FullDisk disk;
  diskRoom = &tqtest::FullDisk::Room;
  for (const bool roomBeforeDelivery : {false, true}) {
    SCOPED_TRACE(roomBeforeDelivery ? "room given back before the receiver" : "64 KB given back after delivery");
    queue.reset();
    storage.reset();
    disk.SetRoom(1 << 20);
    std::filesystem::remove(dir / "tqagent.db");
    OpenStorage();
    MakeQueue();
    int written = 1 << 30;  // lines in the file
    int lines = 0;          // lines the collector has read: the bookmark
    std::vector<std::string> arrived;
    const auto collect = [&] {
      if (gate.IsThrottled() || lines == written) return false;
      std::list<Event::Ptr> batch;
      for (int i = 0; i < 32 && lines < written; ++i)
        batch.push_back(tqtest::MakeEvent("line " + std::to_string(lines++), 200));
      queue->AddEvents(batch, mark, Bookmark("filelog", "app", "/var/log/a.log", std::to_string(lines)));
      return true;
    };
    const auto deliver = [&] { return Deliver(arrived); };
    // The receiver is down until collection stops.
    for (int b = 1; collect(); ++b) {
      if (b % 10 == 0) clock.AdvanceMs(1000);
      ASSERT_LT(b, 10000);
    }
    disk.Set(true);
    written = lines + 20000;
    if (roomBeforeDelivery) {
      disk.SetRoom(1 << 20);
    } else {
      deliver();
      clock.AdvanceMs(1000);
      deliver();
      disk.SetRoom(64 << 10);
    }
    clock.AdvanceMs(1000);  // the next try of the commit is due
    ASSERT_TRUE(tqtest::WaitFor([&] { return !gate.IsThrottled(); }));
    for (int b = 1; collect(); ++b) ASSERT_LT(b, 1000);
    if (roomBeforeDelivery) {
      // What collection read goes to the disk before the receiver is back.
      clock.AdvanceMs(1000);
      std::list<Event::Ptr> none;
      queue->AddEvents(none, mark, Bookmark("filelog", "app", "/var/log/a.log", std::to_string(lines)));
      EXPECT_GE(tqtest::FullDisk::Room(), DbStorage::kDiskReserve);
    }
    for (int b = 1, still = 0; lines < written || queue->HasEvents(); ++b) {
      const bool collected = collect();
      if (!collected || b % 8 == 0) {
        const bool moved = deliver() || collected;
        clock.AdvanceMs(1000);
        // The maintenance thread's commit may be what lowers the gate.
        if (!moved) tqtest::WaitFor([&] { return !gate.IsThrottled(); }, std::chrono::seconds(1));
        still = moved ? 0 : still + 1;
      }
      ASSERT_LT(still, 20) << lines << " of " << written << " lines read, nothing moves";
    }
    deliver();
    ExpectEveryLineOnceAndNothingLeft(arrived, lines);
  }
}

// What waited for room reaches the disk in pieces on the maintenance thread, which lets the others in
// between them: held between two pieces, it lets a batch be added and a delivery be removed, and what
// they wrote follows its pieces in order, the bookmark last.
TEST_F(Queue, ReplayOfWhatWaitedLetsBatchesAndDeliveriesInBetweenItsPieces) {
  tqtest::FullDisk disk;
  tqtest::PieceHold hold;
  betweenPieces = hold.Hook();
  OpenStorage();
  MakeQueue();
  disk.Set(true);
  std::vector<std::string> expected;
  for (int n = 1; n <= 30; ++n) {
    // Two events of 60 KB: no two batches share a piece, and together they pass the page cache.
    auto batch = MakeBatch(2, "b" + std::to_string(n) + " ", 60000);
    for (const auto& e : batch) expected.push_back(e->GetText());
    queue->AddEvents(batch, mark, Bookmark("filelog", "app", "/var/log/a.log", std::to_string(n)));
  }
  ASSERT_TRUE(gate.IsThrottled());
  disk.Set(false);
  clock.AdvanceMs(1000);  // the maintenance thread's try is due
  ASSERT_TRUE(hold.WaitHeld());
  auto during = MakeBatch(32, "during ");
  for (const auto& e : during) expected.push_back(e->GetText());
  queue->AddEvents(during, mark, Bookmark("filelog", "app", "/var/log/a.log", "during"));
  std::vector<std::string> arrived;
  int64_t last = 0;
  while (auto e = queue->GetEvent()) {
    arrived.push_back(e->GetText());
    last = e->GetId();
  }
  queue->RemoveOldEvents(last);
  hold.Release();
  ASSERT_TRUE(tqtest::WaitFor([&] { return !gate.IsThrottled(); }));
  EXPECT_TRUE(hold.HeldUntilReleased());
  EXPECT_EQ(arrived, expected);
  EXPECT_TRUE(Drain().empty());

  queue.reset();
  OpenStorage();
  MakeQueue();
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(queue->GetBookmark(mark), "during");
}

// Collection pauses where new events would take the disk's last 256 KB, which stay free for the storage's
// own commits, and resumes at a point that delivery can reach: on a disk with 300 KB beyond them, once
// everything stored is delivered. A delivery that frees less leaves the pause as it is, and the reserve
// stays.
TEST_F(Queue, CollectionPausedAtTheDiskReserveResumesOnceDeliveryMakesRoom) {
  tqtest::FullDisk disk;
  diskRoom = &tqtest::FullDisk::Room;
  disk.SetRoom(DbStorage::kDiskReserve + (300 << 10));
  OpenStorage();
  MakeQueue();
  int lines = 0;
  std::vector<std::string> arrived;
  const auto collectUntilPaused = [&] {
    for (int b = 1; !gate.IsThrottled(); ++b) {
      std::list<Event::Ptr> batch;
      for (int i = 0; i < 32; ++i) batch.push_back(tqtest::MakeEvent("line " + std::to_string(lines++), 200));
      queue->AddEvents(batch, mark, Bookmark("filelog", "app", "/var/log/a.log", std::to_string(lines)));
      if (b % 10 == 0) clock.AdvanceMs(1000);
      ASSERT_LT(b, 1000);
    }
  };
  const auto commit = [&] {
    clock.AdvanceMs(1000);
    std::list<Event::Ptr> none;
    queue->AddEvents(none, mark, Bookmark("filelog", "app", "/var/log/a.log", std::to_string(lines)));
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    collectUntilPaused();
    EXPECT_EQ(Count("Event storage leaves the last 256 KB of the disk to its own commits"), static_cast<size_t>(round));
    int64_t last = 0;
    for (int i = 0; i < 32; ++i) {
      const auto event = queue->GetEvent();
      arrived.push_back(event->GetText());
      last = event->GetId();
    }
    queue->RemoveOldEvents(last);
    commit();
    EXPECT_TRUE(gate.IsThrottled());

    Deliver(arrived);
    commit();
    ASSERT_TRUE(tqtest::WaitFor([&] { return !gate.IsThrottled(); }));
    // The removal's journal took part of the reserve, and keeps its size on the disk for the next commits.
    std::error_code ec;
    const uintmax_t journal = std::filesystem::file_size(dir / "tqagent.db-journal", ec);
    EXPECT_GE(tqtest::FullDisk::Room() + (ec ? 0 : journal), DbStorage::kDiskReserve);
  }
  ExpectEveryLineOnceAndNothingLeft(arrived, lines);
}

// A commit that finds no room for all it holds goes again in pieces; collection waits until they are
// written, also when each of them fits and the disk never counted as full.
TEST_F(Queue, CollectionWaitsWhileACommitWithoutRoomGoesAgainInPieces) {
  tqtest::FullDisk disk;
  tqtest::PieceHold hold;
  betweenPieces = hold.Hook();
  OpenStorage();
  MakeQueue();
  int lines = 0;
  std::vector<std::string> arrived;
  const auto collect = [&] {
    std::list<Event::Ptr> batch;
    for (int i = 0; i < 32; ++i) batch.push_back(tqtest::MakeEvent("line " + std::to_string(lines++), 300));
    queue->AddEvents(batch, mark, Bookmark("filelog", "app", "/var/log/a.log", std::to_string(lines)));
  };
  collect();
  Deliver(arrived);  // the first removal of a start commits at once
  for (int b = 1; b <= 100; ++b) {
    collect();
    if (b % 10 == 0) clock.AdvanceMs(1000);
  }
  collect();  // commits the backlog
  // New rows make the file grow when they are committed; the removal of the backlog takes its journal's
  // room at once. The commit then finds no room for the growth; pieces of the removal free pages, and the
  // pieces of the new rows take them.
  for (int b = 1; b <= 20; ++b) collect();
  Deliver(arrived);
  disk.SetRoom(64 << 10);
  clock.AdvanceMs(1000);  // the maintenance thread's commit is due
  ASSERT_TRUE(hold.WaitHeld());
  EXPECT_EQ(Count("Event storage cannot be written"), 0u);
  collect();
  EXPECT_TRUE(gate.IsThrottled());
  hold.Release();
  ASSERT_TRUE(tqtest::WaitFor([&] { return !gate.IsThrottled(); }));
  collect();
  clock.AdvanceMs(1000);
  Deliver(arrived);
  ExpectEveryLineOnceAndNothingLeft(arrived, lines);
}

// With synchronous writes whose syncs take 5 ms each, what waited for room goes to the disk in pieces of
// several batches while collection waits, and a queue fed at a steady rate once the room is back goes on
// within a few seconds: the kept records stay under their cap and no add or read waits long. Commits that
// find room do not hold collection back.
TEST_F(Queue, ReplayWithSlowSyncsEndsSoonAndASteadyFeedGoesOn) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  tqtest::FullDisk disk;
  realClock = true;
  OpenStorage();
  storage->ApplyConfig(200, "full");
  MakeQueue();
  // Two sources' batches in turn: no two of them share a write.
  const Bookmark marks[2] = {mark, Bookmark("filelog", "app", "/var/log/b.log", "1")};
  std::vector<std::string> expected;
  std::atomic<int> added{0};
  size_t keptMax = 0;
  const auto add = [&] {
    const int n = added;
    auto batch = MakeBatch(8, "b" + std::to_string(n) + " ", 200);
    for (const auto& e : batch) expected.push_back(e->GetText());
    const Bookmark& m = marks[n % 2];
    queue->AddEvents(batch, m, Bookmark(m.collectorid, m.sectionid, m.sourceid, std::to_string(n)));
    ++added;
    DbStorage::ScopedLock lock(*storage, DbStorage::ScopedLock::kRead);
    keptMax = std::max(keptMax, storage->KeptRecordBytes());
  };
  disk.Set(true);
  for (int i = 0; i < 600; ++i) add();  // a second of collection at 4,800 lines/s
  ASSERT_TRUE(tqtest::WaitFor([&] { return Count("Event storage cannot be written") != 0; }));
  ASSERT_TRUE(gate.IsThrottled());

  disk.SetSyncCost(std::chrono::milliseconds(5));
  disk.Set(false);
  const auto back = steady_clock::now();
  std::atomic<bool> stop{false};
  milliseconds addWait{0}, readWait{0};
  const auto timed = [](milliseconds& longest, const auto& call) {
    const auto start = steady_clock::now();
    call();
    longest = std::max(longest, std::chrono::duration_cast<milliseconds>(steady_clock::now() - start));
  };
  std::thread feeder([&] {
    // A batch every 4 ms, as a collector reads them: none while the gate is up.
    auto next = steady_clock::now();
    while (!stop) {
      next += milliseconds(4);
      std::this_thread::sleep_until(next);
      if (!gate.IsThrottled()) timed(addWait, add);
    }
  });
  std::vector<std::string> arrived;
  std::thread reader([&] {
    while (!stop) {
      int64_t last = 0;
      for (;;) {
        Event::Ptr event;
        timed(readWait, [&] { event = queue->GetEvent(); });
        if (!event) break;
        arrived.push_back(event->GetText());
        last = event->GetId();
      }
      if (last != 0) timed(readWait, [&] { queue->RemoveOldEvents(last); });
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  const bool resumed = tqtest::WaitFor([&] { return !gate.IsThrottled(); }, std::chrono::seconds(60));
  const auto replay = steady_clock::now() - back;
  // A second more of the steady feed, with commits that find room.
  const int resumedAt = added;
  const bool fed = resumed && tqtest::WaitFor([&] { return added >= resumedAt + 250; });
  stop = true;
  feeder.join();
  reader.join();
  ASSERT_TRUE(resumed);
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(replay).count(), 5000);
  EXPECT_TRUE(fed);
  EXPECT_FALSE(gate.IsThrottled());
  EXPECT_EQ(Count("Event storage is full. Stopping collection of new events"), 1u);
  EXPECT_LT(keptMax, static_cast<size_t>(4 << 20));
  // A commit with its syncs takes some 20-100 ms here; the bound leaves room for a loaded machine.
  EXPECT_LT(addWait.count(), 500);
  EXPECT_LT(readWait.count(), 500);
  disk.SetSyncCost(std::chrono::milliseconds(0));
  Deliver(arrived);
  EXPECT_EQ(arrived, expected);
}

// A start delivers the backlog stored before it: from its first delivered batch until that backlog is
// gone, each removal commits at once, so that a crash loop does not send the backlog again with every
// start; so does each removal while the disk has no room for what was collected. Then commits come once
// a second again.
TEST_F(Queue, KillWhileTheStoredBacklogDrainsSendsNothingDeliveredAgain) {
  const auto storeBacklog = [&](int batches) {
    queue.reset();
    storage.reset();
    std::filesystem::remove(dir / "tqagent.db");
    OpenStorage();
    MakeQueue();
    for (int b = 0; b < batches; ++b) Add(MakeBatch(32));
    queue.reset();
    storage.reset();  // commits
  };
  // Batches delivered before the kill: the first of a start, and more of the backlog; and the room left on
  // the disk (none: no limit), which in the child's life has no room for a batch it collected.
  for (const auto& [delivered, room] : std::vector<std::pair<int, std::string>>{{1, ""}, {16, ""}, {16, "65536"}}) {
    SCOPED_TRACE(std::to_string(delivered) + " " + room);
    storeBacklog(40);
    std::filesystem::remove(dir / "ready");
    std::vector<std::string> args = {std::to_string(delivered)};
    if (!room.empty()) args.push_back(room);
    const pid_t child = tqtest::SpawnChild("drain", dir.path(), args);
    ASSERT_TRUE(tqtest::WaitFor([&] { return std::filesystem::exists(dir / "ready"); }));
    kill(child, SIGKILL);
    ASSERT_EQ(tqtest::WaitChild(child), -SIGKILL);
    const int64_t last = std::stoll(tqtest::ReadFile(dir / "ready"));
    ASSERT_EQ(last, 32 * delivered);
    tqtest::RawDb db(dir / "tqagent.db");
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM events WHERE id <= " + std::to_string(last)), 0);
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM events"), 32 * (40 - delivered));
  }

  storeBacklog(2);
  OpenStorage();
  MakeQueue();
  const auto deliverBatch = [&] {
    int64_t last = 0;
    for (int i = 0; i < 32; ++i) last = queue->GetEvent()->GetId();
    queue->RemoveOldEvents(last);
  };
  deliverBatch();
  EXPECT_FALSE(storage->IsCommitPending());
  deliverBatch();  // the last of the backlog
  EXPECT_FALSE(storage->IsCommitPending());
  Add(MakeBatch(32));
  deliverBatch();
  EXPECT_TRUE(storage->IsCommitPending());
}

TEST_F(Queue, StorageFailureEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MakeQueue();
  auto batch = MakeBatch(2);
  batch.back()->SetId(5);
  EXPECT_EXIT(queue->AddEvents(batch, mark, mark), ::testing::ExitedWithCode(1), "");
}
