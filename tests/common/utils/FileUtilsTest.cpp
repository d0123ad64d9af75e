// Folder copies for backup and rollback on real trees with links, times and read-only entries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/utils/FileUtils.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using tqagent::CopyDirectory;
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
  WriteFile(Dst() / "same.txt", "old");
  SetTime(Dst() / "same.txt", 1700000000, 999);  // the same second
  WriteFile(Dst() / "changed.txt", "old");
  SetTime(Dst() / "changed.txt", 1600000000);
  fs::permissions(Dst() / "changed.txt", fs::perms(0444));
  WriteFile(Dst() / "only-here.txt", "stays");

  EXPECT_TRUE(CopyDirectory(W(Src()), W(Dst())));
  EXPECT_EQ(ReadFile(Dst() / "same.txt"), "old") << "same modification second: left alone";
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

}  // namespace
