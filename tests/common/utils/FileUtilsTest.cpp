// Folder copies and removals for backup, rollback and download folders on real trees with links, times and
// read-only entries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "common/utils/FileUtils.h"
#include "common/utils/UniqueFd.h"
#include "common/utils/Utf8.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using tqagent::CopyDirectory;
using tqagent::RemoveTree;
using tqtest::ReadFile;
using tqtest::WriteFile;

struct stat Lstat(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

void SetTime(const fs::path& path, time_t seconds, long nanoseconds = 0) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::wstring W(const fs::path& path) { return path.wstring(); }

class CopyDirectoryTest : public ::testing::Test {
 protected:
  fs::path Src() const { return tmp_ / "src"; }
  fs::path Dst() const { return tmp_ / "dst"; }
  tqtest::TempDir tmp_;
};

TEST_F(CopyDirectoryTest, CopiesOnlyChangedEntriesAndKeepsTheirTimesAndModes) {
  fs::create_directories(Src() / "sub");
  WriteFile(Src() / "same.txt", "new");
  SetTime(Src() / "same.txt", 1700000000, 500);
  WriteFile(Src() / "changed.txt", "new");
  SetTime(Src() / "changed.txt", 1700000100, 123456789);
  fs::permissions(Src() / "changed.txt", fs::perms(0640));
  WriteFile(Src() / "sub" / "deep.txt", "deep");
  SetTime(Src() / "sub" / "deep.txt", 1700000200);
  fs::permissions(Src() / "sub", fs::perms(0750));

  fs::create_directories(Dst());
  WriteFile(Dst() / "same.txt", "new");
  SetTime(Dst() / "same.txt", 1700000000, 999);  // the same second
  const ino_t sameInode = Lstat(Dst() / "same.txt").st_ino;
  WriteFile(Dst() / "changed.txt", "old");
  SetTime(Dst() / "changed.txt", 1600000000);
  fs::permissions(Dst() / "changed.txt", fs::perms(0444));
  WriteFile(Dst() / "only-here.txt", "stays");

  EXPECT_TRUE(CopyDirectory(W(Src()), W(Dst())));
  EXPECT_EQ(Lstat(Dst() / "same.txt").st_ino, sameInode) << "the same bytes from the same second: left alone";
  EXPECT_EQ(ReadFile(Dst() / "changed.txt"), "new") << "a read-only file is replaced";
  EXPECT_EQ(Lstat(Dst() / "changed.txt").st_mtim.tv_sec, 1700000100);
  EXPECT_EQ(Lstat(Dst() / "changed.txt").st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(Lstat(Dst() / "changed.txt").st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(Dst() / "sub" / "deep.txt"), "deep");
  EXPECT_EQ(Lstat(Dst() / "sub" / "deep.txt").st_mtim.tv_sec, 1700000200);
  EXPECT_EQ(Lstat(Dst() / "sub").st_mode & 07777, 0750u) << "a new folder takes the source folder's mode";
  EXPECT_EQ(ReadFile(Dst() / "only-here.txt"), "stays");

  // A second copy finds nothing to do, even in a destination folder that is read-only.
  fs::permissions(Dst() / "sub", fs::perms(0555));
  WriteFile(Src() / "sub" / "deep.txt", "deeper");
  SetTime(Src() / "sub" / "deep.txt", 1700000300);
  EXPECT_TRUE(CopyDirectory(W(Src()), W(Dst())));
  EXPECT_EQ(ReadFile(Dst() / "sub" / "deep.txt"), "deeper");
  EXPECT_EQ(Lstat(Dst() / "sub").st_mode & 07777, 0555u) << "the folder's mode is given back";
  fs::permissions(Dst() / "sub", fs::perms(0755));
}

// A failed installation may replace a file within the second of its original's time, with as many bytes
// or a mode of its own: the rollback restores it all the same.
TEST_F(CopyDirectoryTest, AnEntryChangedWithinTheSecondOfItsTimeIsCopiedAgain) {
  fs::create_directories(Src());
  fs::create_directories(Dst());
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, bool source)> make;
    std::string expected;  // the destination's bytes or link target afterwards
  };
  const Case cases[] = {
      {"other bytes of the same size",
       [](const fs::path& at, bool source) { WriteFile(at, source ? "agent of today" : "agent of failure"); },
       "agent of today"},
      {"other bytes of another size",
       [](const fs::path& at, bool source) { WriteFile(at, source ? "agent" : "agent of the failed installation"); },
       "agent"},
      {"the same bytes with another mode",
       [](const fs::path& at, bool source) {
         WriteFile(at, "agent");
         fs::permissions(at, fs::perms(source ? 0755 : 0777));
       },
       "agent"},
      {"a link to another target",
       [](const fs::path& at, bool source) { fs::create_symlink(source ? "agent.real" : "elsewhere", at); },
       "agent.real"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path from = Src() / "entry";
    const fs::path to = Dst() / "entry";
    fs::remove(from);
    fs::remove(to);
    c.make(from, true);
    c.make(to, false);
    SetTime(from, 1700000000, 100);
    SetTime(to, 1700000000, 900);
    EXPECT_TRUE(CopyDirectory(W(Src()), W(Dst())));
    EXPECT_EQ(fs::is_symlink(to) ? fs::read_symlink(to).string() : ReadFile(to), c.expected);
    EXPECT_EQ(Lstat(to).st_mode, Lstat(from).st_mode);
    EXPECT_EQ(Lstat(to).st_mtim.tv_nsec, 100);
  }
}

TEST_F(CopyDirectoryTest, LinksAreCopiedAsLinksAndNeverFollowed) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside / "folder");
  WriteFile(outside / "secret", "secret");
  WriteFile(outside / "victim", "victim");
  fs::create_directories(Src());
  fs::create_symlink(outside / "secret", Src() / "file-link");
  fs::create_symlink(outside / "folder", Src() / "folder-link");
  fs::create_symlink("missing", Src() / "dangling");
  SetTime(Src() / "file-link", 1700000000);
  WriteFile(Src() / "conf", "conf");
  SetTime(Src() / "conf", 1700000000);
  // The destination holds a link where the source has a file, even from the same second.
  fs::create_directories(Dst());
  fs::create_symlink(outside / "victim", Dst() / "conf");
  SetTime(Dst() / "conf", 1700000000);

  EXPECT_TRUE(CopyDirectory(W(Src()), W(Dst())));
  EXPECT_TRUE(fs::is_symlink(Dst() / "file-link"));
  EXPECT_EQ(fs::read_symlink(Dst() / "file-link"), outside / "secret");
  EXPECT_EQ(Lstat(Dst() / "file-link").st_mtim.tv_sec, 1700000000);
  EXPECT_TRUE(fs::is_symlink(Dst() / "folder-link")) << "a link to a folder is not descended into";
  EXPECT_EQ(fs::read_symlink(Dst() / "dangling"), "missing");
  EXPECT_FALSE(fs::is_symlink(Dst() / "conf"));
  EXPECT_EQ(ReadFile(Dst() / "conf"), "conf");
  EXPECT_EQ(ReadFile(outside / "victim"), "victim") << "the link's target is untouched";

  // A destination folder that is a link is refused rather than written through.
  fs::create_directories(Src() / "sub");
  fs::create_symlink(outside / "folder", Dst() / "sub");
  WriteFile(Src() / "sub" / "planted", "x");
  EXPECT_THROW(CopyDirectory(W(Src()), W(Dst())), std::runtime_error);
  EXPECT_FALSE(fs::exists(outside / "folder" / "planted"));
}

