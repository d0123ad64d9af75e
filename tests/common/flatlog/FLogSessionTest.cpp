// One file-log session in this process over a real directory and a real database. Unless a test starts
// them, the worker pool and the directory monitor do not run: notifications are handed to the session
// directly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/assembly/EventAssembler.h"
#include "common/core/EventStats.h"
#include "common/flatlog/DirectoryMonitor.h"
#include "common/flatlog/FLogEvent.h"
#include "common/flatlog/FLogSession.h"
#include "common/flatlog/FLogThreadPool.h"
#include "common/parsers/ParserManager.h"
#include "common/storage/DbStorage.h"
#include "common/storage/EventQueue.h"
#include "common/utils/CollectionGate.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/Utf8.h"
#include "tests/support/Delivery.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace tqagent;
namespace fs = std::filesystem;

namespace {

using Queued = std::vector<std::pair<int32_t, std::vector<std::wstring>>>;

std::wstring W(const fs::path& p) { return FromUtf8(p.string()); }

// A link as another account makes it.
void Link(const fs::path& target, const fs::path& at, uid_t owner) {
  fs::create_symlink(target, at);
  ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0) << at;
}

// The cumulative count of a simple counter in the performance report; 0 before its first use.
uint64_t CounterTotal(const std::string& name) {
  const std::string report = GetPerfCountersReport();
  const size_t at = report.find(name);
  if (at == std::string::npos) return 0;
  std::istringstream line(report.substr(at + name.size(), report.find('\n', at) - at - name.size()));
  std::string token, last;
  while (line >> token) last = token;
  std::string digits;
  for (char c : last)
    if (c != ',') digits += c;
  return digits.empty() ? 0 : std::stoull(digits);
}

// The copy-truncate guard's delayed releases, run when the test says.
class HeldReleases {
 public:
  CopyTruncFacilitator::Scheduler Scheduler() {
    return [this](std::function<void()> task, int64_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
  }
  // The release of the file held first, as when its hold ends before the others'.
  void RunOldest() {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task = std::move(tasks_.front());
      tasks_.erase(tasks_.begin());
    }
    task();
  }
  void RunAll() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
};

class SessionTest : public ::testing::Test {
 protected:
  // The stored events are read back.
  static void SetUpTestSuite() { RegisterFileLogEvents(); }
  void SetUp() override {
    Logger::DebugLevel = 1;  // every warning is written, none suppressed
    storage = std::make_shared<DbStorage>(W(db.path()));
    storage->Init();
    queue = std::make_unique<EventQueue>(storage, stats, &gate);
  }
  void TearDown() override {
    // Nothing may reach a session that the test has destroyed.
    monitor.Stop();
    pollingMonitor.Stop();
    pool.Stop();
    Logger::DebugLevel = 0;
  }

  IniTree Section(const std::vector<std::pair<const wchar_t*, std::wstring>>& extra = {}) const {
    IniTree section;
    section.put(L"directory", W(logs.path()));
    section.put(L"include", L"*.log");
    for (const auto& [key, value] : extra) section.put(key, value);
    return section;
  }
  std::unique_ptr<FLogSession> Start(const IniTree& section,
                                     CopyTruncFacilitator::Scheduler guard = CopyTruncFacilitator::Scheduler(),
                                     DirectoryMonitor* watcher = nullptr) {
    auto assembler = std::make_unique<EventAssembler>(EventAssembler::TagList{}, EventAssembler::NameList{}, nullptr,
                                                      EventAssembler::SourceProperties{}, nullptr, nullptr);
    auto session =
        std::make_unique<FLogSession>(L"web", section, std::move(assembler), watcher ? *watcher : monitor, pool);
    session->SetGuardScheduler(std::move(guard));
    session->Start(*queue);
    return session;
  }
  std::wstring P(const char* name) const { return W(logs / name); }

