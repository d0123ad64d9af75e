// The agent program in the console against real log files; the stored events are read back from
// its database after it stopped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/core/Event.h"
#include "common/flatlog/FLogEvent.h"
#include "common/storage/DbStorage.h"
#include "common/utils/Utf8.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Delivery.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace tqagent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using tqtest::AppendLines;
using tqtest::NumberedTexts;
using tqtest::WaitFor;

namespace {

void Append(const fs::path& path, const std::string& bytes) { tqtest::AppendFile(path, bytes); }

struct Stored {
  std::string text;
  std::string path;
  // Every field but the host name, in name order, as "name=value" joined by "; ".
  std::string fields;
};

std::string FieldsText(const Event& e) {
  std::string out;
  for (const auto& [name, field] : e.GetFields()) {
    if (name == "hostname") continue;
    if (!out.empty()) out += "; ";
    out += name + "=";
    out += field.value.IsEmpty() ? e.GetText().substr(field.startPosition, field.length) : field.value.ToString();
  }
  return out;
}

// A data folder with a log folder "logs" beside it, and the agent run on them.
class FLogAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stored events are read back after the agent stopped.
    RegisterFileLogEvents();
    fs::create_directories(logs_);
  }

  std::string AgentLog() const { return agent_.Log(); }

  // Sections follow; debug level 2 makes every collection pass leave a line.
  void WriteConfig(const std::string& sections) {
    tqtest::WriteFile(data_ / "tqagent.ini", "[logging]\ndebug_level = 2\n" + sections);
  }
  std::string Section(const std::string& name, const std::string& extra = "include = *.log\n") const {
    return "[filelog|" + name + "]\ndirectory = " + logs_.string() + "\n" + extra;
  }

  void Start(const std::vector<std::string>& prefix = {}) { ASSERT_TRUE(agent_.Start(prefix)); }

  void Stop() { EXPECT_EQ(agent_.StopByKey(), 0) << agent_.Output(); }

  // Waits until a pass over the file has reached its current end.
  bool WaitCollected(const fs::path& file, std::chrono::milliseconds timeout = 30s) {
    const std::string needle =
        "Collected from '" + file.string() + "' up to " + std::to_string(fs::file_size(file)) + ".";
    return WaitFor([&] { return AgentLog().find(needle) != std::string::npos; }, timeout);
  }

  std::vector<Stored> Events() {
    DbStorage storage(FromUtf8((data_ / "storage").string()));
    storage.Init();
    std::vector<Stored> out;
    int64_t after = 0;
    for (;;) {
      std::list<EventPtr> events;
      int64_t last = after;
      storage.GetEvents(after, 1u << 30, events, &last);
      if (events.empty()) break;
      for (const EventPtr& e : events) {
        Stored s{e->GetText(), "", FieldsText(*e)};
        const auto it = e->GetFields().find("filepath");
        if (it != e->GetFields().end()) s.path = it->second.value.ToString();
        out.push_back(std::move(s));
      }
      after = std::max(last, events.back()->GetId());
    }
    return out;
  }
  std::vector<std::string> EventTexts() {
    std::vector<std::string> out;
    for (const Stored& s : Events()) out.push_back(s.text);
    return out;
  }
  // Root reads everything: the agent then runs as nobody, through this command prefix, in a data folder
  // of its own. Every level above it is root's and writable by nobody else, or the agent refuses it.
  std::vector<std::string> Unprivileged() {
    if (::geteuid() != 0) return {};
    fs::permissions(tmp_.path(), fs::perms(0711));
    fs::permissions(logs_, fs::perms::all);
    EXPECT_EQ(::chown(data_.c_str(), 65534, 65534), 0);
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  std::list<Bookmark> Bookmarks(const std::string& section) {
    DbStorage storage(FromUtf8((data_ / "storage").string()));
    storage.Init();
    return storage.GetBookmarks("filelog", section);
  }

  tqtest::TempDir tmp_;
  tqtest::AgentProcess agent_{TQWINSVC_PATH, tmp_.path()};
  const fs::path data_ = agent_.DataDir();
  const fs::path logs_ = tmp_ / "logs";
};

}  // namespace

