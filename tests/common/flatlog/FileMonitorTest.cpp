#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "common/flatlog/FileMonitor.h"
#include "common/utils/Utf8.h"
#include "tests/support/TempDir.h"

using namespace tqagent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Notification = DirectoryMonitor::Notification;

namespace {

std::wstring W(const fs::path& p) { return FromUtf8(p.string()); }

TEST(OpenFileShared, OpensRegularFilesOnlyAndNeverBlocks) {
  tqtest::TempDir tmp;
  tqtest::WriteFile(tmp / "file", "12345");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    int error;
  };
  const Case cases[] = {{"file", 0}, {"missing", ENOENT}, {".", EISDIR}, {"fifo", EINVAL}};
  // A file of a watched folder is opened alike.
  for (const bool watched : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(watched ? "watched" : "shared");
      errno = 0;
      const int fd = watched ? OpenWatchedFile(W(tmp / c.name)) : OpenFileShared(W(tmp / c.name));
      if (c.error == 0) {
        ASSERT_GE(fd, 0) << c.name;
        FileStats stats;
        EXPECT_TRUE(ReadFileStats(fd, stats, W(tmp / c.name)));
        EXPECT_EQ(stats.size, 5);
        ::close(fd);
      } else {
        EXPECT_EQ(fd, -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
      }
    }
  }
}

// A link of a watched folder is judged as the very link that was read, against the file that is then
// opened: a name or a target swapped just after the link was read lends nothing.
TEST(OpenWatchedFile, ALinkSwappedAfterItWasReadLendsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another account";
  tqtest::TempDir tmp;
  const fs::path secret = tmp / "secret", shadow = secret / "shadow", pub = tmp / "pub", target = pub / "target.log",
                 watched = tmp / "watched", name = watched / "app.log";
  fs::create_directories(secret);
  fs::permissions(secret, fs::perms::owner_all);
  tqtest::WriteFile(shadow, "root:secret\n");
  fs::permissions(shadow, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(pub);
  fs::create_directories(watched);
  auto link = [](const fs::path& to, const fs::path& at, uid_t owner) {
    fs::create_symlink(to, at);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> swap;  // run right after the administrator's link was read
    fs::path refused;            // the link refused; none when the file the link named is read
  };
  const Case cases[] = {
      {"the name, for a link of uid 65534 to a root-only file",
       [&] {
         fs::rename(name, watched / "app.old");
         link(shadow, name, 65534);
       },
       {}},
      {"the target, for a link of uid 65534 to a root-only file",
       [&] {
         fs::rename(target, pub / "target.old");
         link(shadow, target, 65534);
       },
       target},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p : {name, watched / "app.old", target, pub / "target.old"}) fs::remove(p);
    tqtest::WriteFile(target, "public\n");
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    link(target, name, 0);
    bool swapped = false;
    SetLinkReadHookForTests([&](const std::string& read) {
      if (read != name.string() || swapped) return;
      swapped = true;
      c.swap();
    });
    RefusedLink refused;
    errno = 0;
    const int fd = OpenWatchedFile(W(name), &refused);
    SetLinkReadHookForTests(nullptr);
    ASSERT_TRUE(swapped);
    if (c.refused.empty()) {
      ASSERT_GE(fd, 0) << std::strerror(errno);
      char buf[64];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "public\n");
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, EPERM);
      EXPECT_EQ(refused.link, W(c.refused));
      EXPECT_EQ(refused.linkOwner, 65534u);
      EXPECT_EQ(refused.file, W(shadow));
      EXPECT_EQ(refused.fileOwner, 0u);
    }
  }
}

TEST(IsSameFileName, ComparesTheLastComponentExactly) {
  struct Case {
    const wchar_t* path;
    bool same;
  };
  const Case cases[] = {{L"/d/tqagent.ini", true},      {L"tqagent.ini", true},
                        {L"/d/TQAGENT.INI", false},     {L"/d/tqagent-effective.ini", false},
                        {L"/d/tqagent.ini.bak", false}, {L"/tqagent.ini/x", false},
                        {L"/d/xtqagent.ini", false}};
  for (const auto& c : cases) EXPECT_EQ(IsSameFileName(c.path, L"tqagent.ini"), c.same) << c.path;
}