  // Waits until the session has the notification queued.
  bool WaitQueued(FLogSession& session, int32_t type, std::vector<std::wstring> paths) {
    const std::pair<int32_t, std::vector<std::wstring>> entry(type, std::move(paths));
    return tqtest::WaitFor([&] {
      const Queued queued = session.QueuedNotifications();
      return std::find(queued.begin(), queued.end(), entry) != queued.end();
    });
  }
  // Without the pool: handles what is queued on this thread.
  static void Drain(FLogSession& session) {
    while (!session.QueuedNotifications().empty()) session.ProcessNotifications();
  }
  // With the pool running: waits until `count` events are stored and the session has nothing left to
  // do, and returns the texts of all events by file name.
  std::map<std::string, std::vector<std::string>> CollectedByFile(FLogSession& session, size_t count) {
    std::map<std::string, std::vector<std::string>> byFile;
    size_t taken = 0;
    auto take = [&] {
      while (EventPtr e = queue->GetEvent()) {
        byFile[fs::path(e->GetFields().at("filepath").value.ToString()).filename().string()].push_back(e->GetText());
        ++taken;
      }
    };
    EXPECT_TRUE(tqtest::WaitFor([&] {
      take();
      return taken >= count;
    }));
    EXPECT_TRUE(tqtest::WaitFor([&] {
      if (!session.QueuedNotifications().empty()) return false;
      session.SourceCount();  // waits for a pass that still runs: it holds the pass lock
      return session.QueuedNotifications().empty();
    }));
    take();
    return byFile;
  }

  tqtest::TempDir db;
  tqtest::TempDir logs;
  std::shared_ptr<EventStats> stats = std::make_shared<EventStats>(60000, 5000);
  CollectionGate gate;
  std::shared_ptr<DbStorage> storage;
  std::unique_ptr<EventQueue> queue;
  DirectoryMonitor monitor{0x27, false};
  // As the collector's, polling, with a short period: each directory is visited every 10 ms.
  DirectoryMonitor pollingMonitor{0x27, true, std::chrono::milliseconds(40)};
  FLogThreadPool pool{1};
};

