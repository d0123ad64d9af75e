/*
 * Checks how the event storage reacts to its size budget: which limits it derives, when it reports
 * itself full or dropping, and what it logs on the way. The fixture measures the used size once;
 * the band tests then move the limits around that size instead of filling the storage. Messages
 * are counted in a log file that grows through a test, so the expected counts are running totals.
 * SetLimits and the getters of limits and flags are called under a ScopedLock.
 */
#include <gtest/gtest.h>

#include "common/core/Config.h"
#include "common/core/Value.h"
#include "common/storage/DbStorage.h"
#include "common/utils/Logger.h"
#include "tests/common/storage/StorageTestUtil.h"
#include "tests/support/TempDir.h"

using namespace tqagent;
using tqtest::W;

namespace {

// 54 MiB, the part of the budget that does not count towards the hard maximum.
constexpr uint64_t kReserve = 56623104;
constexpr uint64_t kMiB = 1048576;

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    tqtest::StartLog(logs.path());
    Logger::DebugLevel = 1;  // no repeat suppression
    storage = std::make_unique<DbStorage>(W(dir.path()), clock.Fn());
    storage->Init();
    used = storage->GetStorageSize();
  }
  void TearDown() override {
    // The storage goes first, so that the log is still open while it closes.
    storage.reset();
    Logger::Shutdown();
    Logger::DebugLevel = 0;
  }
  // Puts the bands so that the current used size falls in the named one.
  void MoveTo(char band, bool log = true) {
    uint64_t bytes = 0;
    // The maximum lies 16 MiB below the hard maximum, and the free level 20 MiB below the maximum.
    // A puts the hard maximum one byte under the used size, B does so with the maximum. C leaves
    // the used size 10 MiB under the maximum and 10 MiB over the free level; D leaves it 1 MiB
    // under the free level.
    switch (band) {
      case 'A':
        bytes = kReserve + used - 1;
        break;
      case 'B':
        bytes = kReserve + used + 16 * kMiB - 1;
        break;
      case 'C':
        bytes = kReserve + used + 26 * kMiB;
        break;
      case 'D':
        bytes = kReserve + used + 37 * kMiB;
        break;
    }
    DbStorage::ScopedLock lock(*storage);
    storage->SetLimits(bytes, log);
  }
  std::pair<bool, bool> Flags() {
    DbStorage::ScopedLock lock(*storage);
    return {storage->IsFull(), storage->IsDropping()};
  }
  size_t Count(const std::string& text) { return tqtest::CountOf(tqtest::ReadLog(logs.path()), text); }

  tqtest::TempDir dir;
  tqtest::TempDir logs;
  tqtest::FakeClock clock;
  std::unique_ptr<DbStorage> storage;
  uint64_t used = 0;
};

const char* const kHard = "Start to drop incoming events.";
const char* const kNearly = "Event storage is nearly full, the current size is ";
const char* const kBelowMax = "Will no longer drop events.";
const char* const kFree = "Event storage has free space, the current size is ";

}  // namespace

TEST_F(Limits, LimitsFollowTheBudget) {
  struct Case {
    int64_t mb;
    uint64_t hard, max, free;
  };
  // The budget is in millions of bytes: 200 gives 200000000 - 56623104 = 143376896. 60 would leave
  // 3376896, less than the 16 MiB down to the maximum, so it gets the limits of 200 and is the one
  // case that logs the message below.
  for (const Case c : {Case{200, 143376896, 126599680, 105628160}, Case{100, 43376896, 26599680, 5628160},
                       Case{60, 143376896, 126599680, 105628160}}) {
    storage->ApplyConfig(c.mb, "off");
    DbStorage::ScopedLock lock(*storage);
    EXPECT_EQ(storage->HardMaximum(), c.hard) << c.mb;
    EXPECT_EQ(storage->Maximum(), c.max) << c.mb;
    EXPECT_EQ(storage->FreeLevel(), c.free) << c.mb;
    EXPECT_EQ(storage->Connection().ExecuteScalar("PRAGMA cache_size").ToInt64(), 2048) << c.mb;
  }
  EXPECT_EQ(Count("Configuration parameter storage.max_disk_buffer value is too small. Storage max size set to "
                  "default value."),
            1u);
  EXPECT_EQ(DbStorage::VacuumBudgetFor(0), 400);
  EXPECT_EQ(DbStorage::VacuumBudgetFor(4), 1600);
}