class FileMonitorTest : public ::testing::Test {
 protected:
  // Each callback notes what the watched name held at that moment.
  FileMonitor::Callback Callback() {
    return [this] {
      struct stat st;
      const bool regular = ::stat(ini_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(regular ? tqtest::ReadFile(ini_) : "<none>");
      changed_.notify_all();
    };
  }
  bool WaitFor(std::function<bool(const std::vector<std::string>&)> done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return done(seen_); });
  }
  bool WaitCount(size_t n) {
    return WaitFor([n](const std::vector<std::string>& s) { return s.size() >= n; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  tqtest::TempDir tmp_;
  const fs::path ini_ = tmp_ / "tqagent.ini";
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

TEST_F(FileMonitorTest, BurstIsReportedOnceAfterItSettles) {
  // Far longer than the writes' spacing, so that they stay one burst on a loaded machine.
  constexpr auto period = 500ms;
  FileMonitor monitor(Callback(), period.count());
  monitor.Start(W(tmp_.path()), L"tqagent.ini");

  std::chrono::steady_clock::time_point lastWrite;
  for (const char* text : {"a", "ab", "abc"}) {
    lastWrite = std::chrono::steady_clock::now();
    tqtest::WriteFile(ini_, text);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(WaitCount(1));
  EXPECT_GE(std::chrono::steady_clock::now() - lastWrite, period);
  std::this_thread::sleep_for(2 * period);
  EXPECT_EQ(Seen(), std::vector<std::string>({"abc"}));

  monitor.Stop();
  tqtest::WriteFile(ini_, "after stop");
  std::this_thread::sleep_for(period);
  EXPECT_EQ(Seen().size(), 1u);
}

TEST_F(FileMonitorTest, OnlyTheWatchedNameCounts) {
  // A write is two steps (emptied, then written): long enough that the monitor never finds the file
  // settled in between on a loaded machine, which would report it empty.
  constexpr auto period = 200ms;
  FileMonitor monitor(Callback(), period.count());
  monitor.Start(W(tmp_.path()), L"tqagent.ini");
  for (const char* other : {"tqagent-effective.ini", "TQAGENT.INI", "tqagent.ini.bak"})
    tqtest::WriteFile(tmp_ / other, "other");
  tqtest::WriteFile(ini_, "mine");
  ASSERT_TRUE(WaitCount(1));
  std::this_thread::sleep_for(2 * period);
  EXPECT_EQ(Seen(), std::vector<std::string>({"mine"}));
}

TEST_F(FileMonitorTest, SameSizeRewriteIsReported) {
  FileMonitor monitor(Callback(), 30);
  monitor.Start(W(tmp_.path()), L"tqagent.ini");
  tqtest::WriteFile(ini_, "aaaa");
  ASSERT_TRUE(WaitFor([](const std::vector<std::string>& s) { return !s.empty() && s.back() == "aaaa"; }));
  // Same size, same second, same mode: only the finer state tells it apart. Written over in one
  // step, so that the file is never seen emptied.
  std::fstream(ini_, std::ios::in | std::ios::out | std::ios::binary) << "bbbb";
  EXPECT_TRUE(WaitFor([](const std::vector<std::string>& s) { return s.back() == "bbbb"; }));
}

TEST_F(FileMonitorTest, FirstChangeIsReportedAndAnUnchangedFileIsNot) {
  tqtest::WriteFile(ini_, "x");
  FileMonitor monitor(Callback(), 10);        // not started: checked by hand
  EXPECT_TRUE(monitor.HasChanged(W(ini_)));   // against the zero state of a new watcher
  EXPECT_FALSE(monitor.HasChanged(W(ini_)));  // nothing of it changed since
  ::chmod(ini_.c_str(), 0600);
  EXPECT_TRUE(monitor.HasChanged(W(ini_)));
  EXPECT_TRUE(monitor.HasChanged(W(tmp_ / "missing")));  // gone: its owner must hear of it
}

// Only size, modification time and mode tell a change. A new link, or an owner or mode set to what they
// were, alter nothing in the file, and every pass they caused would restart the file-log collector.
TEST_F(FileMonitorTest, MetadataThatAltersNothingIsNoChange) {
  tqtest::WriteFile(ini_, "x");
  ::chmod(ini_.c_str(), 0644);
  struct stat st {};
  ASSERT_EQ(::stat(ini_.c_str(), &st), 0);
  FileMonitor monitor(Callback(), 10);
  EXPECT_TRUE(monitor.HasChanged(W(ini_)));
  const fs::path link = tmp_ / "tqagent.ini.link";
  struct Case {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"hard link added", [&] { fs::create_hard_link(ini_, link); }},
      {"same owner", [&] { ASSERT_EQ(::chown(ini_.c_str(), st.st_uid, st.st_gid), 0); }},
      {"same mode", [&] { ::chmod(ini_.c_str(), 0644); }},
      {"hard link removed", [&] { fs::remove(link); }},
  };
  for (const auto& c : cases) {
    std::this_thread::sleep_for(20ms);  // past the file system's time granularity: the change time moves
    c.act();
    EXPECT_FALSE(monitor.HasChanged(W(ini_))) << c.what;
  }
  tqtest::WriteFile(ini_, "y");
  EXPECT_TRUE(monitor.HasChanged(W(ini_)));
}

TEST_F(FileMonitorTest, DeletionAndRecreationAreBothReported) {
  FileMonitor monitor(Callback(), 30);
  monitor.Start(W(tmp_.path()), L"tqagent.ini");
  tqtest::WriteFile(ini_, "one");
  ASSERT_TRUE(WaitFor([](const std::vector<std::string>& s) { return !s.empty() && s.back() == "one"; }));
  fs::remove(ini_);
  ASSERT_TRUE(WaitFor([](const std::vector<std::string>& s) { return s.back() == "<none>"; }));
  tqtest::WriteFile(tmp_ / "tqagent.ini.tmp", "two");
  fs::rename(tmp_ / "tqagent.ini.tmp", ini_);  // a rename onto the watched name
  ASSERT_TRUE(WaitFor([](const std::vector<std::string>& s) { return s.back() == "two"; }));
}

TEST_F(FileMonitorTest, FifoAtTheWatchedNameDoesNotBlockTheWatcher) {
  FileMonitor monitor(Callback(), 20);
  monitor.Start(W(tmp_.path()), L"tqagent.ini");
  ASSERT_EQ(::mkfifo(ini_.c_str(), 0600), 0);
  std::this_thread::sleep_for(50ms);
  fs::remove(ini_);
  tqtest::WriteFile(ini_, "real");
  EXPECT_TRUE(WaitFor([](const std::vector<std::string>& s) { return !s.empty() && s.back() == "real"; }));
}

TEST_F(FileMonitorTest, StartPassesOnAMissingDirectory) {
  FileMonitor monitor(Callback(), 30);
  EXPECT_THROW(monitor.Start(W(tmp_ / "missing"), L"tqagent.ini"), std::invalid_argument);
}

}  // namespace