// A removal folds away the queued work on its file, following the file back through renames; the file
// whose changes were still waiting counts as missed.
TEST_F(SessionTest, RemovalFoldsTheQueuedWorkOfItsFile) {
  using N = DirectoryMonitor::Notification;
  struct Case {
    const char* what;
    std::vector<N> before;
    const char* removed;
    Queued after;
    bool missed;
  } cases[] = {
      {"nothing queued", {}, "a.log", {{3, {P("a.log")}}}, false},
      {"only other files queued", {{{P("c.log")}, 4}}, "a.log", {{4, {P("c.log")}}, {3, {P("a.log")}}}, false},
      {"added and removed before the pass",
       {{{P("c.log")}, 4}, {{P("a.log")}, 1}, {{P("a.log")}, 4}},
       "a.log",
       {{4, {P("c.log")}}},
       true},
      {"renamed, then removed under the new name",
       {{{P("a.log")}, 4}, {{P("c.log")}, 4}, {{P("a.log"), P("b.log")}, 5}, {{P("b.log")}, 4}},
       "b.log",
       {{3, {P("a.log")}}, {4, {P("c.log")}}},
       true},
      {"a rename away from the name ends the walk: older entries are of the file now called c.log",
       {{{P("b.log")}, 4}, {{P("b.log"), P("c.log")}, 5}, {{P("b.log")}, 6}},
       "b.log",
       {{4, {P("b.log")}}, {5, {P("b.log"), P("c.log")}}, {3, {P("b.log")}}},
       true},
      {"a file outside the masks is not counted", {{{P("x.tmp")}, 4}}, "x.tmp", {{3, {P("x.tmp")}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tqtest::LogCapture log;
    auto session = Start(Section());
    const uint64_t missedBefore = CounterTotal("FileLog: Missed Files");
    const uint64_t droppedBefore = stats->GetDropped();
    for (const N& n : c.before) session->OnNotification(n);
    session->OnNotification(N{{W(logs / c.removed)}, 3});
    EXPECT_EQ(session->QueuedNotifications(), c.after);
    EXPECT_EQ(CounterTotal("FileLog: Missed Files") - missedBefore, c.missed ? 1u : 0u);
    EXPECT_EQ(stats->GetDropped() - droppedBefore, c.missed ? 1u : 0u);
    const std::string warning =
        "warng Was unable to collect logs from " + (logs / c.removed).string() + " before it was deleted.";
    EXPECT_EQ(log.Matching("Was unable to collect logs from"),
              c.missed ? std::vector<std::string>{warning} : std::vector<std::string>{});
  }
}

// The settings record: written at every start, read back at the next one; rows that are not file
// bookmarks are reported and deleted, and so is a bookmark that no file claims.
TEST_F(SessionTest, SettingsRecordRoundTripAndInvalidRowsAreDeleted) {
  const std::string good = "0000000000000000;00000000000000AB;0000000000000010";
  const std::list<Bookmark> rows = {
      {"filelog", "web", good, ""},
      {"filelog", "web", good.substr(1), ""},
      {"filelog", "web", "0000000000000000_00000000000000AB;0000000000000010", ""},
      {"filelog", "web", good.substr(0, 49) + "1", "not empty"},
      {"filelog", "other", good, ""},
  };
  for (const Bookmark& row : rows) {
    DbStorage::ScopedLock lock(*storage);
    storage->StoreBookmark(row, row);
  }
  tqtest::LogCapture log;
  const IniTree section = Section({{L"exclude", L"old*"}, {L"charset", L"UTF-16LE"}, {L"event_marker", L"^\\d"}});
  {
    auto first = Start(section);
    EXPECT_EQ(first->StoredSettings().directory, L"") << "a first run has no stored settings";
  }
  std::vector<std::string> invalid = log.Matching("An invalid bookmark was received for channel <web>");
  std::sort(invalid.begin(), invalid.end());
  const std::string prefix = "warng An invalid bookmark was received for channel <web>: key:\"filelog|web|";
  EXPECT_EQ(invalid, (std::vector<std::string>{
                         prefix + "0000000000000000;00000000000000AB;0000000000000011\", value:\"not empty\"",
                         prefix + "0000000000000000_00000000000000AB;0000000000000010\", value:\"\"",
                         prefix + "000000000000000;00000000000000AB;0000000000000010\", value:\"\"",
                     }));
  const std::list<Bookmark> left = storage->GetBookmarks("filelog", "web");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().sourceid, "SESSION");
  EXPECT_EQ(storage->GetBookmarks("filelog", "other").size(), 1u);

  auto second = Start(section);
  const FLogSessionSettings& stored = second->StoredSettings();
  EXPECT_EQ(stored.directory, W(logs.path()));
  EXPECT_EQ(stored.include, L"*.log");
  EXPECT_EQ(stored.exclude, L"old*");
  EXPECT_EQ(stored.charset, L"UTF-16LE");
  EXPECT_EQ(stored.event_marker, L"^\\d");
  EXPECT_EQ(storage->GetBookmarks("filelog", "web").size(), 1u) << "the record is never a file bookmark";
  second.reset();

  // A record without the channel's section reads as a first run.
  const Bookmark record("filelog", "web", "SESSION", "[logging]\ndebug_level=1\n");
  {
    DbStorage::ScopedLock lock(*storage);
    storage->StoreBookmark(record, record);
  }
  EXPECT_EQ(Start(section)->StoredSettings().directory, L"");
}

// Rename rotations that the session handles late: a file's "added" (held back by the copy-truncate
// guard, then sent ahead of its rename) reaches the session only after that file was renamed away
// and the next one took its name. Every file is read once, whole, whatever name it is met under.
TEST_F(SessionTest, RenameRotationsHandledLateReadEveryFileOnce) {
  const fs::path log = logs / "app.log";
  tqtest::WriteFile(log, "");
  HeldReleases held;
  auto session = Start(Section({{L"include", L"app.log*"}}), held.Scheduler());
  monitor.Start();
  tqtest::AppendLines(log, tqtest::NumberedTexts("line ", 0, 20));
  fs::rename(log, logs / "app.log.1");
  tqtest::AppendLines(log, tqtest::NumberedTexts("line ", 20, 40));
  ASSERT_TRUE(tqtest::WaitFor([&] { return held.Count() == 1; }));
  fs::rename(log, logs / "app.log.2");  // within the hold
  ASSERT_TRUE(WaitQueued(*session, 5, {P("app.log"), P("app.log.2")}));
  held.RunAll();
  tqtest::AppendLines(log, tqtest::NumberedTexts("line ", 40, 60));
  ASSERT_TRUE(tqtest::WaitFor([&] { return held.Count() == 1; }));
  held.RunAll();
  ASSERT_TRUE(WaitQueued(*session, 1, {P("app.log")}));
  // app.log is the third file now, for all of the session's queue.
  pool.Start();
  const auto byFile = CollectedByFile(*session, 60);
  EXPECT_EQ(byFile, (std::map<std::string, std::vector<std::string>>{
                        {"app.log.1", tqtest::NumberedTexts("line ", 0, 20)},
                        {"app.log.2", tqtest::NumberedTexts("line ", 20, 40)},
                        {"app.log", tqtest::NumberedTexts("line ", 40, 60)},
                    }));
}

// The "added" of a file that the session reads already, handled after the file was renamed away and
// the next one took its name, with the rename still queued: the source stays with its file, and the
// next file is read from its start after the rename.
TEST_F(SessionTest, AddedOfAFileRenamedAwayWaitsForItsRename) {
  using N = DirectoryMonitor::Notification;
  const fs::path log = logs / "app.log";
  tqtest::WriteFile(log, "");
  auto session = Start(Section({{L"include", L"app.log*"}}));
  tqtest::AppendLines(log, tqtest::NumberedTexts("line ", 0, 5));
  session->OnNotification(N{{P("app.log")}, N::Modified});
  session->ProcessNotifications();
  tqtest::AppendLines(log, tqtest::NumberedTexts("line ", 5, 10));
  fs::rename(log, logs / "app.log.1");
  tqtest::AppendLines(log, tqtest::NumberedTexts("line ", 10, 15));
  for (const N& n :
       {N{{P("app.log")}, N::Added}, N{{P("app.log"), P("app.log.1")}, N::Renamed}, N{{P("app.log")}, N::Added}})
    session->OnNotification(n);
  session->ProcessNotifications();
  std::vector<std::string> live = tqtest::NumberedTexts("line ", 0, 5);
  for (const std::string& text : tqtest::NumberedTexts("line ", 10, 15)) live.push_back(text);
  EXPECT_EQ(CollectedByFile(*session, 15), (std::map<std::string, std::vector<std::string>>{
                                               {"app.log", live},
                                               {"app.log.1", tqtest::NumberedTexts("line ", 5, 10)},
                                           }));
}

// Copy-truncate rotations of a file whose last lines were not read yet, met by the session only after
// the file was emptied and written again: once, or twice (the second copy then holds lines that the
// live file had only between two passes). Each copy gives the lines that were not read from the live
// file, once.
TEST_F(SessionTest, CopyTruncateReadsWhatWasNotReadFromTheCopies) {
  for (int rotations = 1; rotations <= 2; ++rotations) {
    SCOPED_TRACE(rotations);
    const fs::path dir = logs / ("r" + std::to_string(rotations));
    const fs::path log = dir / "app.log";
    fs::create_directory(dir);
    tqtest::AppendLines(log, tqtest::NumberedTexts("line ", 0, 10));  // there before the start: not read
    HeldReleases held;
    auto session = Start(Section({{L"directory", W(dir)}, {L"include", L"app.log*"}}), held.Scheduler());
    monitor.Start();
    std::map<std::string, std::vector<std::string>> expected;
    int line = 10;
    for (int r = 1; r <= rotations; ++r, line += 5) {
      tqtest::AppendLines(log, tqtest::NumberedTexts("line ", line, line + 5));
      const std::string copy = "app.log." + std::to_string(r);
      fs::copy_file(log, dir / copy);
      ASSERT_TRUE(tqtest::WaitFor([&] { return held.Count() == static_cast<size_t>(r); }));
      fs::resize_file(log, 0);
      expected[copy] = tqtest::NumberedTexts("line ", line, line + 5);
      ASSERT_TRUE(WaitQueued(*session, 2, {W(dir / copy), W(log)}));
    }
    tqtest::AppendLines(log, tqtest::NumberedTexts("line ", line, line + 3));
    expected["app.log"] = tqtest::NumberedTexts("line ", line, line + 3);
    ASSERT_TRUE(
        tqtest::WaitFor([&] { return session->QueuedNotifications().back() == Queued::value_type(6, {W(log)}); }));
    pool.Start();
    EXPECT_EQ(CollectedByFile(*session, 5 * rotations + 3), expected);
    held.RunAll();
    monitor.Stop();
    pool.Stop();
  }
}

// A copy-truncate rotation and, within the copy's hold, a rename of the live file that had grown again
// past the position read: the session handles all of it late, the rename after the file was emptied
// and written again. The renamed file is read from its start, the copy from where the reading ended.
TEST_F(SessionTest, RenameAfterACopyTruncateReadsTheRenamedFileFromItsStart) {
  const fs::path log = logs / "app.log";
  tqtest::WriteFile(log, "");
  HeldReleases held;
  auto session = Start(Section({{L"include", L"app.log*"}}), held.Scheduler());
  monitor.Start();
  tqtest::AppendLines(log, tqtest::NumberedTexts("line ", 0, 20));
  ASSERT_TRUE(WaitQueued(*session, 4, {P("app.log")}));
  Drain(*session);
  tqtest::AppendLines(log, tqtest::NumberedTexts("line ", 20, 30));  // not read before the rotation
  fs::copy_file(log, logs / "app.log.1");
  ASSERT_TRUE(tqtest::WaitFor([&] { return held.Count() == 1; }));
  fs::resize_file(log, 0);
  ASSERT_TRUE(WaitQueued(*session, 2, {P("app.log.1"), P("app.log")}));
  tqtest::AppendLines(log, tqtest::NumberedTexts("line ", 30, 60));  // past the position read
  fs::rename(log, logs / "app.log.2");
  ASSERT_TRUE(WaitQueued(*session, 5, {P("app.log"), P("app.log.2")}));
  tqtest::AppendLines(log, tqtest::NumberedTexts("line ", 60, 70));
  ASSERT_TRUE(tqtest::WaitFor([&] { return held.Count() == 2; }));
  held.RunAll();
  ASSERT_TRUE(WaitQueued(*session, 1, {P("app.log")}));
  pool.Start();
  std::vector<std::string> live = tqtest::NumberedTexts("line ", 0, 20);
  for (const std::string& text : tqtest::NumberedTexts("line ", 60, 70)) live.push_back(text);
  EXPECT_EQ(CollectedByFile(*session, 70), (std::map<std::string, std::vector<std::string>>{
                                               {"app.log", live},
                                               {"app.log.1", tqtest::NumberedTexts("line ", 20, 30)},
                                               {"app.log.2", tqtest::NumberedTexts("line ", 30, 60)},
                                           }));
}

// A copy-truncate rotation of a file still held as new, then a rename of it within the copy's hold:
// the guard sees the rotation only when the next file is written, and by then the rename has taken
// the live file's source from its name. The copy gives the lines that were not read, once: all of
// them when no source read the file, or those after the first ones when a source did (the late
// "added" of the file before it, handled after this one took the name, gave it one).
TEST_F(SessionTest, CopyWhoseLiveFileWasRenamedAwayGivesWhatWasNotRead) {
  for (const bool readBefore : {false, true}) {
    SCOPED_TRACE(readBefore ? "its first lines read" : "nothing of it read");
    const fs::path dir = logs / (readBefore ? "read" : "unread");
    const fs::path log = dir / "app.log";
    fs::create_directory(dir);
    HeldReleases held;
    auto session = Start(Section({{L"directory", W(dir)}, {L"include", L"app.log*"}}), held.Scheduler());
    monitor.Start();
    std::map<std::string, std::vector<std::string>> expected;
    int line = 0;
    auto write = [&](const char* name, int count) {
      const std::vector<std::string> texts = tqtest::NumberedTexts("line ", line, line + count);
      tqtest::AppendLines(log, texts);
      if (name) expected[name].insert(expected[name].end(), texts.begin(), texts.end());
      line += count;
    };
    if (readBefore) {
      write("app.log.0", 5);
      ASSERT_TRUE(tqtest::WaitFor([&] { return held.Count() == 1; }));
      fs::rename(log, dir / "app.log.0");
      ASSERT_TRUE(WaitQueued(*session, 5, {W(log), W(dir / "app.log.0")}));
      held.RunOldest();
    }
    const int first = line;
    write(readBefore ? "app.log" : nullptr, 10);
    ASSERT_TRUE(tqtest::WaitFor([&] { return held.Count() == 1; }));
    if (readBefore) Drain(*session);
    write(nullptr, 10);  // not read before the rotation
    fs::copy_file(log, dir / "app.log.1");
    ASSERT_TRUE(tqtest::WaitFor([&] { return held.Count() == 2; }));
    fs::resize_file(log, 0);
    expected["app.log.1"] = tqtest::NumberedTexts("line ", readBefore ? line - 10 : first, line);
    write("app.log.2", 10);
    fs::rename(log, dir / "app.log.2");
    ASSERT_TRUE(WaitQueued(*session, 5, {W(log), W(dir / "app.log.2")}));
    Drain(*session);  // none is at the old name yet
    write("app.log", 10);
    ASSERT_TRUE(WaitQueued(*session, 2, {W(dir / "app.log.1"), W(log)}));
    pool.Start();
    EXPECT_EQ(CollectedByFile(*session, line), expected);
    held.RunAll();
    monitor.Stop();
    pool.Stop();
  }
}

// The watched folder renamed away and replaced, by a new folder or by a link to one: the files of the
// folder now at the path are collected, a new file under a name read before included.
TEST_F(SessionTest, ReplacedFolderIsWatchedAgain) {
  const bool links[] = {false, true};
  for (const bool link : links) {
    SCOPED_TRACE(link ? "a link to a folder" : "a new folder");
    const fs::path dir = logs / "watched", away = logs / "away", target = logs / "target";
    fs::create_directory(dir);
    tqtest::WriteFile(dir / "a.log", "");
    auto session = Start(Section({{L"directory", W(dir)}}), CopyTruncFacilitator::Scheduler(), &pollingMonitor);
    pollingMonitor.Start();
    pool.Start();
    tqtest::AppendLines(dir / "a.log", {"first"});
    EXPECT_EQ(CollectedByFile(*session, 1)["a.log"], std::vector<std::string>{"first"});

    fs::rename(dir, away);
    if (link) {
      fs::create_directory(target);
      fs::create_directory_symlink(target, dir);
    } else {
      fs::create_directory(dir);
    }
    tqtest::AppendLines(dir / "a.log", {"second"});
    tqtest::AppendLines(dir / "b.log", {"third"});
    EXPECT_EQ(CollectedByFile(*session, 2), (std::map<std::string, std::vector<std::string>>{
                                                {"a.log", {"second"}},
                                                {"b.log", {"third"}},
                                            }));
    pollingMonitor.Stop();
    pool.Stop();
    session.reset();
    for (const fs::path& p : {dir, away, target}) fs::remove_all(p);
  }
}

// Links in the watched folder: one is read only when it, and every link it leads through (a chain, a
// linked folder), belongs to root, to the agent's account or to the owner of the file at its end. Any
// other is left out with one warning, however often its file changes.
TEST_F(SessionTest, LinksAreReadOnlyWhenTheyLendNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another account";
  using N = DirectoryMonitor::Notification;
  tqtest::TempDir elsewhere;
  const fs::path secret = elsewhere / "secret", shadow = secret / "shadow", nobody = elsewhere / "nobody";
  fs::create_directories(secret);
  fs::permissions(secret, fs::perms::owner_all);
  tqtest::WriteFile(shadow, "");
  fs::permissions(shadow, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(nobody);
  for (const fs::path& p : {nobody, nobody / "app.log", nobody / "own.log"}) {
    if (p != nobody) tqtest::WriteFile(p, "");
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  Link(shadow, nobody / "root-link", 0);
  Link(shadow, nobody / "lent", 65534);
  Link(secret, nobody / "lent-folder", 65534);
  struct Case {
    const char* name;
    fs::path target;
    uid_t owner;
    fs::path refused;  // the link named in the warning; none when the file is read
  };
  const Case cases[] = {
      {"evil.log", shadow, 65534, logs / "evil.log"},
      {"chain.log", nobody / "root-link", 65534, logs / "chain.log"},
      {"through.log", nobody / "lent", 0, nobody / "lent"},
      {"folder.log", nobody / "lent-folder" / "shadow", 0, nobody / "lent-folder"},
      {"admin.log", nobody / "app.log", 0, {}},
      {"own.log", nobody / "own.log", 65534, {}},
  };
  tqtest::LogCapture log;
  auto session = Start(Section());
  for (const Case& c : cases) Link(c.target, logs / c.name, c.owner);
  for (int round = 0; round < 2; ++round) {
    tqtest::AppendLines(shadow, tqtest::NumberedTexts("root:secret ", round * 2, round * 2 + 2));
    tqtest::AppendLines(nobody / "app.log", tqtest::NumberedTexts("app ", round * 2, round * 2 + 2));
    tqtest::AppendLines(nobody / "own.log", tqtest::NumberedTexts("own ", round * 2, round * 2 + 2));
    for (const Case& c : cases) session->OnNotification(N{{P(c.name)}, round == 0 ? N::Added : N::Modified});
    Drain(*session);
  }
  std::map<std::string, std::vector<std::string>> byFile;
  while (EventPtr e = queue->GetEvent())
    byFile[fs::path(e->GetFields().at("filepath").value.ToString()).filename().string()].push_back(e->GetText());
  EXPECT_EQ(byFile, (std::map<std::string, std::vector<std::string>>{
                        {"admin.log", tqtest::NumberedTexts("app ", 0, 4)},
                        {"own.log", tqtest::NumberedTexts("own ", 0, 4)},
                    }));
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.refused.empty()) continue;
    expected.push_back("warng Log file '" + (logs / c.name).string() + "' is left out: it leads through the link '" +
                       c.refused.string() + "' of uid 65534 to '" + shadow.string() +
                       "' of uid 0; a link is followed only when it belongs to root, to this program's account or "
                       "to the owner of the file it leads to.");
  }
  EXPECT_EQ(log.Matching("is left out"), expected);
}

// Each link is a link of its own: one account that makes its link anew as fast as it can gets each one
// left out, and its warnings limited as any repeated warning's: a burst writes at most two, and the
// first one after the limiter's period says how many were held back.
TEST_F(SessionTest, ABurstOfLinksMadeAnewGivesABoundedNumberOfWarningsWithTheCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another account";
  using N = DirectoryMonitor::Notification;
  Logger::DebugLevel = 0;  // as in the field, where repeated warnings are limited
  static std::atomic<int64_t> skipped{0};
  SetLogLimiterClockForTests([] { return MonotonicNowNs() + skipped.load(); });
  const std::shared_ptr<void> restore(nullptr, [](void*) { SetLogLimiterClockForTests(nullptr); });
  tqtest::TempDir elsewhere;
  const fs::path shadow = elsewhere / "shadow";
  tqtest::WriteFile(shadow, "root:secret\n");
  fs::permissions(shadow, fs::perms::owner_read | fs::perms::owner_write);
  tqtest::LogCapture log;
  auto session = Start(Section());
  const auto linkAnew = [&] {
    fs::remove(logs / "evil.log");
    session->OnNotification(N{{P("evil.log")}, N::Removed});
    Link(shadow, logs / "evil.log", 65534);
    session->OnNotification(N{{P("evil.log")}, N::Added});
    Drain(*session);
  };
  constexpr size_t kBurst = 50;
  for (size_t i = 0; i < kBurst; ++i) linkAnew();
  const size_t written = log.Matching("is left out").size();
  EXPECT_GE(written, 1u);
  EXPECT_LE(written, 2u);
  skipped += 31LL * 1000 * 1000 * 1000;
  linkAnew();
  const std::vector<std::string> warnings = log.Matching("is left out");
  ASSERT_EQ(warnings.size(), written + 1);
  std::smatch held;
  ASSERT_TRUE(std::regex_search(warnings.back(), held,
                                std::regex(R"(to the owner of the file it leads to\. \t\[(\d+) messages like this )"
                                           R"(suppressed since last output\]$)")))
      << warnings.back();
  EXPECT_EQ(written + std::stoul(held[1].str()), kBurst);
  EXPECT_EQ(queue->GetEvent(), nullptr);
}

// Names beyond ASCII as folders hold them, in UTF-8: met by the start's scan and while running, taken
// and left out by masks in either case, followed through a rename from where they were read; each file's
// lines arrive once, under its own name. A name that is not UTF-8 could not be opened again under a
// wide path: that file is left out, and said so.
TEST_F(SessionTest, NamesBeyondAsciiAreReadUnderTheirOwnNames) {
  const std::string cafe = "caf\xC3\xA9.log", cjk = "\xE6\x97\xA5\xE5\xBF\x97.log", emoji = "\xF0\x9F\x98\x80.log",
                    excluded = "m\xC3\xBCll.log", plain = "plain.log";
  // There before the first start: read from their ends.
  tqtest::AppendLines(logs / cafe, tqtest::NumberedTexts("before ", 0, 2));
  tqtest::AppendLines(logs / plain, tqtest::NumberedTexts("before ", 0, 2));
  tqtest::LogCapture log;
  auto session = Start(Section({{L"include", L"CAF\u00c9.LOG;\u65e5\u5fd7*;?.log;plain.log;m\u00fcll*;bad*"},
                                {L"exclude", L"M\u00dcLL*"}}),
                       CopyTruncFacilitator::Scheduler(), &pollingMonitor);
  pollingMonitor.Start();
  pool.Start();
  std::map<std::string, std::vector<std::string>> expected;
  for (const std::string& name : {cafe, cjk, emoji, excluded, plain}) {
    tqtest::AppendLines(logs / name, tqtest::NumberedTexts(name + " ", 0, 3));
    if (name != excluded) expected[name] = tqtest::NumberedTexts(name + " ", 0, 3);
  }
  tqtest::WriteFile(logs / "bad\xE9.log", "never read\n");
  EXPECT_EQ(CollectedByFile(*session, 12), expected);

  fs::rename(logs / cjk, logs / (cjk + ".1"));
  tqtest::AppendLines(logs / (cjk + ".1"), tqtest::NumberedTexts("renamed ", 0, 2));
  EXPECT_EQ(CollectedByFile(*session, 2),
            (std::map<std::string, std::vector<std::string>>{{cjk + ".1", tqtest::NumberedTexts("renamed ", 0, 2)}}));

  EXPECT_TRUE(tqtest::WaitFor([&] {
    return !log.Matching("Log file '" + logs.path().string() +
                         "/bad\\xE9.log' is left out: its name is not valid UTF-8.")
                .empty();
  }));
  for (const std::string& record : log.Records()) EXPECT_NE(record.rfind("error ", 0), 0u) << record;
  // The monitor polls on: nothing may reach the session once it is gone.
  pollingMonitor.Stop();
  pool.Stop();
}

// Names of many separators, there before the start or made while the session runs, are decided by the
// masks like any other name: the session starts, and the files the masks take are read.
TEST_F(SessionTest, NamesOfManySeparatorsStopNothing) {
  const auto repeat = [](const std::string& unit, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += unit;
    return text;
  };
  const std::string planted[] = {repeat("ab_", 31) + ".txt", std::string(255, '_')};
  const std::string longLog = "app_" + repeat("2026_12_18_", 22) + "x.log";
  for (const bool early : {true, false}) {
    SCOPED_TRACE(early ? "planted before the start" : "planted while running");
    const fs::path dir = logs / (early ? "early" : "late");
    fs::create_directory(dir);
    tqtest::WriteFile(dir / "a_b_c_d.log", "");
    if (early)
      for (const std::string& name : planted) tqtest::WriteFile(dir / name, "never read\n");
    tqtest::LogCapture log;
    auto session = Start(Section({{L"directory", W(dir)}, {L"include", L"*_*_*_*.log"}}),
                         CopyTruncFacilitator::Scheduler(), &pollingMonitor);
    pollingMonitor.Start();
    pool.Start();
    if (!early)
      for (const std::string& name : planted) tqtest::WriteFile(dir / name, "never read\n");
    tqtest::AppendLines(dir / "a_b_c_d.log", {"first"});
    tqtest::AppendLines(dir / longLog, {"second"});
    EXPECT_EQ(CollectedByFile(*session, 2), (std::map<std::string, std::vector<std::string>>{
                                                {"a_b_c_d.log", {"first"}},
                                                {longLog, {"second"}},
                                            }));
    for (const std::string& record : log.Records()) EXPECT_NE(record.rfind("error ", 0), 0u) << record;
    pollingMonitor.Stop();
    pool.Stop();
    session.reset();
  }
}

}  // namespace
