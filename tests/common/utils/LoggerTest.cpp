/*
 * Drives the process-wide logger against files in temporary folders and checks its helpers on
 * plain strings. A file test calls Init, writes records and calls Shutdown before it reads the
 * files back. The first record, not Init, opens the file, which leaves room in between to set a
 * header handler or to plant something at the next name. Limits, debug level and the open file are
 * shared by the whole process, so a guard object puts them back at the end of each test that
 * changes them. The limiter gets its times as arguments and needs no real waiting.
 */
#include <gtest/gtest.h>

#include "common/utils/LogHint.h"
#include "common/utils/Logger.h"

using namespace tqagent;

TEST(LoggerSourcePrefix, CutsNameAtFirstDotAndPadsTo21) {
  struct Case {
    const char* file;
    int line;
    const char* prefix;
  };
  // Name and line number fill 19 columns, and "| " takes the last two. A long line number takes
  // its room from the name: 1234 and the colon leave 14 characters of it, as 14 + 1 + 4 = 19.
  const Case cases[] = {
      {"/src/common/utils/Logger.cpp", 147, "Logger:147         | "},
      {"Abcdefghijklmnopqrstuvwxy.cpp", 1234, "Abcdefghijklmn:1234| "},
      {"noext", 5, "noext:5            | "},
      {"a.b.cpp", 9, "a:9                | "},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::SourcePrefix(c.file, c.line), c.prefix) << c.file;
}

TEST(LogLimiter, FirstPlainSecondNotedThenCountedPerWindow) {
  // Times count nanoseconds, so s is one second.
  constexpr int64_t s = 1000LL * 1000 * 1000;
  LogLimiter limiter(0);
  std::wstring suffix;
  EXPECT_TRUE(limiter.Check(suffix, 0));
  EXPECT_EQ(suffix, L"");
  EXPECT_TRUE(limiter.Check(suffix, s / 10));
  EXPECT_EQ(suffix, L" \t[Suppressing further messages like this]");
  // After the note, further calls in the same window are counted and refused; the next one let
  // through reports these 8.
  for (int i = 0; i < 8; ++i) {
    std::wstring dropped;
    EXPECT_FALSE(limiter.Check(dropped, s / 5));
  }
  suffix.clear();
  EXPECT_TRUE(limiter.Check(suffix, 31 * s));
  EXPECT_EQ(suffix, L" \t[8 messages like this suppressed since last output]");
  // A window with nothing dropped ends suppression.
  suffix.clear();
  EXPECT_TRUE(limiter.Check(suffix, 62 * s));
  EXPECT_EQ(suffix, L"");
}

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <vector>

#include "common/utils/Utf8.h"
#include "tests/support/TempDir.h"

namespace {
namespace fs = std::filesystem;

std::vector<fs::path> LogFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  // The iterator's order is unspecified. Sorted, the names run by date and then by two-digit
  // counter, so the last one is the newest.
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::wstring W(const fs::path& p) { return FromUtf8(p.string()); }

// Undoes what a test changed in the process-wide logger.
struct LoggerGuard {
  // Runs also when an ASSERT leaves the test early, so that the next test does not inherit tiny
  // file limits or a raised debug level.
  ~LoggerGuard() {
    Logger::Shutdown();
    // 10 MiB for one file and 50 MiB for all of them together.
    Logger::SetFileLimits(10ULL << 20, 50ULL << 20);
    Logger::DebugLevel = 0;
  }
};
}  // namespace

