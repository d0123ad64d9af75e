#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/flatlog/DirectoryMonitor.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace tqagent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Notification = DirectoryMonitor::Notification;

namespace {

std::wstring W(const fs::path& p) { return FromUtf8(p.string()); }

void Append(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

// Collects notifications as "<type> <path>[ <new path>]" with paths relative to a root.
class Recorder {
 public:
  explicit Recorder(const fs::path& root) : root_(root.string() + "/") {}

  DirectoryMonitor::Callback Callback() {
    return [this](Notification n) { Add(std::move(n)); };
  }

  void Add(Notification n) {
    std::string entry = std::to_string(n.type);
    for (const auto& p : n.paths) {
      std::string path = ToUtf8(p);
      if (path.compare(0, root_.size(), root_) == 0) path.erase(0, root_.size());
      entry += " " + path;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }

  bool WaitFor(const std::string& entry, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return Contains(entry); });
  }

  // Entries so far, then forgets them.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(entries_, {});
  }

 private:
  bool Contains(const std::string& entry) const {
    return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
  }

  std::string root_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// A callback that holds the watcher thread on its first call until released.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

class DirectoryMonitorTest : public ::testing::Test {
 protected:
  fs::path MakeDir(const std::string& name) {
    fs::create_directory(tmp_ / name);
    return tmp_ / name;
  }

  // Every earlier change in the listed directories has been delivered once the barrier file of
  // the last one is seen: one thread delivers in order. Returns the entries before the barriers.
  std::vector<std::string> Settle(const std::vector<std::string>& dirs) {
    std::string last;
    for (const auto& dir : dirs) {
      last = dir + "/barrier-" + std::to_string(++barriers_);
      tqtest::WriteFile(tmp_ / last, "");
    }
    EXPECT_TRUE(recorder_.WaitFor("1 " + last)) << last;
    std::vector<std::string> before;
    for (auto& e : recorder_.Take())
      if (e.find("barrier-") == std::string::npos) before.push_back(e);
    return before;
  }

  tqtest::TempDir tmp_;
  Recorder recorder_{tmp_.path()};
  int barriers_ = 0;
};

TEST_F(DirectoryMonitorTest, FileLifecycleGivesAddedModifiedRemoved) {
  const fs::path dir = MakeDir("d");
  DirectoryMonitor monitor(0x27, false);
  monitor.AddDirectory(W(dir), recorder_.Callback());
  monitor.Start();

  struct Step {
    const char* what;
    std::function<void()> act;
    const char* expected;
  };
  const fs::path file = dir / "a.log";
  const Step steps[] = {
      {"create", [&] { tqtest::WriteFile(file, "line 1\n"); }, "1 d/a.log"},
      {"append", [&] { Append(file, "line 2\n"); }, "4 d/a.log"},
      {"truncate", [&] { fs::resize_file(file, 0); }, "4 d/a.log"},
      {"unlink", [&] { fs::remove(file); }, "3 d/a.log"},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_TRUE(recorder_.WaitFor(step.expected)) << step.what;
    recorder_.Take();
  }
}

TEST_F(DirectoryMonitorTest, MovesRenamesAndWhatIsLeftOut) {
  const fs::path d1 = MakeDir("d1"), d2 = MakeDir("d2"), out = MakeDir("out");
  tqtest::WriteFile(d1 / "a", "x");
  DirectoryMonitor monitor(0x27, false);
  monitor.AddDirectory(W(d1), recorder_.Callback());
  monitor.AddDirectory(W(d2), recorder_.Callback());
  monitor.Start();

  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> expected;
  };
  const Step steps[] = {
      {"rename within", [&] { fs::rename(d1 / "a", d1 / "b"); }, {"5 d1/a d1/b"}},
      {"rename across", [&] { fs::rename(d1 / "b", d2 / "c"); }, {"3 d1/b", "1 d2/c"}},
      {"move out", [&] { fs::rename(d2 / "c", out / "c"); }, {"3 d2/c"}},
      {"move in", [&] { fs::rename(out / "c", d1 / "c"); }, {"1 d1/c"}},
      {"beyond ASCII", [&] { fs::rename(d1 / "c", d1 / "caf\xC3\xA9"); }, {"5 d1/c d1/caf\xC3\xA9"}},
      // No wide path names a file whose name is not UTF-8: it comes and goes with its renames.
      {"renamed to a name not UTF-8", [&] { fs::rename(d1 / "caf\xC3\xA9", d1 / "caf\xE9"); }, {"3 d1/caf\xC3\xA9"}},
      {"written under it", [&] { Append(d1 / "caf\xE9", "y"); }, {}},
      {"renamed from it", [&] { fs::rename(d1 / "caf\xE9", d1 / "c"); }, {"1 d1/c"}},
      {"unlink", [&] { fs::remove(d1 / "c"); }, {"3 d1/c"}},
      {"directory entries",
       [&] {
         fs::create_directory(d1 / "sub");
         fs::rename(d1 / "sub", d1 / "sub2");
         fs::remove(d1 / "sub2");
       },
       {}},
      // 0x27 selects names and size only.
      {"attributes", [&] { ::chmod((d2 / ("barrier-" + std::to_string(barriers_))).c_str(), 0600); }, {}},
      {"outside", [&] { tqtest::WriteFile(out / "z", "z"); }, {}},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(Settle({"d1", "d2"}), step.expected) << step.what;
  }
}

