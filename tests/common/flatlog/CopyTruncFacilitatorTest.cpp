/*
 * Checks the guard that holds new files back for a while, so that a copy followed by a write to
 * the live file comes out as one rotation instead of a new file and a write. Four of the tests use
 * GuardRig, which collects the delayed releases and runs them on demand, so they need no real
 * waiting. The last test leaves the delay to the guard itself and therefore shares its results
 * with another thread under a mutex.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/flatlog/CopyTruncFacilitator.h"
#include "common/flatlog/FLogConfig.h"
#include "common/utils/Utf8.h"
#include "tests/support/Wait.h"

using namespace tqagent;
using Notification = DirectoryMonitor::Notification;

namespace {

// The guard with its delayed releases run by the test, and what it forwards as "<type> <paths>".
struct GuardRig {
  FileNameFilter filter{L"*.log*", L""};
  std::vector<std::string> forwarded;
  std::vector<std::function<void()>> delayed;
  // Declared last because it takes the filter and its callbacks write to both vectors: these exist
  // before it and are destroyed after it.
  CopyTruncFacilitator guard{filter,
                             [this](Notification n) {
                               std::string entry = std::to_string(n.type);
                               for (const auto& p : n.paths) entry += " " + ToUtf8(p);
                               forwarded.push_back(entry);
                             },
                             [this](std::function<void()> task, int64_t delayNs) {
                               // 200,000,000 ns is a hold of 200 ms.
                               EXPECT_EQ(delayNs, 200000000);
                               delayed.push_back(std::move(task));
                             }};
  void Notify(int32_t type, std::vector<std::wstring> paths) { guard.OnNotification(Notification{paths, type}); }
  void ReleaseAll() {
    // Runs the tasks in the order they were handed over. A task must not schedule another one
    // here, as that would grow the vector during the loop.
    for (auto& task : delayed) task();
    delayed.clear();
  }
};

}  // namespace

TEST(CopyTruncFacilitatorTest, CopyThenWriteToTheLiveFileIsARotation) {
  GuardRig rig;
  rig.Notify(Notification::Added, {L"/d/app.log.1"});
  EXPECT_TRUE(rig.forwarded.empty());
  rig.Notify(Notification::Modified, {L"/d/app.log"});
  // The live path is the beginning of the held copy's path. The two entries replace the plain
  // ones: neither a 1 for the copy nor a 4 for the write appears.
  EXPECT_EQ(rig.forwarded, (std::vector<std::string>{"2 /d/app.log.1 /d/app.log", "6 /d/app.log"}));
  rig.ReleaseAll();  // nothing more for the copy
  EXPECT_EQ(rig.forwarded.size(), 2u);
  EXPECT_EQ(rig.guard.HeldCount(), 0u);
}

// The next rotation comes within the hold of the last one: its copy is found behind the last copy.
TEST(CopyTruncFacilitatorTest, RotationWithinTheHoldOfTheLastOneIsARotation) {
  GuardRig rig;
  rig.Notify(Notification::Added, {L"/d/app.log.1"});
  rig.Notify(Notification::Modified, {L"/d/app.log"});
  rig.Notify(Notification::Modified, {L"/d/app.log"});  // written on: an ordinary write
  rig.Notify(Notification::Added, {L"/d/app.log.2"});
  rig.Notify(Notification::Modified, {L"/d/app.log"});
  EXPECT_EQ(rig.forwarded, (std::vector<std::string>{"2 /d/app.log.1 /d/app.log", "6 /d/app.log", "4 /d/app.log",
                                                     "2 /d/app.log.2 /d/app.log", "6 /d/app.log"}));
  rig.ReleaseAll();
  EXPECT_EQ(rig.forwarded.size(), 5u);
}

TEST(CopyTruncFacilitatorTest, HeldFilesAreForwardedInTheirTimeAndBeforeTheirRemoval) {
  GuardRig rig;
  rig.Notify(Notification::Added, {L"/d/new.log"});
  rig.Notify(Notification::Added, {L"/d/new.log"});     // second one while held: dropped
  rig.Notify(Notification::Modified, {L"/d/new.log"});  // written while held: read whole later
  rig.Notify(Notification::Added, {L"/d/skip.txt"});    // outside the filter
  rig.Notify(Notification::Added, {L"/d/gone.log"});
  rig.Notify(Notification::Removed, {L"/d/gone.log"});
  rig.Notify(Notification::Modified, {L"/d/other.log"});
  // new.log is still held and so missing here. The removal pushed out the held 1 for gone.log
  // first, and other.log passes at once because no held path goes with it.
  EXPECT_EQ(rig.forwarded, (std::vector<std::string>{"1 /d/gone.log", "3 /d/gone.log", "4 /d/other.log"}));
  rig.ReleaseAll();
  EXPECT_EQ(rig.forwarded.back(), "1 /d/new.log");
  // Three earlier entries and one release: the repeated new.log, the filtered skip.txt and the
  // already forwarded gone.log add nothing.
  EXPECT_EQ(rig.forwarded.size(), 4u);
}

TEST(CopyTruncFacilitatorTest, ModifiedComparesWithTheFirstHeldPathInOrder) {
  GuardRig rig;
  rig.Notify(Notification::Added, {L"/d/x.log.old"});
  rig.Notify(Notification::Added, {L"/d/x.log.1"});
  rig.Notify(Notification::Modified, {L"/d/x.log"});
  // x.log.old was held first, but x.log.1 sorts before it ('1' is less than 'o') and is taken as
  // the copy.
  EXPECT_EQ(rig.forwarded, (std::vector<std::string>{"2 /d/x.log.1 /d/x.log", "6 /d/x.log"}));
  rig.ReleaseAll();
  EXPECT_EQ(rig.forwarded.back(), "1 /d/x.log.old");
}

TEST(CopyTruncFacilitatorTest, OwnPoolReleasesAfterTheHoldTimeAndStops) {
  using Clock = std::chrono::steady_clock;
  FileNameFilter filter(L"*", L"");
  std::vector<std::string> forwarded;
  Clock::time_point forwardedAt;
  std::mutex mutex;
  CopyTruncFacilitator guard(filter, [&](Notification n) {
    std::lock_guard<std::mutex> lock(mutex);
    forwarded.push_back(ToUtf8(n.paths.front()));
    forwardedAt = Clock::now();
  });
  // Taken before the notification goes in, so the measured time cannot come out shorter than the
  // hold itself.
  const auto notified = Clock::now();
  guard.OnNotification(Notification{{L"/d/a.log"}, Notification::Added});
  auto forwardedCount = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return forwarded.size();
  };
  ASSERT_TRUE(tqtest::WaitFor([&] { return forwardedCount() != 0; }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(forwarded, (std::vector<std::string>{"/d/a.log"}));
    // A loaded machine may release it late, never early.
    EXPECT_GE(forwardedAt - notified, std::chrono::milliseconds(CopyTruncFacilitator::kHoldMs));
  }
  // Stopped: a held file is never forwarded afterwards.
  guard.OnNotification(Notification{{L"/d/b.log"}, Notification::Added});
  guard.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(CopyTruncFacilitator::kHoldMs + 50));
  EXPECT_EQ(forwardedCount(), 1u);
}