TEST(LoggerFile, RecordLayoutWithCrLfUtf8AndSeverities) {
  LoggerGuard guard;
  tqtest::TempDir dir;
  // Nothing has made the log folder yet, so the logger has to create it.
  Logger::Init(W(dir / "log"), L"tqagent");
  TQ_LOG(trace) << L"h\u00e9llo" << Logger::kLineBreak << L"next line";
  TQ_LOG(debug) << L"hidden at level 0";
  // A severity without a name is shown by its number. Write adds no source prefix, unlike TQ_LOG.
  Logger::Write(7, L"seven");
  std::wstring suffix = L" \t[note]";
  Logger::Write(Logger::warng, L"with suffix", suffix);
  Logger::Shutdown();

  const auto files = LogFiles(dir / "log");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(tqagent_\d{4}-\d\d-\d\d_00\.log)")))
      << files[0];
  const std::string text = tqtest::ReadFile(files[0]);
  // A record shows the kernel's id of the writing thread as 0x and eight hex digits. The test
  // writes its records itself, so its own id is expected.
  char tid[16];
  std::snprintf(tid, sizeof tid, "0x%08x", static_cast<unsigned>(::syscall(SYS_gettid)));
  // The time with its blank takes 27 characters, the thread id with its blank 11, "<trace> " 8 and
  // the source prefix 21, which adds up to the 67 checked below.
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} )";
  // Matching the whole text also proves that the debug record is absent, and that kLineBreak comes
  // out as CRLF with no new prefix on the line after it.
  const std::regex layout(stamp + tid + R"( <trace> LoggerTest:\d+ +\| h\xC3\xA9llo\r\nnext line\r\n)" + stamp + tid +
                          R"( <7> seven\r\n)" + stamp + tid + " <warng> with suffix \t\\[note\\]\r\n");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  // The prefix is 21 characters: the message starts at column 67.
  EXPECT_EQ(text.find("h\xC3\xA9llo"), 67u);
}

