#include "common/utils/Logger.h"

#include <gtest/gtest.h>

using namespace tqagent;

TEST(LoggerSourcePrefix, CutsNameAtFirstDotAndPadsTo21) {
  struct Case { const char* file; int line; const char* prefix; };
  const Case cases[] = {
      {"/src/common/utils/Logger.cpp", 147, "Logger:147         | "},
      {"Abcdefghijklmnopqrstuvwxy.cpp", 1234, "Abcdefghijklmn:1234| "},
      {"noext", 5, "noext:5            | "},
      {"a.b.cpp", 9, "a:9                | "},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::SourcePrefix(c.file, c.line), c.prefix) << c.file;
}

TEST(LogLimiter, FirstPlainSecondNotedThenCountedPerWindow) {
  constexpr int64_t s = 1000LL * 1000 * 1000;
  LogLimiter limiter(0);
  std::wstring suffix;
  EXPECT_TRUE(limiter.Check(suffix, 0));
  EXPECT_EQ(suffix, L"");
  EXPECT_TRUE(limiter.Check(suffix, s / 10));
  EXPECT_EQ(suffix, L" \t[Suppressing further messages like this]");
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