TEST_F(FLogAgentTest, StartsAtTheEndResumesAcrossRestartsAndWaitsForPartialLines) {
  const fs::path log = logs_ / "app.log";
  AppendLines(log, NumberedTexts("old ", 0, 5));
  Append(logs_ / "notes.txt", "not a log\n");
  WriteConfig(Section("web"));
  Start();
  // A line written in two pieces, the second within the reader's wait at the end of the data.
  Append(log, "run1 0\nrun1 1\nrun1 2\npar");
  std::this_thread::sleep_for(50ms);
  Append(log, "tial\n");
  ASSERT_TRUE(WaitCollected(log)) << AgentLog();
  Stop();
  AppendLines(log, NumberedTexts("stopped ", 0, 3));
  Start();
  ASSERT_TRUE(WaitCollected(log)) << AgentLog();
  AppendLines(log, NumberedTexts("run2 ", 0, 2));
  ASSERT_TRUE(WaitCollected(log));
  Stop();

  std::vector<std::string> expected = NumberedTexts("run1 ", 0, 3);
  expected.push_back("partial");
  for (const auto& t : NumberedTexts("stopped ", 0, 3)) expected.push_back(t);
  for (const auto& t : NumberedTexts("run2 ", 0, 2)) expected.push_back(t);
  const auto events = Events();
  std::string all;
  for (const auto& e : events) all += e.text + "|";
  ASSERT_EQ(events.size(), expected.size()) << all;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].text, expected[i]);
    EXPECT_EQ(events[i].path, log.string());
  }
  // One row for the file and the settings record.
  const auto rows = Bookmarks("web");
  EXPECT_EQ(rows.size(), 2u);
}

