#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#include "common/core/Config.h"
#include "common/utils/Utf8.h"
#include "tests/support/Fifo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TreeText.h"

using namespace tqagent;

namespace {

std::string Flatten(const Config& config) { return ToUtf8(tqtest::FlattenTree(config.GetTree())); }

std::wstring W(const std::filesystem::path& p) { return FromUtf8(p.string()); }

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

}  // namespace

TEST(ConfigSectionNames, LocalAndServerChecks) {
  const std::wstring local24 = L"Section name cannot contain following characters: .,;:{}~!@#$%^&*()?<>[]'\".";
  const std::wstring server23 = L"Section name cannot contain following characters: ,;:{}~!@#$%^&*()?<>[]'\".";
  struct Case {
    std::wstring name;
    bool localOk;
    std::wstring localError;
    bool serverOk;
    std::wstring serverError;
  };
  const Case cases[] = {
      {L"server", true, L"", true, L""},
      {L" logging ", true, L"", true, L""},
      {L"filelog|app", true, L"", true, L""},
      {L"filelog|app.logs", false, local24, true, L""},
      {L"filelog|a..b", false, local24, false, L"Section custom name 'a..b' contains empty parts."},
      {L"parser|.a", false, local24, false, L"Section custom name '.a' contains empty parts."},
      {L"Server", false, L"Unknown section 'Server'.", false, L"Unknown section 'Server'."},
      {L"filelog", false, L"Section 'filelog' should have custom name delimited by | character.", false,
       L"Section 'filelog' should have custom name delimited by | character."},
      {L"server|x", false, L"Section 'server' cannot contain | character.", false,
       L"Section 'server' cannot contain | character."},
      {L"bogus|x", false, L"Unknown section 'bogus'.", false, L"Unknown section 'bogus'."},
      {L"winlog|a|b", false, L"Section name can contain only one | character.", false,
       L"Section name can contain only one | character."},
      {L"common| ", false, L"No custom name mentioned for section 'common'.", false,
       L"No custom name mentioned for section 'common'."},
      {L"scriptlog|x\"y", false, local24, false, server23},
  };
  for (const auto& c : cases) {
    std::wstring error;
    EXPECT_EQ(Config::ValidateSectionName(c.name, error), c.localOk) << ToUtf8(c.name);
    EXPECT_EQ(error, c.localError) << ToUtf8(c.name);
    error.clear();
    EXPECT_EQ(Config::ValidateServerSectionName(c.name, error), c.serverOk) << ToUtf8(c.name);
    EXPECT_EQ(error, c.serverError) << ToUtf8(c.name);
  }
}

TEST(ConfigMerge, PriorityProtectedKeysAndNamedSections) {
  struct Case {
    const char* name;
    std::string local;
    std::string server;
    std::string tree;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"server wins by default; local-only keys stay",
       "[logging]\ndebug_level=0\nstats_period=5\n",
       "[logging]\ndebug_level=2\n",
       "logging/debug_level=2\nlogging/stats_period=5\n",
       {}},
      {"server section asks for agent priority",
       "[storage]\nmax_disk_buffer=300\n",
       "[storage]\nmerge_priority=agent\nmax_disk_buffer=500\nsync_mode=full\n",
       "storage/max_disk_buffer=300\nstorage/merge_priority=agent\nstorage/sync_mode=full\n",
       {}},
      {"local agent priority, server silent on it",
       "[storage]\nmerge_priority=agent\nsync_mode=off\n",
       "[storage]\nsync_mode=full\n",
       "storage/merge_priority=agent\nstorage/sync_mode=off\n",
       {}},
      {"the server's own setting is looked at first",
       "[storage]\nmerge_priority=agent\nsync_mode=off\n",
       "[storage]\nmerge_priority=server\nsync_mode=full\n",
       "storage/merge_priority=server\nstorage/sync_mode=full\n",
       {}},
      {"Agent in another case is not agent",
       "[storage]\nsync_mode=off\n",
       "[storage]\nmerge_priority=Agent\nsync_mode=full\n",
       "storage/sync_mode=full\nstorage/merge_priority=Agent\n",
       {}},
      {"protected keys are dropped with a warning",
       "[server]\nhostname=local.example\n",
       "[server]\nhostname=evil.example\nport=1\nreconnect=5\n[update]\nauto_update=yes\npackage_type=deb\n",
       "server/hostname=local.example\nserver/reconnect=5\nupdate\n",
       {"warng Config key [server].hostname received from server will be ignored.",
        "warng Config key [server].port received from server will be ignored.",
        "warng Config key [update].auto_update received from server will be ignored.",
        "warng Config key [update].package_type received from server will be ignored."}},
      {"named sections from the server, dots allowed",
       "[filelog|app]\ndirectory=/var/log\n",
       "[filelog|app.logs]\ndirectory=/srv/log\n[filelog|app]\nenabled=no\n",
       "filelog/app/directory=/var/log\nfilelog/app/enabled=no\nfilelog/app.logs/directory=/srv/log\n",
       {}},
      {"key names are exact", "[server]\nport=1\n", "[server]\nPort=2\n", "server/port=1\nserver/Port=2\n", {}},
      {"server comments are kept in place",
       "",
       "[logging]\n; from server\ndebug_level=1\n",
       "logging/;=; from server\nlogging/debug_level=1\n",
       {}},
  };
  for (const auto& c : cases) {
    tqtest::TempDir dir;
    tqtest::WriteFile(dir / "tqagent.ini", c.local);
    tqtest::LogCapture log;
    const Config config(W(dir / "tqagent.ini"), c.server);
    EXPECT_EQ(Flatten(config), c.tree) << c.name;
    std::vector<std::string> notable;
    for (auto& r : log.Records()) {
      if (r.rfind("trace ", 0) != 0) notable.push_back(r);
    }
    EXPECT_EQ(notable, c.logs) << c.name;
  }
}

