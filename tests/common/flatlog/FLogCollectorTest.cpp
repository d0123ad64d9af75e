#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <string>

#include "common/core/Config.h"
#include "common/flatlog/CRC64.h"
#include "common/flatlog/FLogCollector.h"
#include "common/flatlog/FLogSource.h"
#include "common/storage/LegacyBookmark.h"
#include "common/utils/Utf8.h"
#include "tests/support/TempDir.h"

using namespace tqagent;
namespace fs = std::filesystem;

namespace {

std::wstring PositionValue(uint64_t position) {
  std::wstring value;
  for (int i = 0; i < 4; ++i) value += static_cast<wchar_t>((position >> (16 * i)) & 0xFFFF);
  return value;
}

}  // namespace

TEST(FLogCollectorTest, WorkerCountFollowsProcessors) {
  const std::pair<unsigned, unsigned> cases[] = {{1, 4}, {2, 4}, {8, 8}, {16, 16}, {32, 16}};
  for (const auto& c : cases) EXPECT_EQ(FLogCollector::WorkerCountFor(c.first), c.second) << c.first;
}

TEST(FLogCollectorTest, Version4BookmarksAreConvertedToFingerprints) {
  tqtest::TempDir tmp;
  const fs::path big = tmp / "big.log";
  const fs::path small = tmp / "small.log";
  std::string bytes;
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
  ASSERT_EQ(converted.size(), 2u);
  const uint64_t head = CRC64::Compute(bytes.data(), 256);
  const uint64_t tail = CRC64::Compute(bytes.data() + 300 - 256, 256);
  EXPECT_EQ(converted.front(), Bookmark("filelog", "web", FormatFLogBookmark(head, tail, 300), ""));
  EXPECT_EQ(converted.back(), Bookmark("filelog", "web", FormatFLogBookmark(0, CRC64::Compute("short\n", 6), 6), ""));
  for (const Bookmark& b : converted) EXPECT_TRUE(FLogCollector::CheckBookmark(b));
}

TEST(FLogCollectorTest, BookmarkCheck) {
  const std::string good = FormatFLogBookmark(1, 2, 3);
  EXPECT_TRUE(FLogCollector::CheckBookmark(Bookmark("filelog", "web", good, "")));
  EXPECT_FALSE(FLogCollector::CheckBookmark(Bookmark("filelog", "web", good, "x")));
  EXPECT_FALSE(FLogCollector::CheckBookmark(Bookmark("filelog", "web", good.substr(1), "")));
  std::string shifted = good;
  std::swap(shifted[16], shifted[17]);
  EXPECT_FALSE(FLogCollector::CheckBookmark(Bookmark("filelog", "web", shifted, "")));
  EXPECT_FALSE(FLogCollector::CheckBookmark(Bookmark("filelog", "web", "", "")));
}