TEST_F(DirectoryMonitorTest, OneDirectoryWatchedTwiceReachesBoth) {
  const fs::path dir = MakeDir("d");
  tqtest::WriteFile(dir / "a", "");
  Recorder second(tmp_.path());
  DirectoryMonitor monitor(0x27, false);
  monitor.AddDirectory(W(dir), recorder_.Callback());
  monitor.AddDirectory(W(dir) + L"/", second.Callback());  // no doubled separator
  monitor.Start();

  fs::rename(dir / "a", dir / "b");
  EXPECT_TRUE(recorder_.WaitFor("5 d/a d/b"));
  EXPECT_TRUE(second.WaitFor("5 d/a d/b"));
  Append(dir / "b", "x");
  EXPECT_TRUE(recorder_.WaitFor("4 d/b"));
  EXPECT_TRUE(second.WaitFor("4 d/b"));
}

TEST_F(DirectoryMonitorTest, ThrowingCallbackLosesNothingElseOfTheBuffer) {
  const fs::path dir = MakeDir("d");
  Gate gate;
  DirectoryMonitor monitor(0x27, false);
  monitor.AddDirectory(W(dir), [&](Notification n) {
    if (ToUtf8(n.paths[0]).find("gate") != std::string::npos) return gate.Enter();
    recorder_.Add(std::move(n));
    throw std::runtime_error("receiver failed");
  });
  monitor.Start();

  // Hold the watcher so that the next changes arrive in one read.
  tqtest::WriteFile(dir / "gate", "");
  ASSERT_TRUE(gate.WaitEntered());
  for (int i = 0; i < 5; ++i) tqtest::WriteFile(dir / ("f" + std::to_string(i)), "");
  gate.Open();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(recorder_.WaitFor("1 d/f" + std::to_string(i))) << i;
}

TEST_F(DirectoryMonitorTest, QueueOverflowReportsEveryFileModified) {
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit > 200000) GTEST_SKIP() << "inotify queue too long to overflow quickly: " << limit;

  const fs::path dir = MakeDir("d");
  tqtest::WriteFile(dir / "untouched", "");
  Gate gate;
  DirectoryMonitor monitor(0x27, false);
  monitor.AddDirectory(W(dir), [&](Notification n) {
    if (ToUtf8(n.paths[0]).find("gate") != std::string::npos) return gate.Enter();
    recorder_.Add(std::move(n));
  });
  monitor.Start();

  tqtest::WriteFile(dir / "gate", "");
  ASSERT_TRUE(gate.WaitEntered());
  {
    // Alternating files, since the kernel merges a change identical to the last queued one.
    std::ofstream x(dir / "x"), y(dir / "y");
    for (int i = 0; i < limit + 100; ++i) {
      x << 'x' << std::flush;
      y << 'y' << std::flush;
    }
  }
  gate.Open();
  EXPECT_TRUE(recorder_.WaitFor("4 d/untouched"));
}