TEST(ConfigRead, MissingOrUndecodableLocalFileGivesEmptyTree) {
  tqtest::TempDir dir;
  {
    tqtest::LogCapture log;
    const Config config(W(dir / "tqagent.ini"), "");
    EXPECT_EQ(Flatten(config), "");
    EXPECT_EQ(log.Records(),
              (std::vector<std::string>{"error Cannot open config file: " + (dir / "tqagent.ini").string() +
                                        ". No such file or directory"}));
  }
  tqtest::WriteFile(dir / "tqagent.ini", "[server]\nproto=syslog\n\n\n\n\nhostname=\xff\n");
  {
    tqtest::LogCapture log;
    const Config config(W(dir / "tqagent.ini"), "[logging]\ndebug_level=1\n");
    EXPECT_EQ(Flatten(config), "logging/debug_level=1\n");
    EXPECT_EQ(log.Matching("error "),
              (std::vector<std::string>{
                  "error Cannot parse config from " + (dir / "tqagent.ini").string() +
                  ". Invalid character encountered on line 7. UTF8 encoding is required.\n\n            ERROR! Cannot "
                  "read configuration file. Please make sure that congif.ini is correct and encoded in UTF8 "
                  "format.\n"}));
  }
}

// A FIFO in place of either file must not hold the thread that configures: it could never stop. Both are
// refused at once with a clear error; the FIFOs stay as they were.
TEST(ConfigRead, NonRegularFilesAreRefusedWithoutBlocking) {
  tqtest::TempDir dir;
  const auto ini = dir / "tqagent.ini";
  const auto effective = dir / "tqagent-effective.ini";
  tqtest::LogCapture log;
  {
    tqtest::BlockingFifo fifo(ini);
    const Config config(W(ini), "[logging]\ndebug_level=1\n");
    EXPECT_FALSE(fifo.Released());
    EXPECT_EQ(Flatten(config), "logging/debug_level=1\n");
  }
  {
    tqtest::BlockingFifo fifo(effective);
    Config("[server]\npassword=s3cret\n").DumpEffectiveConfig(W(effective));
    EXPECT_FALSE(fifo.Released());
  }
  EXPECT_EQ(log.Records(),
            (std::vector<std::string>{
                "error Cannot open config file: " + ini.string() + ". Not a regular file",
                "warng Cannot open " + effective.string() + " file for write operation. Not a regular file"}));
  EXPECT_EQ(ModeOf(effective), 0600u);
}

TEST(ConfigRead, LocalFileRefusesDotsAndUnknownSections) {
  tqtest::TempDir dir;
  tqtest::WriteFile(dir / "tqagent.ini", "[filelog|app.logs]\nk=1\n[Server]\nport=1\n[server]\nport=2\n");
  tqtest::LogCapture log;
  const Config config(W(dir / "tqagent.ini"), "");
  EXPECT_EQ(Flatten(config), "server/port=2\n");
  EXPECT_EQ(
      log.Matching("warng "),
      (std::vector<std::string>{"warng INI parser Error at line: 1. Section name cannot contain following characters: "
                                ".,;:{}~!@#$%^&*()?<>[]'\"., ignoring line.",
                                "warng INI parser Error: Line 2 is out of section, ignoring line.",
                                "warng INI parser Error at line: 3. Unknown section 'Server'., ignoring line.",
                                "warng INI parser Error: Line 4 is out of section, ignoring line."}));
}