TEST_F(Limits, SettingsComeFromTheStorageSection) {
  const auto hardMaximum = [&] {
    DbStorage::ScopedLock lock(*storage, DbStorage::ScopedLock::kRead);
    return storage->HardMaximum();
  };
  storage->ApplyConfig(Config(std::string_view("[storage]\nmax_disk_buffer = 100\n")));
  EXPECT_EQ(hardMaximum(), 43376896u);
  storage->ApplyConfig(Config(std::string_view("[storage]\nmax_disk_buffer = 5\n")));  // out of range: default
  EXPECT_EQ(hardMaximum(), 143376896u);
  // Only "off" exactly turns synchronous writes off.
  for (const auto& [mode, level] :
       std::vector<std::pair<std::string, int64_t>>{{"off", 0}, {"Off", 2}, {"normal", 2}}) {
    storage->ApplyConfig(Config(std::string_view("[storage]\nsync_mode = " + mode + "\n")));
    DbStorage::ScopedLock lock(*storage);
    // SQLite numbers the levels 0 for OFF, 1 for NORMAL and 2 for FULL, so "normal" ends at FULL
    // as well.
    EXPECT_EQ(storage->Connection().ExecuteScalar("PRAGMA synchronous").ToInt64(), level) << mode;
  }
}

TEST_F(Limits, BandsMoveFlagsAndLogOnTheirEdges) {
  MoveTo('D');
  EXPECT_EQ(Flags(), std::make_pair(false, false));
  MoveTo('A');  // from below the maximum straight above the hard maximum: one message
  EXPECT_EQ(Flags(), std::make_pair(true, true));
  EXPECT_EQ(Count(kHard), 1u);
  EXPECT_EQ(Count(kNearly), 0u);
  // Both sizes are cut to whole KB, each on its own: with 40960 bytes used, the limit of 40959
  // prints as 39 and the current size as 40.
  const std::string hard = "Event storage exceeded hard maximum size of " + std::to_string((used - 1) / 1024) +
                           " KB, the current size is " + std::to_string(used / 1024) + " KB. " + kHard;
  EXPECT_EQ(Count(hard), 1u) << tqtest::ReadLog(logs.path());

  MoveTo('B');  // back below the hard maximum: no longer dropping, silently
  EXPECT_EQ(Flags(), std::make_pair(true, false));
  EXPECT_EQ(Count(kNearly), 0u);

  MoveTo('A');
  MoveTo('C');  // a whole band at once
  EXPECT_EQ(Flags(), std::make_pair(false, false));
  EXPECT_EQ(Count(kBelowMax), 1u);

  // Entered from below this time, so the message appears; coming down from A the same band was
  // silent.
  MoveTo('B');
  EXPECT_EQ(Count(kNearly), 1u);
  EXPECT_EQ(Count(std::string(kNearly) + std::to_string(used / 1024) + " KB.\t\t"), 1u);
  MoveTo('D');
  EXPECT_EQ(Flags(), std::make_pair(false, false));
  EXPECT_EQ(Count(kFree), 1u);

  MoveTo('A', false);  // the silent check at start moves flags only
  EXPECT_EQ(Flags(), std::make_pair(true, true));
  // Still the two logged moves to A; the third adds no message.
  EXPECT_EQ(Count(kHard), 2u);
}

TEST_F(Limits, DroppingStoresTheBookmarkButNoEvents) {
  MoveTo('A');
  auto batch = tqtest::MakeBatch(5);
  const Bookmark mark("filelog", "s", "f", "42");
  EXPECT_EQ(storage->AddEvents(batch, mark, mark), 0);
  EXPECT_EQ(storage->GetBookmark(mark), "42");
  DbStorage::ScopedLock lock(*storage, DbStorage::ScopedLock::kRead);
  EXPECT_EQ(storage->MaxEventId(), 0);
}

TEST_F(Limits, UncommittedBytesCountTowardsTheSize) {
  // Just under the hard maximum: a batch crosses it part-way and the rest is dropped.
  {
    DbStorage::ScopedLock lock(*storage);
    // The hard maximum is now the used size plus 4000 bytes. If only committed data counted, the
    // size would not move during the batch and all 32 events would be kept.
    storage->SetLimits(kReserve + used + 4000, true);
  }
  auto batch = tqtest::MakeBatch(32, "a line of roughly one hundred and twenty bytes as the benchmark uses ....... ");
  const Bookmark mark("filelog", "s", "f", "1");
  const int32_t kept = storage->AddEvents(batch, mark, mark);
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 32);
  EXPECT_EQ(Count(kHard), 1u);
}