TEST_F(DirectoryMonitorTest, PollingNoticesWritesThatAreNotReported) {
  const fs::path dir = MakeDir("d");
  tqtest::WriteFile(dir / "f.log", "a");
  tqtest::WriteFile(dir / "skipped.tmp", "a");
  // Names only: the system reports no write.
  DirectoryMonitor monitor(0x03, true, 80ms);
  monitor.AddDirectory(W(dir), recorder_.Callback(), [](const std::wstring& name) { return name != L"skipped.tmp"; });
  monitor.Start();

  // Written on until a visit of the polling thread has seen a write.
  EXPECT_TRUE(tqtest::WaitFor(
      [&] {
        Append(dir / "f.log", "b");
        Append(dir / "skipped.tmp", "b");
        return recorder_.WaitFor("4 d/f.log", 20ms);
      },
      60s, 0ms));
  const auto entries = Settle({"d"});
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "4 d/skipped.tmp"), 0);
}

// Where the system reports nothing (a network file system), a file written once never changes again
// for the polling thread to notice: it is reported once all the same.
TEST_F(DirectoryMonitorTest, PollingReportsAFileWrittenOnce) {
  const fs::path dir = MakeDir("d");
  DirectoryMonitor monitor(0x00, true, 40ms);  // no kind of change reported by the system
  monitor.AddDirectory(W(dir), recorder_.Callback(), [](const std::wstring& name) { return name != L"skipped.tmp"; });
  monitor.Start();
  tqtest::WriteFile(dir / "skipped.tmp", "x");
  tqtest::WriteFile(dir / "once.log", "written once\n");
  EXPECT_TRUE(recorder_.WaitFor("4 d/once.log"));
  std::this_thread::sleep_for(300ms);  // several more visits
  EXPECT_EQ(recorder_.Take(), std::vector<std::string>{"4 d/once.log"});
}

// The polling thread meets every file, also one that no notification can name: it says so once for
// as long as the file stays, when the filter would take the name.
TEST_F(DirectoryMonitorTest, PollingReportsANameThatIsNotUtf8Once) {
  const fs::path dir = MakeDir("d");
  tqtest::LogCapture log;
  Logger::DebugLevel = 1;  // no warning suppressed
  const std::shared_ptr<void> restore(nullptr, [](void*) { Logger::DebugLevel = 0; });
  DirectoryMonitor monitor(0x27, true, 40ms);
  monitor.AddDirectory(W(dir), recorder_.Callback(), [](const std::wstring& name) { return name[0] != L'x'; });
  monitor.Start();
  tqtest::WriteFile(dir / "x\xE9.log", "skipped by the filter\n");
  const auto warned = [&](const std::string& name) {
    return log.Matching("Log file '" + dir.string() + "/" + name + "' is left out: its name is not valid UTF-8.");
  };
  // Each next file is met by a later visit than the last one's: the first file was visited again since.
  const std::pair<const char*, const char*> files[] = {
      {"caf\xE9.log", "caf\\xE9.log"}, {"late\xE9.log", "late\\xE9.log"}, {"last\xE9.log", "last\\xE9.log"}};
  for (const auto& file : files) {
    tqtest::WriteFile(dir / file.first, "x\n");
    ASSERT_TRUE(tqtest::WaitFor([&] { return !warned(file.second).empty(); })) << file.second;
  }
  EXPECT_EQ(warned("caf\\xE9.log").size(), 1u);
  EXPECT_TRUE(warned("x\\xE9.log").empty());
  EXPECT_EQ(Settle({"d"}), std::vector<std::string>());
}

