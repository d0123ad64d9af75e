// The pending work of a file-log channel, in memory: folding of removals, one modification per file,
// and retries that fall due at injected times.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/flatlog/FLogNotificationQueue.h"
#include "common/utils/Utf8.h"

using namespace tqagent;
using namespace std::chrono_literals;

namespace {

using Notification = FLogNotificationQueue::Notification;
constexpr int32_t kAdded = Notification::Added;
constexpr int32_t kRemoved = Notification::Removed;
constexpr int32_t kModified = Notification::Modified;
constexpr int32_t kRenamed = Notification::Renamed;

// "m:a" modified a, "r:a>b" renamed a to b, "+:a" added, "-:a" removed; joined by spaces.
std::string Show(const FLogNotificationQueue& queue) {
  std::string out;
  for (const auto& [type, paths] : queue.Snapshot()) {
    if (!out.empty()) out += ' ';
    out += type == kAdded ? "+:" : type == kRemoved ? "-:" : type == kModified ? "m:" : type == kRenamed ? "r:" : "?:";
    for (size_t i = 0; i < paths.size(); ++i) out += (i ? ">" : "") + ToUtf8(paths[i]);
  }
  return out;
}

Notification Parse(const std::string& item) {
  const char kind = item[0];
  const std::string rest = item.substr(2);
  const size_t arrow = rest.find('>');
  if (arrow != std::string::npos)
    return Notification{{FromUtf8(rest.substr(0, arrow)), FromUtf8(rest.substr(arrow + 1))}, kRenamed};
  const int32_t type = kind == '+' ? kAdded : kind == '-' ? kRemoved : kModified;
  return Notification{{FromUtf8(rest)}, type};
}

void Fill(FLogNotificationQueue& queue, const std::vector<std::string>& items) {
  for (const std::string& item : items) queue.Push(Parse(item), false);
}

}  // namespace

TEST(FLogNotificationQueue, RemovalFoldsWhatIsQueuedForItsFile) {
  struct Case {
    std::vector<std::string> queued;
    std::string removed;
    std::string after;
    bool dropped;
  };
  const Case cases[] = {
      {{}, "a", "-:a", false},
      {{"m:x"}, "a", "m:x -:a", false},
      {{"m:a", "m:x"}, "a", "-:a m:x", true},
      // A file that came in within the queue leaves nothing behind.
      {{"+:a", "m:a", "m:x"}, "a", "m:x", true},
      // Followed back along its renames: removed under the name the channel knows.
      {{"r:a>b", "m:b"}, "b", "-:a", true},
      {{"m:a", "r:a>b", "r:b>c", "m:x"}, "c", "-:a m:x", true},
      {{"+:a", "r:a>b"}, "b", "", true},
      // Renamed away before: the removal is of another file under that name.
      {{"r:b>c", "m:c"}, "b", "r:b>c m:c -:b", false},
  };
  for (const Case& c : cases) {
    FLogNotificationQueue queue;
    Fill(queue, c.queued);
    EXPECT_EQ(queue.PushRemoval(Parse("-:" + c.removed)), c.dropped) << c.removed << " after " << c.queued.size();
    EXPECT_EQ(Show(queue), c.after) << c.removed << " after " << c.queued.size();
  }
}

TEST(FLogNotificationQueue, OneModificationPerFileUntilItIsTakenOut) {
  FLogNotificationQueue queue;
  Fill(queue, {"m:a", "m:b", "m:a", "+:a"});
  EXPECT_EQ(Show(queue), "m:a m:b +:a");
  queue.Push(Parse("m:c"), true);
  EXPECT_EQ(Show(queue), "m:c m:a m:b +:a");
  Notification n;
  ASSERT_TRUE(queue.Pop(n));
  ASSERT_TRUE(queue.Pop(n));
  EXPECT_EQ(n.paths, std::vector<std::wstring>{L"a"});
  // Taken out: a later modification of the file is queued again.
  queue.Push(Parse("m:a"), false);
  EXPECT_EQ(Show(queue), "m:b +:a m:a");
  // Dropped by a removal: the same.
  queue.PushRemoval(Parse("-:b"));
  queue.Push(Parse("m:b"), false);
  EXPECT_EQ(Show(queue), "-:b +:a m:a m:b");
  while (queue.Pop(n)) {
  }
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(FLogNotificationQueue, RetriesFallDueAndWakeOnce) {
  const FLogNotificationQueue::Clock::time_point t0{};
  FLogNotificationQueue queue;
  EXPECT_FALSE(queue.PlanWake(t0));
  queue.Defer(L"a", t0 + 3s);
  queue.Defer(L"a", t0 + 9s);  // already waiting
  queue.Defer(L"b", t0 + 2s);
  // One wake for the earliest retry; no second one while it is still to come.
  EXPECT_EQ(queue.PlanWake(t0), t0 + 2s);
  EXPECT_FALSE(queue.PlanWake(t0 + 1s));
  EXPECT_FALSE(queue.AnyDue(t0 + 1s));
  EXPECT_TRUE(queue.AnyDue(t0 + 2s));

  Fill(queue, {"m:x"});
  queue.QueueDue(t0 + 2s);
  EXPECT_EQ(Show(queue), "m:x m:b");
  // The wake has come: the next retry gets its own.
  EXPECT_EQ(queue.PlanWake(t0 + 2s), t0 + 3s);
  queue.QueueDue(t0 + 3s);
  EXPECT_EQ(Show(queue), "m:x m:b m:a");
  EXPECT_FALSE(queue.PlanWake(t0 + 3s));
}