TEST(ConfigRead, TextOnlyConstructorKeepsServerRules) {
  Config config("[filelog|a.b]\n; c\nk=1\n[server]\nhostname=h\n");
  EXPECT_EQ(Flatten(config), "filelog/a.b/;=; c\nfilelog/a.b/k=1\nserver/hostname=h\n");
  config.RemoveComments();
  EXPECT_EQ(Flatten(config), "filelog/a.b/k=1\nserver/hostname=h\n");
}

TEST(ConfigEffectiveFile, ExactBytesAndOwnerReadOnly) {
  tqtest::TempDir dir;
  tqtest::WriteFile(dir / "tqagent.ini", "[server]\npassword=s3cret\n[filelog|app]\ndirectory=/var/log\n");
  Config config(W(dir / "tqagent.ini"), "[logging]\n; from server\ndebug_level=1\n");
  const auto path = dir / "tqagent-effective.ini";
  // A file left read-only, and world-readable, by an earlier run.
  tqtest::WriteFile(path, "old");
  ::chmod(path.c_str(), 0444);

  std::tm tm{};
  tm.tm_year = 2016 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_min = 16;
  tm.tm_sec = 40;
  tm.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  tqtest::LogCapture log;
  config.DumpEffectiveConfig(W(path), when + std::chrono::microseconds(123456));
  const std::string header =
      "; Dynamic file representing the effective configuration of Ostwin Tessaro Agent (merged server-side and "
      "client-side configuration)\r\n;     DO NOT EDIT THIS FILE BY HAND -- YOUR CHANGES WILL BE OVERWRITTEN\r\n";
  EXPECT_EQ(tqtest::ReadFile(path), header +
                                        "; Creation time: 2016-12-15T00:16:40.123456\r\n"
                                        "\r\n[server]\r\npassword=s3cret\r\n"
                                        "\r\n[filelog|app]\r\ndirectory=/var/log\r\n"
                                        "\r\n[logging]\r\n; from server\r\ndebug_level=1\r\n");
  EXPECT_EQ(ModeOf(path), 0400u);
  EXPECT_EQ(log.Records(), (std::vector<std::string>{"trace The current effective configuration is dumped into file " +
                                                     path.string()}));

  config.RemoveComments();
  config.DumpEffectiveConfig(W(path), when);
  EXPECT_EQ(tqtest::ReadFile(path), header +
                                        "; Creation time: 2016-12-15T00:16:40\r\n"
                                        "\r\n[server]\r\npassword=s3cret\r\n"
                                        "\r\n[filelog|app]\r\ndirectory=/var/log\r\n"
                                        "\r\n[logging]\r\ndebug_level=1\r\n");
  EXPECT_EQ(ModeOf(path), 0400u);
}

// An older effective file that others could read, as the previous version left it: a descriptor or a
// second name they took of it then still reads that old file, never the new one with the password; the
// new one is a file of its own, 0400, and nothing else is left beside it.
TEST(ConfigEffectiveFile, WhatOthersHeldOfAnOlderFileNeverReadsTheNewOne) {
  tqtest::TempDir dir;
  const auto path = dir / "tqagent-effective.ini";
  tqtest::WriteFile(path, "; older\n");
  ::chmod(path.c_str(), 0644);
  const auto secondName = dir / "kept-by-another-account";
  ASSERT_EQ(::link(path.c_str(), secondName.c_str()), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  tqtest::LogCapture log;
  Config("[server]\npassword=s3cret\n").DumpEffectiveConfig(W(path));
  EXPECT_NE(tqtest::ReadFile(path).find("password=s3cret"), std::string::npos);
  EXPECT_EQ(ModeOf(path), 0400u);
  std::string read(4096, '\0');
  const ssize_t n = ::pread(reader, read.data(), read.size(), 0);
  ::close(reader);
  ASSERT_GE(n, 0);
  EXPECT_EQ(read.substr(0, static_cast<size_t>(n)), "; older\n");
  EXPECT_EQ(tqtest::ReadFile(secondName), "; older\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept-by-another-account", "tqagent-effective.ini"}));
  EXPECT_EQ(log.Records(), (std::vector<std::string>{"trace The current effective configuration is dumped into file " +
                                                     path.string()}));
}

TEST(ConfigEffectiveFile, NeverWritesThroughALink) {
  tqtest::TempDir dir;
  const auto target = dir / "elsewhere";
  tqtest::WriteFile(target, "untouched");
  ::chmod(target.c_str(), 0644);
  const auto path = dir / "tqagent-effective.ini";
  std::filesystem::create_symlink(target, path);
  const Config config("[server]\npassword=s3cret\n");
  tqtest::LogCapture log;
  config.DumpEffectiveConfig(W(path));
  EXPECT_EQ(tqtest::ReadFile(target), "untouched");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(log.Records(), (std::vector<std::string>{"warng Cannot open " + path.string() +
                                                     " file for write operation. Too many levels of symbolic links"}));
}