// Others may write a watched folder, and the polling thread opens its files as root: it opens them as
// the readers do. A link flipped between a log file and a FIFO again and again is never opened at the
// FIFO (a writer waiting there for a reader stays waiting), while a plain file and a file behind a link
// that the readers follow are still probed and their changes seen.
TEST_F(DirectoryMonitorTest, PollingNeverOpensWhatALinkIsFlippedTo) {
  const fs::path dir = MakeDir("d"), elsewhere = MakeDir("elsewhere");
  const fs::path fifo = elsewhere / "fifo", target = elsewhere / "target.log", flip = dir / "flip.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  tqtest::WriteFile(target, "a");
  tqtest::WriteFile(dir / "plain.log", "a");
  fs::create_symlink(target, dir / "linked.log");
  fs::create_symlink(target, flip);
  std::atomic<bool> opened{false};
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    opened = true;
    if (fd >= 0) ::close(fd);
  });
  // Each exchange flips the name between its two links at once.
  fs::create_symlink(fifo, dir / ".other");
  std::atomic<bool> stop{false};
  std::atomic<size_t> flips{0};
  std::thread flipper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, flip.c_str(), AT_FDCWD, (dir / ".other").c_str(), RENAME_EXCHANGE) == 0) ++flips;
    }
  });
  // The system reports no kind of change: each "modified" is a visit of the polling thread.
  DirectoryMonitor monitor(0x00, true, 4ms);
  monitor.AddDirectory(W(dir), recorder_.Callback(), [](const std::wstring& name) { return name != L".other"; });
  monitor.Start();
  for (int visits = 0; visits < 500 && !opened; ++visits) {
    Append(dir / "plain.log", "b");
    Append(target, "b");
    EXPECT_TRUE(recorder_.WaitFor("4 d/plain.log")) << visits;
    EXPECT_TRUE(recorder_.WaitFor("4 d/linked.log")) << visits;
    recorder_.Take();
  }
  stop = true;
  flipper.join();
  monitor.Stop();
  EXPECT_GT(flips.load(), 0u);
  EXPECT_FALSE(opened);
  // Lets the writer go.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (reader >= 0) ::close(reader);
}

