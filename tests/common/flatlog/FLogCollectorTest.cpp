/*
 * Checks which saved file positions the collector accepts or converts, how it merges configuration
 * sections into session settings, and how it writes file names to the log. The worker count and
 * bookmark tests call the collector's functions directly, without starting it. The two session
 * tests first initialise a storage in its own temporary directory, put a queue on it and begin
 * capturing the log, and only then start the collector, so that its first messages are caught as
 * well. Both stop the collector before they examine the captured text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <list>
#include <regex>
#include <sstream>
#include <string>

#include "common/core/Config.h"
#include "common/core/EventStats.h"
#include "common/flatlog/CRC64.h"
#include "common/flatlog/FLogCollector.h"
#include "common/flatlog/FLogSource.h"
#include "common/storage/DbStorage.h"
#include "common/storage/EventQueue.h"
#include "common/storage/LegacyBookmark.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace tqagent;
namespace fs = std::filesystem;

namespace {

// Packs a position into four characters of 16 bits each, lowest part first: 300 gives 0x012C, 0,
// 0, 0. The zeros belong to the value, so the string is built by appending characters and keeps
// its length of four.
std::wstring PositionValue(uint64_t position) {
  std::wstring value;
  for (int i = 0; i < 4; ++i) value += static_cast<wchar_t>((position >> (16 * i)) & 0xFFFF);
  return value;
}

}  // namespace

TEST(FLogCollectorTest, WorkerCountFollowsProcessors) {
  // The count equals the number of processors, but is at least 4 and at most 16: 2 gives 4, 8
  // stays 8, 32 gives 16.
  const std::pair<unsigned, unsigned> cases[] = {{1, 4}, {2, 4}, {8, 8}, {16, 16}, {32, 16}};
  for (const auto& c : cases) EXPECT_EQ(FLogCollector::WorkerCountFor(c.first), c.second) << c.first;
}

TEST(FLogCollectorTest, Version4BookmarksAreConvertedToFingerprints) {
  tqtest::TempDir tmp;
  const fs::path big = tmp / "big.log";
  const fs::path small = tmp / "small.log";
  std::string bytes;
  // Ten lines of 7 bytes and ninety of 8 make 790 bytes, so position 300 lies inside the file and
  // beyond the first 256 bytes.
  for (int i = 0; i < 100; ++i) bytes += "line " + std::to_string(i) + "\n";
  tqtest::WriteFile(big, bytes);
  tqtest::WriteFile(small, "short\n");
  const std::wstring bigPath = FromUtf8(big.string()), smallPath = FromUtf8(small.string());
  const std::list<Ver4Bookmark> old = {
      {L"WinLogCollector", L"Application", PositionValue(5)},
      {L"FLogCollector_web", bigPath, PositionValue(300)},
      {L"FLogCollector_web", smallPath, PositionValue(6)},
      {L"FLogCollector", bigPath, PositionValue(300)},    // no section name
      {L"FLogCollector_web", bigPath, PositionValue(0)},  // position 0: no epilogue
      {L"FLogCollector_web", bigPath, L"abc"},            // not 8 bytes
      {L"FLogCollector_web", FromUtf8((tmp / "none.log").string()), PositionValue(3)},
  };
  std::list<Bookmark> converted;
  FLogCollector collector;
  collector.UpdateBookmarksFromVer4(Config(std::string_view()), old, converted);
  // Of the seven old entries only the second and third survive, in their old order. The first
  // belongs to another collector, and the last names a file that does not exist.
  ASSERT_EQ(converted.size(), 2u);
  // The head fingerprint covers bytes 0 to 255 and the tail the 256 bytes that end at the
  // position, here 44 to 299. The two ranges may overlap.
  const uint64_t head = CRC64::Compute(bytes.data(), 256);
  const uint64_t tail = CRC64::Compute(bytes.data() + 300 - 256, 256);
  EXPECT_EQ(converted.front(), Bookmark("filelog", "web", FormatFLogBookmark(head, tail, 300), ""));
  // With only 6 bytes before the position there is no full block of 256: the head is 0 and the
  // tail covers just those 6 bytes.
  EXPECT_EQ(converted.back(), Bookmark("filelog", "web", FormatFLogBookmark(0, CRC64::Compute("short\n", 6), 6), ""));
  for (const Bookmark& b : converted) EXPECT_TRUE(FLogCollector::CheckBookmark(b));
}

TEST(FLogCollectorTest, BookmarkCheck) {
  const std::string good = FormatFLogBookmark(1, 2, 3);
  EXPECT_TRUE(FLogCollector::CheckBookmark(Bookmark("filelog", "web", good, "")));
  // The last field has to be empty for a file log bookmark, even when the position text is well
  // formed.
  EXPECT_FALSE(FLogCollector::CheckBookmark(Bookmark("filelog", "web", good, "x")));
  EXPECT_FALSE(FLogCollector::CheckBookmark(Bookmark("filelog", "web", good.substr(1), "")));
  std::string shifted = good;
  // The swap keeps the length and the set of characters and changes only their places, so a check
  // of the length alone would let this one through.
  std::swap(shifted[16], shifted[17]);
  EXPECT_FALSE(FLogCollector::CheckBookmark(Bookmark("filelog", "web", shifted, "")));
  EXPECT_FALSE(FLogCollector::CheckBookmark(Bookmark("filelog", "web", "", "")));
}

// Each section takes its masks, then those of [common|filelog], then those of [common|global]; its
// charset and event marker are its own, else [common|filelog]'s, else [common|global]'s. A common value
// that fails its check is skipped with a warning.
TEST(FLogCollectorTest, SectionsMergeWithTheCommonSectionsInOrder) {
  tqtest::TempDir tmp;
  fs::create_directories(tmp / "logs");
  const std::string directory = "directory = " + (tmp / "logs").string() + "\n";
  const Config config(
      "[common|global]\ninclude = *.g\nexclude = g.old\ncharset = UTF-16BE\nevent_marker = ^G\\K\n"
      "[common|filelog]\ninclude = *.f\nexclude = f.old\ncharset = utf-8\nevent_marker = ^F\n"
      "[filelog|own]\n" +
      directory +
      "include = *.s\nexclude = s.old\ncharset = utf-16le\nevent_marker = ^S\n"
      "[filelog|bare]\n" +
      directory);
  struct Case {
    const wchar_t* name;
    const wchar_t* include;
    const wchar_t* exclude;
    const wchar_t* charset;
    const wchar_t* marker;
  } cases[] = {
      {L"own", L"*.s;*.f;*.g", L"s.old;f.old;g.old;*.zip;*.gz;*.bz2;*.7z", L"UTF-16LE", L"^S"},
      {L"bare", L"*.f;*.g", L"f.old;g.old;*.zip;*.gz;*.bz2;*.7z", L"UTF-16BE", L"^F"},
  };
  // What differs from the configuration text: four archive masks follow the configured excludes,
  // and charsets come out in upper case. 'bare' has to go on to UTF-16BE because the utf-8 of
  // [common|filelog] is refused, while its marker ^F is found there at once.
  tqtest::TempDir db;
  auto storage = std::make_shared<DbStorage>(FromUtf8(db.path().string()));
  storage->Init();
  EventQueue queue(storage, std::make_shared<EventStats>(60000, 5000), nullptr);
  tqtest::LogCapture log;
  FLogCollector collector;
  collector.ConfigureAndStart(config, &queue);
  // Must hold before the loop, which indexes the sessions by case and expects them in the order of
  // their sections.
  ASSERT_EQ(collector.Sessions().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const FLogSessionSettings& s = collector.Sessions()[i]->CurrentSettings();
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.include, c.include) << c.name;
    EXPECT_EQ(s.exclude, c.exclude) << c.name;
    EXPECT_EQ(s.charset, c.charset) << c.name;
    EXPECT_EQ(s.event_marker, c.marker) << c.name;
  }
  collector.Stop();
  // The whole list is compared, so each bad common value is reported once, not once per section.
  // The marker of [common|global] is reported although neither section needs it.
  EXPECT_EQ(log.Matching("Invalid value"),
            (std::vector<std::string>{"warng Invalid value  of 'event_marker' parameter in section [common|global]. "
                                      "Value will be skipped. The event marker '^G\\K' holds \\K, which event "
                                      "markers cannot use.",
                                      "warng Invalid value  of 'charset' parameter in section [common|filelog]. Value "
                                      "will be skipped. Invalid character set specification ('utf-8')."}));
}

// A file's name is whatever the folder's writer chose; the line that announces it cannot start a line of
// the log, whichever character a reader of the log splits lines at.
TEST(FLogCollectorTest, AFileNameCannotStartALineOfTheLog) {
  tqtest::TempDir tmp;
  const fs::path logs = tmp / "logs";
  fs::create_directories(logs);
  tqtest::TempDir db;
  auto storage = std::make_shared<DbStorage>(FromUtf8(db.path().string()));
  storage->Init();
  EventQueue queue(storage, std::make_shared<EventStats>(60000, 5000), nullptr);
  tqtest::LogCapture log;
  // Every announcement gets through the statement's repeat suppressor.
  Logger::DebugLevel = 1;
  FLogCollector collector;
  collector.ConfigureAndStart(Config("[filelog|web]\ndirectory = " + logs.string() + "\ninclude = *.log\n"), &queue);
  const std::pair<std::string, std::string> names[] = {
      {"a\nid -u > x #.log", "a\\nid -u > x #.log"},
      {"b\rid -u > x #.log", "b\\x0Did -u > x #.log"},
      {"c\vid -u > x #.log", "c\\x0Bid -u > x #.log"},
  };
  for (const auto& [name, shown] : names) tqtest::WriteFile(logs / name, "line\n");
  const bool announced = tqtest::WaitFor([&] { return log.Matching("came into vision").size() >= std::size(names); });
  // Stopping and resetting the debug level come before the assertion, so a wait that failed does
  // not leave level 1 behind for later tests.
  collector.Stop();
  Logger::DebugLevel = 0;
  ASSERT_TRUE(announced) << log.Text();
  const std::string text = log.Text();
  for (const auto& [name, shown] : names) {
    // The line end is part of the searched text: it shows that the escaped name is complete and
    // that nothing follows it in the announcement.
    EXPECT_NE(text.find("A new log file came into vision: " + (logs / shown).string() + "\r\n"), std::string::npos)
        << shown;
  }
  // Cut wherever some reader ends a line: every piece is a record of the log.
  const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} 0x[0-9a-f]{8} <\w+> .*)");
  std::string pieces = text;
  // The first three are the UTF-8 forms of next line, line separator and paragraph separator. Each
  // find starts from the beginning again, which ends because the "\n" put in contains none of the
  // searched characters.
  for (const char* end : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\r", "\v", "\f"}) {
    for (size_t at; (at = pieces.find(end)) != std::string::npos;) pieces.replace(at, std::strlen(end), "\n");
  }
  std::istringstream lines(pieces);
  for (std::string line; std::getline(lines, line);) {
    // Each "\r\n" has become two line ends, hence the empty pieces. A name that broke its line
    // would leave a piece such as "id -u > x #.log", which has no time stamp and fails the match.
    if (!line.empty()) EXPECT_TRUE(std::regex_match(line, record)) << line;
  }
}