TEST_F(CopyDirectoryTest, RefusesAMissingSourceAndADestinationThatIsNoFolder) {
  try {
    CopyDirectory(W(Src()), W(Dst()));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Source path " + Src().string() + " does not exist");
  }
  EXPECT_FALSE(fs::exists(Dst())) << "nothing is created";

  fs::create_directories(Src());
  WriteFile(Dst(), "a file");
  try {
    CopyDirectory(W(Src()), W(Dst()));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot overwrite non-directory '" + Dst().string() + "' with directory '" + Src().string() + "'");
  }
  EXPECT_THROW(CopyDirectory(W(Src()), W(tmp_ / "no" / "parent")), fs::filesystem_error);
}

TEST(RemoveTree, DeletesLinksNotTheirTargets) {
  tqtest::TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directory(outside);
  WriteFile(outside / "keep.txt", "keep");
  ::chmod((outside / "keep.txt").c_str(), 0400);
  ::chmod(outside.c_str(), 0750);

  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "sub" / "deeper");
  WriteFile(tree / "sub" / "readonly.txt", "x");
  ::chmod((tree / "sub" / "readonly.txt").c_str(), 0400);
  fs::create_directory_symlink(outside, tree / "sub" / "link-to-dir");
  fs::create_symlink(outside / "keep.txt", tree / "link-to-file");
  fs::create_symlink(dir / "missing", tree / "dangling");
  fs::create_hard_link(outside / "keep.txt", tree / "hardlink.txt");
  ::chmod((tree / "sub" / "deeper").c_str(), 0500);
  ::chmod((tree / "sub").c_str(), 0500);

  EXPECT_TRUE(RemoveTree(W(tree)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "keep");
  struct stat st {};
  ASSERT_EQ(::stat((outside / "keep.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);  // the hard-linked file was never chmodded
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  EXPECT_FALSE(RemoveTree(W(dir / "nothing-here")));
  fs::create_symlink(outside, dir / "top-link");
  EXPECT_TRUE(RemoveTree(W(dir / "top-link")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

// A chain of folders `levels` deep below `top`, with a file at the bottom, made one level below the
// other through descriptors (a path that deep is longer than any path the system takes).
void MakeDeepFolder(const fs::path& top, int levels) {
  fs::create_directory(top);
  tqagent::UniqueFd current(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < levels && current.valid(); ++i) {
    ASSERT_EQ(mkdirat(current.get(), "d", 0755), 0) << i;
    current = tqagent::UniqueFd(openat(current.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ASSERT_TRUE(current.valid());
  const tqagent::UniqueFd bottom(openat(current.get(), "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(bottom.valid());
}

// However deep a tree is, removing it costs neither stack nor more than a few descriptors.
TEST(RemoveTree, AFolderOfAnyDepthGoesWithAFewDescriptors) {
  tqtest::TempDir dir(tqtest::MemoryTempBase());
  MakeDeepFolder(dir / "deep", 30000);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit few{32, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  const bool removed = RemoveTree(W(dir / "deep"));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_TRUE(removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "deep")));
}

// Folders at names that others may know: only a real folder of this user that others cannot write goes.
TEST(RemovePrivateFolder, RemovesOnlyARealFolderOfItsOwnThatOthersCannotWrite) {
  tqtest::TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directory(outside);
  WriteFile(outside / "keep", "keep");
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string why;  // empty: nothing is left
  };
  const Case cases[] = {
      {"its own",
       [](const fs::path& p) {
         fs::create_directories(p / "sub");
         WriteFile(p / "sub" / "file", "x");
         fs::permissions(p / "sub", fs::perms(0500));
         fs::permissions(p, fs::perms(0700));
       },
       ""},
      {"missing", [](const fs::path&) {}, ""},
      {"a link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }, "it is a link"},
      {"a file", [](const fs::path& p) { WriteFile(p, "x"); }, "it is no folder"},
      {"a folder that the group may write",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms(0770));
       },
       "group or others may write it"},
      {"another account's",
       [&](const fs::path& p) {
         fs::create_directory(p);
         if (root) ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       root ? "it belongs to uid 65534" : ""},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    c.make(path);
    std::string why;
    EXPECT_EQ(tqagent::RemovePrivateFolder(W(path), why), c.why.empty()) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), !c.why.empty()) << c.name;
  }
  EXPECT_EQ(ReadFile(outside / "keep"), "keep");
}

// Every entry below `folder`, links not followed: path, mode, owner and link target.
std::string Tree(const fs::path& folder) {
  std::string text;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const struct stat st = Lstat(it->path());
    text += it->path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
    if (S_ISLNK(st.st_mode)) text += " -> " + fs::read_symlink(it->path()).string();
    text += "\n";
  }
  return text;
}

// The lines that MakePrivateFolder gives, one after the other, or its refusal.
std::string MadeOrRefused(const fs::path& path) {
  try {
    std::string lines;
    for (const auto& line : tqagent::MakePrivateFolder(W(path)))
      lines += (lines.empty() ? "" : "\n") + tqagent::ToUtf8(line);
    return lines;
  } catch (const tqagent::FolderRefused& e) {
    return e.what();
  }
}

// A folder for a program's own data: made 0700, tightened when others may use it, refused when it is
// another account's or shared by all (a data or log folder pointed at /tmp must not close /tmp).
TEST(MakePrivateFolder, MakesTightensOrRefuses) {
  tqtest::TempDir dir;
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    mode_t mode;          // afterwards; 0 when refused
    std::string outcome;  // the log line or the refusal, after the folder's path
  };
  const auto madeWith = [](mode_t mode) {
    return [mode](const fs::path& p) {
      fs::create_directory(p);
      fs::permissions(p, fs::perms(mode));
    };
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, 0700, ""},
      {"private", madeWith(0700), 0700, ""},
      {"open", madeWith(0755), 0700, " was open to other accounts (mode 0755); it is now 0700."},
      {"setgid and open", madeWith(02770), 02700, " was open to other accounts (mode 2770); it is now 2700."},
      {"shared", madeWith(01777), 0, " is shared by every account (sticky); it is not used."},
      {"another account's",
       [&](const fs::path& p) {
         madeWith(0700)(p);
         if (root) ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       root ? mode_t{0} : mode_t{0700},
       root ? " belongs to uid 65534, not to this program's account (uid 0); it is not used." : ""},
  };
  const mode_t umask = ::umask(0);
  for (const auto& c : cases) {
    const fs::path path = dir / c.name / "data";
    fs::create_directory(dir / c.name);
    // Under umask 0 it would be every account's to write, which refuses what is below it.
    fs::permissions(dir / c.name, fs::perms(0700));
    c.make(path);
    const mode_t before = fs::exists(path) ? Lstat(path).st_mode & 07777 : 0;
    EXPECT_EQ(MadeOrRefused(path), c.outcome.empty() ? "" : "The folder " + path.string() + c.outcome) << c.name;
    EXPECT_EQ(Lstat(path).st_mode & 07777, c.mode ? c.mode : before) << c.name;
  }
  ::umask(umask);
}

// Every level of the path, and every link on the way, is judged from "/" down: only root's and this
// account's, and none that others may write unless it is sticky and the next level is root's or this
// account's. A reader judges the same levels. What is refused is neither made nor changed.
TEST(MakePrivateFolder, JudgesEveryLevelAndLinkOfThePathFromTheRoot) {
  tqtest::TempDir dir;
  const bool root = geteuid() == 0;
  const auto folder = [](const fs::path& p, mode_t mode, uid_t owner = 0) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms(mode));
    if (owner != 0) ASSERT_EQ(chown(p.c_str(), owner, owner), 0) << p;
  };
  const auto link = [](const fs::path& target, const fs::path& p, uid_t owner = 0) {
    fs::create_directory_symlink(target, p);
    if (owner != 0) ASSERT_EQ(lchown(p.c_str(), owner, owner), 0) << p;
  };
  const std::string notTrusted =
      " belongs to uid 65534, not to root or this program's account (uid 0); it is not used.";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // below the case's own folder
    std::string path;                           // of the folder, below the case's own folder
    std::string made;                           // where the folder is then made; empty when it is refused
    std::function<std::string(const fs::path&)> refusal;
    bool otherAccount;  // needs root to prepare
  };
  const auto none = [](const fs::path&) { return std::string(); };
  const Case cases[] = {
      {"levels of root", [&](const fs::path& b) { folder(b / "a", 0755); }, "a/data", "a/data", none, false},
      {"a level of another account", [&](const fs::path& b) { folder(b / "other", 0755, 65534); }, "other/data", "",
       [&](const fs::path& b) {
         return "The folder " + (b / "other").string() + " in the path of " + (b / "other/data").string() + notTrusted;
       },
       true},
      {"a level that others may write", [&](const fs::path& b) { folder(b / "open", 0777); }, "open/data", "",
       [](const fs::path& b) {
         return "The folder " + (b / "open").string() + " in the path of " + (b / "open/data").string() +
                " is writable by other accounts (mode 0777); it is not used.";
       },
       false},
      {"a level that its group may write", [&](const fs::path& b) { folder(b / "group", 0770); }, "group/data", "",
       [](const fs::path& b) {
         return "The folder " + (b / "group").string() + " in the path of " + (b / "group/data").string() +
                " is writable by other accounts (mode 0770); it is not used.";
       },
       false},
      {"a sticky level, then root's own folder",
       [&](const fs::path& b) {
         folder(b / "tmp", 01777);
         folder(b / "tmp/mine", 0700);
       },
       "tmp/mine/data", "tmp/mine/data", none, false},
      {"a sticky level, then another account's folder",
       [&](const fs::path& b) {
         folder(b / "tmp", 01777);
         folder(b / "tmp/theirs", 0700, 65534);
       },
       "tmp/theirs/data", "",
       [&](const fs::path& b) {
         return "The folder " + (b / "tmp/theirs").string() + " in the path of " + (b / "tmp/theirs/data").string() +
                notTrusted;
       },
       true},
      {"a link of another account on the way",
       [&](const fs::path& b) {
         folder(b / "target", 0755);
         link(b / "target", b / "link", 65534);
       },
       "link/data", "",
       [&](const fs::path& b) {
         return "The link " + (b / "link").string() + " in the path of " + (b / "link/data").string() + notTrusted;
       },
       true},
      {"a link of root on the way",
       [&](const fs::path& b) {
         folder(b / "target", 0755);
         link(b / "target", b / "link");
       },
       "link/data", "target/data", none, false},
      {"a link of root into another account's folder",
       [&](const fs::path& b) {
         folder(b / "theirs/inner", 0755);
         ASSERT_EQ(chown((b / "theirs").c_str(), 65534, 65534), 0);
         link(b / "theirs/inner", b / "link");
       },
       "link/data", "",
       [&](const fs::path& b) {
         return "The folder " + (b / "theirs").string() + " in the path of " + (b / "link/data").string() + notTrusted;
       },
       true},
      {"the folder itself a link of another account to root's folder",
       [&](const fs::path& b) {
         folder(b / "victim", 0755);
         link(b / "victim", b / "data", 65534);
       },
       "data", "", [&](const fs::path& b) { return "The link " + (b / "data").string() + notTrusted; }, true},
      {"\"..\" after a link is the parent of where the link led",
       [&](const fs::path& b) {
         folder(b / "safe/inner", 0755);
         link("safe/inner", b / "up");
       },
       "up/../data", "safe/data", none, false},
  };
  for (const auto& c : cases) {
    if (c.otherAccount && !root) continue;
    const fs::path base = dir / c.name;
    fs::create_directory(base);
    fs::permissions(base, fs::perms(0755));
    c.make(base);
    const std::string before = Tree(base);
    const fs::path path = base / c.path;
    const std::string refusal = c.refusal(base);
    EXPECT_EQ(tqagent::RefusalToRead(W(path)), refusal) << c.name;
    EXPECT_EQ(MadeOrRefused(path), refusal) << c.name;
    if (c.made.empty()) {
      EXPECT_EQ(Tree(base), before) << c.name;
    } else {
      EXPECT_EQ(Lstat(base / c.made).st_mode & 07777, 0700u) << c.name;
      EXPECT_FALSE(fs::exists(fs::symlink_status(base / "data"))) << c.name << ": made where the path leads";
    }
  }
}

// A folder that others could write may hold what they put there: once nobody else can write it, every
// link, every entry that is not a plain file or folder, every file with a second name and everything
// of another account goes, each with a warning, and nothing is followed. The program's own files and
// folders stay, and a folder that others could only read keeps everything.
TEST(MakePrivateFolder, RemovesWhatOthersCouldLeaveInAFolderThatItTightens) {
  tqtest::TempDir dir;
  const bool root = geteuid() == 0;
  const fs::path outside = dir / "outside";
  fs::create_directory(outside);
  WriteFile(outside / "victim", "root's own");
  WriteFile(outside / "keep", "kept");
  const auto fill = [&](const fs::path& folder, mode_t mode) {
    fs::create_directory(folder);
    fs::create_symlink(outside / "victim", folder / "link");
    fs::create_symlink(outside / "created", folder / "dangling");
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(link((outside / "keep").c_str(), (folder / "second-name").c_str()), 0);
    WriteFile(folder / "mine", "own");
    fs::create_directory(folder / "my-folder");
    fs::create_symlink(outside / "victim", folder / "my-folder" / "inner-link");
    if (root) {
      WriteFile(folder / "their-file", "planted");
      ASSERT_EQ(chown((folder / "their-file").c_str(), 65534, 65534), 0);
      fs::create_directory(folder / "their-folder");
      fs::create_symlink(outside, folder / "their-folder" / "out");
      WriteFile(folder / "their-folder" / "file", "planted");
      ASSERT_EQ(chown((folder / "their-folder").c_str(), 65534, 65534), 0);
    }
    fs::permissions(folder, fs::perms(mode));
  };
  const fs::path open = dir / "open";
  fill(open, 0777);
  const std::vector<std::wstring> lines = tqagent::MakePrivateFolder(W(open));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(tqagent::ToUtf8(lines[0]),
            "The folder " + open.string() + " was open to other accounts (mode 0777); it is now 0700.");
  std::set<std::string> removals;
  for (size_t i = 1; i < lines.size(); ++i) removals.insert(tqagent::ToUtf8(lines[i]));
  const auto removal = [&](const char* name, const std::string& why) {
    return "The entry " + (open / name).string() + " in a folder that was open to other accounts is removed: " + why +
           ".";
  };
  const auto copied = [](const fs::path& file) {
    return "The file " + file.string() +
           " in a folder that was open to other accounts is replaced by a private copy: it has 2 names. Check it "
           "and change the secrets it holds.";
  };
  std::set<std::string> expected = {removal("link", "it is a link of uid 0"),
                                    removal("dangling", "it is a link of uid 0"),
                                    removal("fifo", "it is not a plain file or folder"), copied(open / "second-name")};
  if (root) {
    expected.insert(removal("their-file", "it belongs to uid 65534"));
    expected.insert(removal("their-folder", "it belongs to uid 65534"));
  }
  EXPECT_EQ(removals, expected);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(open)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"mine", "my-folder", "second-name"}));
  EXPECT_EQ(ReadFile(open / "mine"), "own");
  EXPECT_EQ(ReadFile(open / "second-name"), "kept");
  EXPECT_EQ(Lstat(open / "second-name").st_nlink, 1u);
  EXPECT_TRUE(fs::is_symlink(open / "my-folder" / "inner-link")) << "its own folders are judged when they are used";
  EXPECT_EQ(ReadFile(outside / "victim"), "root's own");
  EXPECT_EQ(ReadFile(outside / "keep"), "kept");
  EXPECT_FALSE(fs::exists(outside / "created"));

  // Nobody else could have put anything there; only the file with a second name is copied.
  const fs::path readable = dir / "readable";
  fill(readable, 0755);
  const fs::path secondName = readable / "second-name";
  std::string before = Tree(readable);
  const std::string listed = secondName.string() + " " + std::to_string(Lstat(secondName).st_mode) + " ";
  before.replace(before.find(listed), listed.size(), secondName.string() + " " + std::to_string(S_IFREG | 0600) + " ");
  const std::vector<std::wstring> tightened = tqagent::MakePrivateFolder(W(readable));
  ASSERT_EQ(tightened.size(), 2u);
  EXPECT_EQ(tqagent::ToUtf8(tightened[1]), copied(secondName));
  EXPECT_EQ(Tree(readable), before);
}

