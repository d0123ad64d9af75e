// The file that remembers the scripts refused as ones that another account could write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/scriptlog/ScriptTrust.h"
#include "tests/common/scriptlog/ScriptTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

using namespace tqagent;
namespace fs = std::filesystem;

// Written only as a fresh private file renamed over the old one: what stands at its name (a link, say)
// is replaced, never written through. Read back, a line that names no file costs only itself.
TEST(ScriptTrust, TheMemoryIsNeverWrittenThroughALinkAndADamagedLineCostsOnlyItself) {
  tqtest::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path data = tmp / "data", scripts = tmp / "scripts", memory = data / ScriptTrust::kMemoryFileName;
  for (const fs::path& p : {data, scripts}) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms(0755));
  }
  tqtest::WriteFile(tmp / "elsewhere", "kept\n");
  fs::create_symlink(tmp / "elsewhere", memory);
  const fs::path script = scripts / "open.sh";
  tqtest::WriteScript(script, "echo ran\n");
  fs::permissions(script, fs::perms(0666));
  tqtest::LogCapture log;
  {
    ScriptTrust trust(memory.string());
    EXPECT_EQ(log.Matching("refused before"),
              std::vector<std::string>{"error Cannot read the scripts refused before from " + memory.string() +
                                       ": it is a link. They are judged by their mode and owner alone."});
    EXPECT_NE(trust.Refusal(script.string(), scripts.string()), "");
  }
  EXPECT_EQ(tqtest::ReadFile(tmp / "elsewhere"), "kept\n");
  struct stat st {};
  ASSERT_EQ(::lstat(memory.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  fs::permissions(script, fs::perms(0755));
  tqtest::WriteFile(memory, "damaged\n" + tqtest::ReadFile(memory) + "1 2\n");
  log.Clear();
  ScriptTrust trust(memory.string());
  EXPECT_EQ(log.Matching("does not name"),
            (std::vector<std::string>{
                "error Line 1 of " + memory.string() + " does not name a refused script; it is skipped.",
                "error Line 3 of " + memory.string() + " does not name a refused script; it is skipped."}));
  EXPECT_EQ(
      trust.Refusal(script.string(), scripts.string()).rfind("The file " + script.string() + " was refused before", 0),
      0u);
  // A file of its own name, never refused, runs.
  tqtest::WriteScript(scripts / "other.sh", "echo ran\n");
  EXPECT_EQ(trust.Refusal((scripts / "other.sh").string(), scripts.string()), "");
}

// Whoever may write a refused folder can put one file after another at the script's name: the file found
// there last is remembered for that name (the folder and it may be mended at once), and the memory does
// not grow with each one.
TEST(ScriptTrust, FilesPutOneAfterAnotherBehindARefusedFolderAreRememberedOneAtATime) {
  tqtest::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path open = tmp / "open", memory = tmp / ScriptTrust::kMemoryFileName, script = open / "s.sh";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0777));
  ScriptTrust trust(memory.string());
  for (int i = 0; i < 20; ++i) {
    fs::remove(script);
    tqtest::WriteScript(script, "echo " + std::to_string(i) + "\n");
    fs::permissions(script, fs::perms(0666));
    EXPECT_EQ(trust.Refusal(script.string(), open.string()).rfind("The folder " + open.string() + " is writable", 0),
              0u);
  }
  const std::string lines = tqtest::ReadFile(memory);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  fs::permissions(open, fs::perms(0755));
  fs::permissions(script, fs::perms(0755));
  EXPECT_EQ(
      trust.Refusal(script.string(), open.string()).rfind("The file " + script.string() + " was refused before", 0),
      0u);
}