TEST_F(FLogAgentTest, RenameRotationWhileRunningAndWhileStopped) {
  const fs::path log = logs_ / "app.log";
  WriteConfig(Section("web", "include = app.log*\n"));
  Append(log, "");
  Start();
  AppendLines(log, NumberedTexts("a ", 0, 3));
  ASSERT_TRUE(WaitCollected(log));
  // Lines written just before the rename are read under the new name.
  AppendLines(log, NumberedTexts("b ", 0, 2));
  fs::rename(log, logs_ / "app.log.1");
  AppendLines(log, NumberedTexts("c ", 0, 2));
  ASSERT_TRUE(WaitCollected(log)) << AgentLog();
  ASSERT_TRUE(WaitCollected(logs_ / "app.log.1")) << AgentLog();
  Stop();
  // Rotated while the agent is down: the old file resumes at its bookmark, the new one from 0.
  AppendLines(log, NumberedTexts("d ", 0, 2));
  fs::rename(log, logs_ / "app.log.2");
  AppendLines(logs_ / "app.log.2", NumberedTexts("e ", 0, 1));
  AppendLines(log, NumberedTexts("f ", 0, 2));
  Start();
  ASSERT_TRUE(WaitCollected(log)) << AgentLog();
  ASSERT_TRUE(WaitCollected(logs_ / "app.log.2")) << AgentLog();
  Stop();

  std::vector<std::string> texts = EventTexts();
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> expected;
  for (const char* p : {"a ", "b ", "c ", "d ", "e ", "f "}) {
    const int n = std::string(p) == "a " ? 3 : std::string(p) == "e " ? 1 : 2;
    for (const auto& t : NumberedTexts(p, 0, n)) expected.push_back(t);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(texts, expected);
}

// Files named beyond ASCII in a folder named so too: there at the start, made while running, taken by
// masks in another case, and resumed after a restart; each event carries its file's own path.
TEST_F(FLogAgentTest, NamesBeyondAsciiAreCollectedAndResumed) {
  const fs::path dir = tmp_ / "journal-\xC3\xA9t\xC3\xA9";
  const fs::path cafe = dir / "caf\xC3\xA9.log", emoji = dir / "\xF0\x9F\x98\x80.log";
  fs::create_directories(dir);
  Append(cafe, "");
  WriteConfig("[filelog|web]\ndirectory = " + dir.string() + "\ninclude = CAF\xC3\x89.LOG;?.log\n");
  Start();
  AppendLines(cafe, NumberedTexts("a ", 0, 2));
  AppendLines(emoji, NumberedTexts("b ", 0, 2));
  ASSERT_TRUE(WaitCollected(cafe)) << AgentLog();
  ASSERT_TRUE(WaitCollected(emoji)) << AgentLog();
  Stop();
  AppendLines(cafe, NumberedTexts("c ", 0, 2));
  Start();
  ASSERT_TRUE(WaitCollected(cafe)) << AgentLog();
  Stop();

  std::map<std::string, std::vector<std::string>> byPath;
  for (const Stored& s : Events()) byPath[s.path].push_back(s.text);
  EXPECT_EQ(byPath, (std::map<std::string, std::vector<std::string>>{
                        {cafe.string(), {"a 0", "a 1", "c 0", "c 1"}},
                        {emoji.string(), NumberedTexts("b ", 0, 2)},
                    }));
}

TEST_F(FLogAgentTest, CopyTruncateAndTruncationInPlaceLoseAndRepeatNothing) {
  const fs::path log = logs_ / "app.log";
  WriteConfig(Section("web", "include = app.log*\n"));
  Append(log, "");
  Start();
  AppendLines(log, NumberedTexts("a ", 0, 20));
  ASSERT_TRUE(WaitCollected(log));
  // Copy, then empty the live file, then write on.
  fs::copy_file(log, logs_ / "app.log.1");
  fs::resize_file(log, 0);
  AppendLines(log, NumberedTexts("b ", 0, 3));
  ASSERT_TRUE(WaitCollected(log)) << AgentLog();
  std::this_thread::sleep_for(300ms);  // past the hold time of the copy
  // A new file with a similar name and an ordinary write: no rotation.
  Append(logs_ / "app.log.bak", "");
  AppendLines(log, NumberedTexts("c ", 0, 2));
  ASSERT_TRUE(WaitCollected(log)) << AgentLog();
  std::this_thread::sleep_for(300ms);
  // Truncated in place and rewritten, shorter than before.
  fs::resize_file(log, 0);
  AppendLines(log, NumberedTexts("d ", 0, 1));
  ASSERT_TRUE(WaitCollected(log)) << AgentLog();
  Stop();

  std::vector<std::string> expected = NumberedTexts("a ", 0, 20);
  for (const char* p : {"b ", "c "})
    for (const auto& t : NumberedTexts(p, 0, std::string(p) == "b " ? 3 : 2)) expected.push_back(t);
  expected.push_back("d 0");
  EXPECT_EQ(EventTexts(), expected);
}

TEST_F(FLogAgentTest, Utf16MultiLineMarkersMasksAndOneLargeWrite) {
  const fs::path wide = logs_ / "wide.log";
  const fs::path multi = logs_ / "multi.log";
  const fs::path big = logs_ / "big.log";
  WriteConfig(Section("wide", "include = wide.log\ncharset = utf-16le\n") +
              Section("multi", "include = multi.log\nevent_marker = ^\\d{4}-\n") +
              Section("big", "include = big*.log\nexclude = big-skip*\n"));
  for (const fs::path& p : {wide, multi, big}) Append(p, "");
  Start();
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : std::u16string(u"h\u00e9llo\nw\u00f6rld\n")) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>(c >> 8);
  }
  Append(wide, utf16);
  Append(multi, "2024-01 first\n  more of first\n2024-02 second\n2024-03 third\n");
  Append(logs_ / "big-skip.log", "skipped\n");
  Append(logs_ / "big.txt", "skipped\n");
  AppendLines(big, NumberedTexts("line ", 0, 5000));
  ASSERT_TRUE(WaitCollected(wide)) << AgentLog();
  ASSERT_TRUE(WaitCollected(big)) << AgentLog();
  ASSERT_TRUE(WaitCollected(multi)) << AgentLog();
  Stop();

  std::vector<std::string> wideTexts, multiTexts, bigTexts;
  for (const Stored& s : Events()) {
    if (s.path == wide.string())
      wideTexts.push_back(s.text);
    else if (s.path == multi.string())
      multiTexts.push_back(s.text);
    else if (s.path == big.string())
      bigTexts.push_back(s.text);
    else
      ADD_FAILURE() << "unexpected " << s.path << ": " << s.text;
  }
  EXPECT_EQ(wideTexts, (std::vector<std::string>{"h\xC3\xA9llo", "w\xC3\xB6rld"}));
  ASSERT_GE(multiTexts.size(), 2u);
  EXPECT_EQ(multiTexts[0].substr(0, 13), "2024-01 first");
  EXPECT_NE(multiTexts[0].find("more of first"), std::string::npos);
  EXPECT_EQ(multiTexts[1], "2024-02 second");
  EXPECT_EQ(bigTexts, NumberedTexts("line ", 0, 5000));
}