// A plain file of the program's own that others could write while the folder was open to them, or that
// has a second name, may be held open by them, or read through that name, after the folder is closed:
// it is replaced by a private copy of what it holds, with its time, and the warning says to change the
// secrets in it. What others write through a descriptor they kept reaches the old file only. A private
// file with one name, or one that others could only read, is used in place.
TEST(MakePrivateFolder, FilesThatOthersCouldStillReachAreReplacedByPrivateCopies) {
  tqtest::TempDir dir;
  const fs::path folder = dir / "data";
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(folder);
  fs::create_directory(elsewhere);
  struct Case {
    const char* name;
    mode_t mode;
    bool secondName;
    std::string why;  // empty: used in place
  };
  const Case cases[] = {
      {"tqagent.ini", 0666, false, "group or others may write it (mode 0666)"},
      {"group.ini", 0620, true, "group or others may write it (mode 0620) and it has 2 names"},
      {"linked.ini", 0644, true, "it has 2 names"},
      {"private.ini", 0600, false, ""},
      {"readable.ini", 0644, false, ""},
  };
  std::map<std::string, tqagent::UniqueFd> writers;
  std::map<std::string, ino_t> inodes;
  std::set<std::string> expected;
  for (const auto& c : cases) {
    const fs::path file = folder / c.name;
    WriteFile(file, std::string("[server]\npassword = ") + c.name + "\n");
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    if (c.secondName) ASSERT_EQ(link(file.c_str(), (elsewhere / c.name).c_str()), 0);
    SetTime(file, 1000000000);
    inodes[c.name] = Lstat(file).st_ino;
    // As another account would keep it while it could.
    writers[c.name] = tqagent::UniqueFd(open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writers[c.name].valid()) << c.name;
    if (!c.why.empty()) {
      expected.insert("The file " + file.string() +
                      " in a folder that was open to other accounts is replaced by a "
                      "private copy: " +
                      c.why + ". Check it and change the secrets it holds.");
    }
  }
  fs::permissions(folder, fs::perms(0777));

  const std::vector<std::wstring> lines = tqagent::MakePrivateFolder(W(folder));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(tqagent::ToUtf8(lines[0]),
            "The folder " + folder.string() + " was open to other accounts (mode 0777); it is now 0700.");
  std::set<std::string> copies;
  for (size_t i = 1; i < lines.size(); ++i) copies.insert(tqagent::ToUtf8(lines[i]));
  EXPECT_EQ(copies, expected);

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename().string());
  std::set<std::string> names;
  for (const auto& c : cases) names.insert(c.name);
  EXPECT_EQ(left, names) << "no hidden file is left";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder / c.name;
    const std::string content = std::string("[server]\npassword = ") + c.name + "\n";
    const struct stat st = Lstat(file);
    EXPECT_EQ(ReadFile(file), content);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    if (c.why.empty()) {
      EXPECT_EQ(st.st_ino, inodes[c.name]);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      continue;
    }
    EXPECT_NE(st.st_ino, inodes[c.name]);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    const std::string planted = "[filelog|theirs]\ndirectory = /root\n";
    ASSERT_EQ(pwrite(writers[c.name].get(), planted.data(), planted.size(), 0), static_cast<ssize_t>(planted.size()));
    EXPECT_EQ(ReadFile(file), content);
    if (c.secondName) EXPECT_EQ(Lstat(elsewhere / c.name).st_ino, inodes[c.name]);
  }
}