// A record carries text from outside (file names, replies, configuration values): only the program's
// own line break ends a line; every other line end or control character is shown escaped.
TEST(LoggerText, OnlyTheProgramsLineBreakEndsALine) {
  struct Case {
    std::wstring text;
    std::string shown;
  };
  const Case cases[] = {
      {L"plain text, \"quoted\" \\ and all", "plain text, \"quoted\" \\ and all"},
      {L"a\nb", "a\\nb"},
      {L"a\rb", "a\\x0Db"},
      {L"a\tb", "a\tb"},
      {L"\x1b[2K\x7f\x01\x0b\x0c", "\\x1B[2K\\x7F\\x01\\x0B\\x0C"},
      {L"\x85|\x9b|\x2028|\x2029", "\\u0085|\\u009B|\\u2028|\\u2029"},
      {L"h\u00e9llo \U0001F600", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {std::wstring(L"one") + Logger::kLineBreak + L"two", "one\r\ntwo"},
      {std::wstring{static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Text already in the string has to survive, since AppendText adds to it.
    std::string out = "kept|";
    Logger::AppendText(out, c.text);
    EXPECT_EQ(out, "kept|" + c.shown) << ToUtf8(c.text);
  }
}

namespace {

// The local date in log file names, "2024-01-31".
std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

}  // namespace

// What another account could have left at the name of the next log file (while the folder was open)
// is never written through or into: the log goes on under the next name, and says so there.
TEST(LoggerFile, NothingFoundAtTheNextFileNameIsWrittenThrough) {
  struct Case {
    const char* what;
    const char* why;  // empty: the file is the log's own and used as ever
  };
  const Case cases[] = {
      {"dangling link", "it is a link"},
      {"link to a file", "it is a link"},
      {"second name", "it has 2 names"},
      {"FIFO", "it is not a plain file"},
      {"other account's file", "it belongs to uid 65534"},
      {"own file", ""},
  };
  for (const auto& c : cases) {
    // Giving a file to another uid takes root, so other users leave this case out.
    if (std::string(c.what) == "other account's file" && ::geteuid() != 0) continue;
    LoggerGuard guard;
    tqtest::TempDir dir;
    const std::string today = Today();
    const fs::path log = dir / "log";
    Logger::Init(W(log), L"t");
    // The counter was settled by Init: the next file is _00, whatever is put there now.
    const fs::path next = log / ("t_" + today + "_00.log");
    // Lies outside the log folder. Its content shows whether anything was written through a link
    // or a second name.
    const fs::path victim = dir / "victim";
    tqtest::WriteFile(victim, "victim's\n");
    const std::string what = c.what;
    if (what == "dangling link") fs::create_symlink(dir / "nowhere", next);
    if (what == "link to a file") fs::create_symlink(victim, next);
    if (what == "second name") fs::create_hard_link(victim, next);
    // Nobody reads this FIFO, so a blocking open for writing would hang the test.
    if (what == "FIFO") ASSERT_EQ(::mkfifo(next.c_str(), 0600), 0);
    if (what == "other account's file" || what == "own file") tqtest::WriteFile(next, "earlier\r\n");
    if (what == "other account's file") ASSERT_EQ(::chown(next.c_str(), 65534, 65534), 0);

    TQ_LOG(trace) << L"first record";
    Logger::Shutdown();
    // Past midnight the file names built from today no longer apply. The skip leaves the whole
    // test, not just this case.
    if (Today() != today) GTEST_SKIP() << "the date changed";

    EXPECT_FALSE(fs::exists(dir / "nowhere")) << what;
    EXPECT_EQ(tqtest::ReadFile(victim), "victim's\n") << what;
    const fs::path fresh = log / ("t_" + today + "_01.log");
    if (*c.why == '\0') {
      EXPECT_TRUE(std::regex_match(tqtest::ReadFile(next),
                                   std::regex(R"([^\r\n]+<trace> LoggerTest:\d+ +\| first record\r\n)")))
          << "truncated and written from its start: " << tqtest::ReadFile(next);
      EXPECT_FALSE(fs::exists(fresh));
      continue;
    }
    // Reading the FIFO here would block, and the links and the second name are already judged by
    // victim.
    if (what == "other account's file") EXPECT_EQ(tqtest::ReadFile(next), "earlier\r\n");
    struct stat st {};
    // lstat looks at the link itself, where stat would fail on the dangling one.
    EXPECT_EQ(::lstat(next.c_str(), &st), 0) << what << ": left where it was";
    const std::string text = tqtest::ReadFile(fresh);
    // The warning stands first in the new file, ahead of the record that caused it to be opened.
    // The paths enter the pattern unescaped, so their dots match any character.
    const std::regex expected(R"([^\r\n]+ <warng> Logger:\d+ +\| The log file )" + next.string() +
                              " is not used: " + c.why + R"(\. The log goes on in )" + fresh.string() +
                              R"(\.\r\n[^\r\n]+ <trace> LoggerTest:\d+ +\| first record\r\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << what << ":\n" << text;
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST(LoggerFile, RotatesBySizeAndContinuesCounterAfterRestart) {
  LoggerGuard guard;
  tqtest::TempDir dir;
  Logger::SetFileLimits(1024, 1 << 20);
  Logger::Init(W(dir.path()), L"tqagent");
  // A record takes about 126 bytes, 67 of them before the message, so 40 records make some 5000
  // bytes. That fills at least three files of 1024 bytes and stays far below the total of 1 MiB,
  // so no file is deleted and the counters run on from 00.
  for (int i = 0; i < 40; ++i) TQ_LOG(trace) << L"record number " << i << L" " << std::wstring(40, L'x');
  Logger::Shutdown();
  auto files = LogFiles(dir.path());
  ASSERT_GE(files.size(), 3u);
  for (size_t i = 0; i < files.size(); ++i) {
    char counter[32];
    std::snprintf(counter, sizeof counter, "_%02u.log", static_cast<unsigned>(i));
    EXPECT_NE(files[i].filename().string().find(counter), std::string::npos) << files[i];
    // The extra 200 bytes leave room for one record of about 126 past the limit.
    EXPECT_LE(fs::file_size(files[i]), 1024u + 200u);
  }

  // A file of another day with a higher counter: the next start goes on after it.
  tqtest::WriteFile(dir / "tqagent_2001-01-01_41.log", "old\r\n");
  Logger::Init(W(dir.path()), L"tqagent");
  TQ_LOG(trace) << L"after restart";
  Logger::Shutdown();
  files = LogFiles(dir.path());
  const auto newest = std::find_if(files.begin(), files.end(), [](const fs::path& p) {
    return tqtest::ReadFile(p).find("after restart") != std::string::npos;
  });
  ASSERT_NE(newest, files.end());
  EXPECT_NE(newest->filename().string().find("_42.log"), std::string::npos) << *newest;
}

TEST(LoggerFile, OldestFilesGoWhenTotalExceedsLimitAndEachFileGetsItsHeader) {
  LoggerGuard guard;
  tqtest::TempDir dir;
  Logger::SetFileLimits(1024, 4096);
  Logger::Init(W(dir.path()), L"svc");
  // Set before the first record, or the first file would be opened without its header.
  Logger::SetFileOpenHandler([](std::ostream& out) { out << "HEAD\r\n"; });
  // 200 records of about 127 bytes are some 25,000 bytes, six times the total limit, so old files
  // have to go.
  for (int i = 0; i < 200; ++i) TQ_LOG(trace) << L"record number " << i << L" " << std::wstring(40, L'y');
  Logger::Shutdown();
  const auto files = LogFiles(dir.path());
  uintmax_t total = 0;
  for (const auto& f : files) {
    total += fs::file_size(f);
    EXPECT_EQ(tqtest::ReadFile(f).compare(0, 6, "HEAD\r\n"), 0) << f;
  }
  // On top of the total there is room for the file being filled, 1024, and for a record that
  // overruns it, 200: 5320 bytes in all.
  EXPECT_LE(total, 4096u + 1024u + 200u);
  EXPECT_NE(tqtest::ReadFile(files.back()).find("record number 199 "), std::string::npos);
}

TEST(LogLimiter, VerboseLevelWritesEverythingAndLeavesStateAlone) {
  LoggerGuard guard;
  LogLimiter limiter(0);
  Logger::DebugLevel = 1;
  for (int i = 0; i < 5; ++i) {
    std::wstring suffix;
    EXPECT_TRUE(limiter.Check(suffix, i));
    EXPECT_EQ(suffix, L"");
  }
  Logger::DebugLevel = 0;
  std::wstring suffix;
  // Had the five calls above been counted, this one would carry the suppression note or be
  // refused.
  EXPECT_TRUE(limiter.Check(suffix, 10));
  EXPECT_EQ(suffix, L"");  // still the first of its window
}

TEST(ParseErrorHint, CaretFallsUnderTheMarkedCharacter) {
  struct Case {
    int32_t column, position, length;
    std::wstring message;
    std::wstring expectedLine;  // empty: check only the caret column
  };
  // The caret goes to column plus position. For {67, 30, 1, "bad"} that is 97: 88 blanks and the 9
  // characters of "bad -----" come before it. For {4, 10, 3} it is 14, too little for a message of
  // 16 characters and its " -----", so the message moves to the right.
  const Case cases[] = {
      // The message does not fit on the left: it goes on the right.
      {4, 10, 3, L"sixteen chars!!!", std::wstring(14, L' ') + L"^-^----- sixteen chars!!!"},
      {67, 30, 1, L"bad", std::wstring(88, L' ') + L"bad -----^"},
      {67, 30, 4, L"", std::wstring(97, L' ') + L"^--^"},
      {67, 100, 2, std::wstring(200, L'm'), L""},
      {67, 150, 1, L"m", L""},
  };
  for (const auto& c : cases) {
    HintedMessage h;
    h.column = c.column;
    h << L"text";
    WriteParseErrorHint(h, ParseErrorHint{c.position, c.length, c.message});
    const std::wstring text = h.str();
    // kLineBreak is a single character in memory and becomes CRLF only in the file, hence the + 1.
    const std::wstring line = text.substr(text.find(Logger::kLineBreak) + 1);
    if (!c.expectedLine.empty()) {
      EXPECT_EQ(line, c.expectedLine) << c.position;
    }
    const int32_t b = c.column + c.position;
    EXPECT_EQ(line.find(L'^'), static_cast<size_t>(b)) << c.position;
    // The carets at 167 and 217 lie far to the right, so the line opens with a pointer towards
    // them.
    if (b > 140) {
      EXPECT_EQ(line.compare(0, 38, L"    ----- see hint on the right ----->"), 0);
    }
  }
  HintedMessage h;
  // NewLine indents by four and sets column to match, which is the start column of the first case
  // above.
  h.NewLine();
  EXPECT_EQ(h.str(), std::wstring(1, Logger::kLineBreak) + L"    ");
  EXPECT_EQ(h.column, 4);
}