TEST_F(FLogAgentTest, SectionValidationRelativeDirectoryAndBookmarkCleanup) {
  fs::create_directories(data_ / "rel");
  const fs::path rel = data_ / "rel" / "r.log";
  const fs::path log = logs_ / "app.log";
  Append(rel, "");
  Append(log, "");
  WriteConfig(Section("web") + "[filelog|missing]\ndirectory = " + (tmp_ / "nowhere").string() + "\n" +
              "[filelog|rel]\ndirectory = rel\n" + "[filelog|badcs]\ndirectory = " + logs_.string() +
              "\ncharset = UTF16\n" + "[filelog|keep]\ndirectory = " + logs_.string() + "\nevent_marker = ^E\\K\n");
  Start();
  const std::string text = AgentLog();
  EXPECT_NE(text.find("Failed to initialize channel [filelog|missing] because of improper configuration. "
                      "Invalid path specification in the 'directory' key."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Failed to initialize channel [filelog|badcs] because of improper configuration. "
                      "Invalid character set specification ('UTF16')."),
            std::string::npos);
  EXPECT_NE(text.find("Failed to initialize channel [filelog|keep] because of improper configuration. "
                      "The event marker '^E\\K' holds \\K, which event markers cannot use."),
            std::string::npos);
  EXPECT_NE(text.find("Subscribed to channel <rel>."), std::string::npos);
  Append(rel, "relative\n");
  Append(log, "web\n");
  ASSERT_TRUE(WaitCollected(rel)) << AgentLog();
  ASSERT_TRUE(WaitCollected(log));
  // Disabling a section and removing another drop their rows at the next configuration.
  WriteConfig(Section("web", "include = *.log\nenabled = no\n"));
  ASSERT_TRUE(agent_.WaitConfigured(2)) << AgentLog();
  Stop();
  std::vector<std::string> texts = EventTexts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"relative", "web"}));
  EXPECT_TRUE(Bookmarks("web").empty());
  EXPECT_TRUE(Bookmarks("rel").empty());
}

TEST_F(FLogAgentTest, RemovedFileLosesItsBookmark) {
  const fs::path log = logs_ / "gone.log";
  const fs::path kept = logs_ / "kept.log";
  Append(log, "");
  Append(kept, "");
  WriteConfig(Section("web"));
  Start();
  Append(log, "x\n");
  Append(kept, "y\n");
  ASSERT_TRUE(WaitCollected(log));
  ASSERT_TRUE(WaitCollected(kept));
  const size_t removals = tqtest::CountOf(AgentLog(), "Removing bookmark: filelog | web | ");
  fs::remove(log);
  ASSERT_TRUE(
      WaitFor([&] { return AgentLog().find("A log file went out of vision: " + log.string()) != std::string::npos; }));
  ASSERT_TRUE(WaitFor([&] { return tqtest::CountOf(AgentLog(), "Removing bookmark: filelog | web | ") > removals; }))
      << AgentLog();
  Stop();
  const auto rows = Bookmarks("web");
  EXPECT_EQ(rows.size(), 2u);  // kept.log and the settings record
}

TEST_F(FLogAgentTest, UnreadableFileDoesNotBlockItsNeighbours) {
  const std::vector<std::string> prefix = Unprivileged();
  const fs::path locked = logs_ / "a-locked.log";
  const fs::path open = logs_ / "b-open.log";
  Append(locked, "");
  Append(open, "");
  fs::permissions(locked, fs::perms::owner_write);
  fs::permissions(open, fs::perms::all);
  WriteConfig(Section("web"));
  Start(prefix);
  AppendLines(locked, NumberedTexts("locked ", 0, 2));
  for (int i = 0; i < 3; ++i) {
    AppendLines(open, NumberedTexts("open ", i, i + 1));
    ASSERT_TRUE(WaitCollected(open)) << AgentLog();
  }
  // Readable again: picked up at a later try.
  fs::permissions(locked, fs::perms::all);
  ASSERT_TRUE(WaitCollected(locked, 10s)) << AgentLog();
  Stop();
  std::vector<std::string> texts = EventTexts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"locked 0", "locked 1", "open 0", "open 1", "open 2"}));
}