// Where the system does report new files, what the polling thread posts never overtakes a file's
// "added": a receiver would read the file again from its start.
TEST_F(DirectoryMonitorTest, PollingNeverOvertakesTheAddedOfAFile) {
  const fs::path dir = MakeDir("d");
  DirectoryMonitor monitor(0x27, true, 40ms);
  monitor.AddDirectory(W(dir), recorder_.Callback());
  monitor.Start();
  for (int i = 0; i < 60; ++i) {
    tqtest::WriteFile(dir / ("f" + std::to_string(i)), "x");
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(100ms);  // the polling thread's visits after the last files
  const std::vector<std::string> seen = Settle({"d"});
  for (int i = 0; i < 60; ++i) {
    const auto added = std::find(seen.begin(), seen.end(), "1 d/f" + std::to_string(i));
    const auto modified = std::find(seen.begin(), seen.end(), "4 d/f" + std::to_string(i));
    ASSERT_NE(added, seen.end()) << i;
    if (modified != seen.end()) EXPECT_LT(added - seen.begin(), modified - seen.begin()) << i;
  }
}

TEST_F(DirectoryMonitorTest, WithoutPollingUnreportedWritesStayUnseen) {
  const fs::path dir = MakeDir("d");
  tqtest::WriteFile(dir / "f.log", "a");
  DirectoryMonitor monitor(0x03, false);
  monitor.AddDirectory(W(dir), recorder_.Callback());
  monitor.Start();
  Append(dir / "f.log", "b");
  EXPECT_EQ(Settle({"d"}), std::vector<std::string>());
}

TEST_F(DirectoryMonitorTest, PollingIntervalFollowsTheDirectoryCount) {
  DirectoryMonitor monitor(0x27, true);
  EXPECT_EQ(monitor.PollingInterval(), -1);
  const std::pair<int, int64_t> expected[] = {{1, 1000}, {3, 1000}, {4, 1000}, {5, 800}, {8, 500}};
  int added = 0;
  for (const auto& [count, interval] : expected) {
    while (added < count) monitor.AddDirectory(W(MakeDir("d" + std::to_string(added++))), recorder_.Callback());
    EXPECT_EQ(monitor.PollingInterval(), interval) << count;
  }
}

TEST_F(DirectoryMonitorTest, ProbedFilesFollowTheDirectory) {
  const fs::path dir = MakeDir("d");
  for (int i = 0; i < 30; ++i) tqtest::WriteFile(dir / ("f" + std::to_string(i)), "x");
  DirectoryMonitor monitor(0x27, true, 40ms);
  monitor.AddDirectory(W(dir), recorder_.Callback());
  monitor.Start();

  auto waitCount = [&](size_t n) { return tqtest::WaitFor([&] { return monitor.ProbedFileCount() == n; }, 30s); };
  EXPECT_TRUE(waitCount(30));
  for (int i = 5; i < 30; ++i) fs::remove(dir / ("f" + std::to_string(i)));
  EXPECT_TRUE(waitCount(5)) << monitor.ProbedFileCount();
  monitor.Stop();
  EXPECT_EQ(monitor.ProbedFileCount(), 0u);
}

TEST_F(DirectoryMonitorTest, StopThenAddThenStartWatchesAgain) {
  const fs::path d1 = MakeDir("d1"), d2 = MakeDir("d2");
  DirectoryMonitor monitor(0x27, true, 40ms);
  monitor.AddDirectory(W(d1), recorder_.Callback());
  monitor.Start();
  monitor.Start();  // running already: nothing happens
  tqtest::WriteFile(d1 / "a", "");
  EXPECT_TRUE(recorder_.WaitFor("1 d1/a"));

  monitor.Stop();
  EXPECT_EQ(monitor.PollingInterval(), -1);
  recorder_.Take();
  tqtest::WriteFile(d1 / "b", "");  // the stopped monitor released d1

  monitor.AddDirectory(W(d2), recorder_.Callback());
  monitor.Start();
  tqtest::WriteFile(d2 / "c", "");
  tqtest::WriteFile(d1 / "d", "");
  EXPECT_TRUE(recorder_.WaitFor("1 d2/c"));
  // The polling thread may report c too, after its creation.
  const std::vector<std::string> seen = Settle({"d2"});
  EXPECT_TRUE(seen == std::vector<std::string>({"1 d2/c"}) || seen == std::vector<std::string>({"1 d2/c", "4 d2/c"}))
      << ::testing::PrintToString(seen);
  monitor.Stop();
  monitor.Stop();  // stopped already: nothing happens
}

// A watched directory that goes away drops out while the others go on. Once a directory, or a link
// to one, is at its path again, it is watched again: the files it came with are reported as added,
// and so are those made afterwards.
TEST_F(DirectoryMonitorTest, VanishedDirectoryIsWatchedAgainOnceBack) {
  const fs::path d2 = MakeDir("d2");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> replace;
  } cases[] = {
      {"removed, then made again",
       [](const fs::path& d) {
         fs::remove_all(d);
         fs::create_directory(d);
       }},
      {"renamed away, then a new one made",
       [this](const fs::path& d) {
         fs::rename(d, tmp_ / "away1");
         fs::create_directory(d);
       }},
      {"renamed away, then a link to a folder put there",
       [this](const fs::path& d) {
         fs::rename(d, tmp_ / "away2");
         fs::create_directory_symlink(MakeDir("elsewhere"), d);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "w" + std::to_string(++n);
    const fs::path dir = MakeDir(name);
    DirectoryMonitor monitor(0x27, true, 40ms);
    monitor.AddDirectory(W(dir), recorder_.Callback());
    monitor.AddDirectory(W(d2), recorder_.Callback());
    monitor.Start();
    tqtest::WriteFile(dir / "before", "");
    EXPECT_TRUE(recorder_.WaitFor("1 " + name + "/before"));

    c.replace(dir);
    Settle({"d2"});
    tqtest::WriteFile(dir / "late", "");
    EXPECT_TRUE(recorder_.WaitFor("1 " + name + "/late"));
    tqtest::WriteFile(dir / "later", "");
    EXPECT_TRUE(recorder_.WaitFor("1 " + name + "/later"));
    monitor.Stop();
    recorder_.Take();
  }
}

TEST_F(DirectoryMonitorTest, AddDirectoryRefusesBadArguments) {
  tqtest::WriteFile(tmp_ / "file", "");
  DirectoryMonitor monitor(0x27, false);
  const std::string invalid = "DirectoryMonitor::AddDirectory(): Invalid directory path.";
  struct Case {
    std::wstring path;
    bool withCallback;
    std::string message;
  };
  const Case cases[] = {
      {W(tmp_ / "file"), true, invalid},
      {W(tmp_ / "missing"), true, invalid},
      {L"", true, invalid},
      {W(tmp_.path()), false, "DirectoryMonitor::AddDirectory(): No event handler callback."},
  };
  for (const auto& c : cases) {
    try {
      monitor.AddDirectory(c.path, c.withCallback ? recorder_.Callback() : DirectoryMonitor::Callback());
      ADD_FAILURE() << ToUtf8(c.path);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message) << ToUtf8(c.path);
    }
  }
  EXPECT_EQ(monitor.PollingInterval(), -1);
}

}  // namespace