// The races that the descriptors and the way back up close: a folder swapped for a link to another folder
// while it is being emptied, or moved out of the tree. The deletions that follow stay in the folder that
// was opened, and the walk never goes on in a folder it did not come from.
const std::function<void(const std::string&)>* g_midway = nullptr;

void Midway(const std::string& deleted) { (*g_midway)(deleted); }

TEST(RemoveTree, AFolderSwappedOrMovedMidwaySendsNoDeletionOutOfTheTree) {
  struct Case {
    const char* what;
    fs::path opened;  // below the tree: the folder whose first deletion sets the change off
    std::function<void(const fs::path& dir)> change;
    fs::path emptied;  // where the opened folder is afterwards
  } cases[] = {
      {"swapped for a link", "sub",
       [](const fs::path& dir) {
         fs::rename(dir / "tree" / "sub", dir / "tree" / "sub.moved");
         fs::create_directory_symlink(dir / "outside", dir / "tree" / "sub");
       },
       fs::path("tree") / "sub.moved"},
      {"moved out of the tree", fs::path("a") / "b" / "c",
       [](const fs::path& dir) { fs::rename(dir / "tree" / "a" / "b", dir / "outside" / "b"); },
       fs::path("outside") / "b" / "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tqtest::TempDir dir;
    const fs::path opened = dir / "tree" / c.opened;
    fs::create_directories(dir / "outside");
    fs::create_directories(opened);
    for (const char* name : {"1", "2", "3"}) {
      WriteFile(dir / "outside" / name, "keep");
      WriteFile(opened / name, "x");
    }
    bool changed = false;
    const std::function<void(const std::string&)> midway = [&](const std::string& deleted) {
      if (changed || fs::path(deleted).parent_path() != opened) return;
      changed = true;
      c.change(dir.path());
    };
    g_midway = &midway;
    tqagent::SetRemoveTreeHookForTests(Midway);
    const bool removed = RemoveTree(W(dir / "tree"));
    tqagent::SetRemoveTreeHookForTests(nullptr);
    ASSERT_TRUE(changed);
    EXPECT_FALSE(removed) << "what stands in the folder's place, or the folder it left, stays";
    for (const char* name : {"1", "2", "3"}) EXPECT_EQ(ReadFile(dir / "outside" / name), "keep") << name;
    EXPECT_FALSE(fs::exists(dir / c.emptied) && !fs::is_empty(dir / c.emptied)) << "the opened folder was emptied";
  }
}

}  // namespace