// A file that cannot be opened while the agent starts keeps its bookmark: once it can be read, it
// resumes there, and nothing before the bookmark is read again.
TEST_F(FLogAgentTest, FileUnreadableAtStartResumesFromItsBookmark) {
  const std::vector<std::string> prefix = Unprivileged();
  const fs::path log = logs_ / "app.log";
  AppendLines(log, NumberedTexts("before ", 0, 5));
  fs::permissions(log, fs::perms::all);
  WriteConfig(Section("web"));
  Start(prefix);
  AppendLines(log, NumberedTexts("first ", 0, 3));
  ASSERT_TRUE(WaitCollected(log)) << AgentLog();
  Stop();

  fs::permissions(log, fs::perms::owner_write);
  Start(prefix);
  AppendLines(log, NumberedTexts("second ", 0, 5));
  ASSERT_TRUE(WaitFor([&] { return AgentLog().find("Inaccessible log file: '" + log.string()) != std::string::npos; }))
      << AgentLog();
  fs::permissions(log, fs::perms::all);
  ASSERT_TRUE(WaitCollected(log, 15s)) << AgentLog();
  Stop();

  std::vector<std::string> expected = NumberedTexts("first ", 0, 3);
  for (const auto& t : NumberedTexts("second ", 0, 5)) expected.push_back(t);
  EXPECT_EQ(EventTexts(), expected);
  EXPECT_EQ(Bookmarks("web").size(), 2u);  // the file's row and the settings record
}

TEST_F(FLogAgentTest, StressAppendRotateAndReconfigure) {
  const fs::path log = logs_ / "app.log";
  Append(log, "");
  WriteConfig(Section("web", "include = app.log*\n"));
  Start();
  // A fixed amount of work, however slow the machine: 8 rotations and 3 configurations taken up
  // while lines keep coming.
  constexpr int kLines = 1200;
  size_t passes = 1;
  int rotations = 0;
  for (int written = 1; written <= kLines; ++written) {
    Append(log, "s " + std::to_string(written - 1) + "\n");
    if (written % 150 == 0) fs::rename(log, logs_ / ("app.log." + std::to_string(++rotations)));
    if (written % 400 == 0) {
      WriteConfig(Section("web", "include = app.log*\ntags = {\"round\": " + std::to_string(written) + "}\n"));
      ASSERT_TRUE(agent_.WaitConfigured(++passes, 30s)) << agent_.LogTail();
    }
    std::this_thread::sleep_for(3ms);
  }
  Append(log, "");
  ASSERT_TRUE(WaitCollected(log, 30s)) << agent_.LogTail();
  for (int r = 1; r <= rotations; ++r) ASSERT_TRUE(WaitCollected(logs_ / ("app.log." + std::to_string(r)), 30s)) << r;
  Stop();
  std::map<std::string, int> seen;
  for (const std::string& t : EventTexts()) ++seen[t];
  int missing = 0, repeated = 0;
  for (int i = 0; i < kLines; ++i) {
    const int n = seen["s " + std::to_string(i)];
    missing += n == 0;
    repeated += n > 1;
  }
  EXPECT_EQ(missing, 0) << "of " << kLines;
  EXPECT_EQ(repeated, 0) << "of " << kLines;
  EXPECT_EQ(tqtest::CountOf(AgentLog(), "AddressSanitizer"), 0u);
}

// Parsed fields and the event time from the line, through the running agent into its database: the
// automatic parser, the syslog parser with a message decoder, and LTSV columns whose "timestamp"
// the timestamp parser decodes. Local times are read in the agent's zone (UTC+5:30).
TEST_F(FLogAgentTest, ParsedFieldsAndEventTimeAreStored) {
  agent_.SetEnv("TZ", "XST-5:30");
  const fs::path autoLog = logs_ / "auto.log";
  const fs::path sysLog = logs_ / "sys.log";
  const fs::path ltsvLog = logs_ / "ltsv.log";
  WriteConfig(Section("auto", "include = auto.log\nparser = auto\n") +
              Section("sys", "include = sys.log\nparser = sys\n") +
              Section("ltsv", "include = ltsv.log\nparser = stamped\n") +
              "[parser|sys]\nbase_parser = syslog\nmessage_decoder = auto\n"
              "[parser|stamped]\nbase_parser = ltsv\nfield_decoder = {\"timestamp\":\"timestamp\"}\n");
  for (const fs::path& p : {autoLog, sysLog, ltsvLog}) Append(p, "");
  Start();
  Append(autoLog, "user=bob 2015-03-04 10:11:12 action=login\n");
  Append(sysLog, "Mar  4 10:11:12 2015 web01 sshd[231]: Accepted key user=alice\n");
  Append(ltsvLog, "timestamp:2015-03-04 10:11:12.250\tstatus:200\tpath:/a b\n");
  // A line the syslog parser refuses keeps the collection time and gets no parsed field.
  Append(sysLog, "<13>Mar  4 10:11:12 web01 sshd: refused\n");
  for (const fs::path& p : {autoLog, sysLog, ltsvLog}) ASSERT_TRUE(WaitCollected(p)) << AgentLog();
  Stop();

  std::map<std::string, std::string> byText;
  for (const Stored& s : Events()) byText[s.text] = s.fields;
  const std::map<std::string, std::string> expected = {
      {"user=bob 2015-03-04 10:11:12 action=login",
       "action=login; filepath=" + autoLog.string() + "; timestamp=2015-03-04T04:41:12Z; user=bob"},
      {"Mar  4 10:11:12 2015 web01 sshd[231]: Accepted key user=alice",
       "appname=sshd; filepath=" + sysLog.string() + "; timestamp=2015-03-04T04:41:12Z; user=alice"},
      {"timestamp:2015-03-04 10:11:12.250\tstatus:200\tpath:/a b",
       "filepath=" + ltsvLog.string() + "; path=/a b; status=200; timestamp=2015-03-04T04:41:12.250000Z"},
  };
  for (const auto& [text, fields] : expected) EXPECT_EQ(byText[text], fields) << text;
  const std::string refused = byText["<13>Mar  4 10:11:12 web01 sshd: refused"];
  EXPECT_EQ(refused.find("appname"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("2015-03-04"), std::string::npos) << refused;
  EXPECT_NE(refused.find("timestamp="), std::string::npos) << refused;
}

// uid 65534 links a root-only file into the watched folder of its application: root's agent stores
// nothing of it and says so once. The administrator's link to that account's file and that account's
// link to its own file are read.
TEST_F(FLogAgentTest, AnotherAccountsLinkLendsTheAgentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and uid 65534";
  const fs::path secret = tmp_ / "secret", shadow = secret / "shadow", nobody = tmp_ / "nobody";
  fs::create_directories(secret);
  fs::permissions(secret, fs::perms::owner_all);
  Append(shadow, "");
  fs::permissions(shadow, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(nobody);
  for (const fs::path& p : {nobody, nobody / "app.log", nobody / "own.log", logs_}) {
    if (p.extension() == ".log") Append(p, "");
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  fs::permissions(tmp_.path(), fs::perms(0755));
  fs::create_symlink(nobody / "app.log", logs_ / "admin.log");
  WriteConfig(Section("web"));
  Start();
  for (const auto& [target, name] : {std::pair{shadow, "evil.log"}, std::pair{nobody / "own.log", "own.log"}}) {
    std::string out;
    ASSERT_EQ(tqtest::RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/ln",
                                  "-s", target.string(), (logs_ / name).string()},
                                 out),
              0)
        << out;
  }
  AppendLines(shadow, NumberedTexts("root:secret ", 0, 3));
  AppendLines(nobody / "app.log", NumberedTexts("app ", 0, 3));
  AppendLines(nobody / "own.log", NumberedTexts("own ", 0, 3));
  ASSERT_TRUE(WaitCollected(logs_ / "admin.log")) << agent_.LogTail();
  ASSERT_TRUE(WaitCollected(logs_ / "own.log")) << agent_.LogTail();
  const std::string warning = "Log file '" + (logs_ / "evil.log").string() +
                              "' is left out: it leads through the link '" + (logs_ / "evil.log").string() +
                              "' of uid 65534 to '" + shadow.string() + "' of uid 0;";
  ASSERT_TRUE(WaitFor([&] { return AgentLog().find(warning) != std::string::npos; })) << agent_.LogTail();
  Stop();
  EXPECT_EQ(tqtest::CountOf(AgentLog(), "is left out"), 1u);
  std::vector<std::string> texts = EventTexts();
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> expected = NumberedTexts("app ", 0, 3);
  for (const auto& t : NumberedTexts("own ", 0, 3)) expected.push_back(t);
  EXPECT_EQ(texts, expected);
}
