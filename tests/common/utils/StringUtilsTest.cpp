#include "common/utils/StringUtils.h"

#include <gtest/gtest.h>

using namespace tqagent;

TEST(StringUtils, CaseAndLettersIgnoreProcessLocale) {
  EXPECT_EQ(ToLower(L"\u041a\u041b\u042e\u0427 ABC"), L"\u043a\u043b\u044e\u0447 abc");
  EXPECT_EQ(ToUpper(L"stra\u00dfe"), L"STRA\u00dfE");
  EXPECT_TRUE(IsNameLetter(L'\u30a2'));
  EXPECT_TRUE(IsNameLetter(L'\u043a'));
  EXPECT_FALSE(IsNameLetter(L'7'));
}

TEST(StringUtils, Utf8CharCounterRestartsWhenAskedBackwards) {
  Utf8CharCounter counter("\xc3\xa9x");
  EXPECT_EQ(counter.CharsBefore(0), 0u);
  EXPECT_EQ(counter.CharsBefore(2), 1u);
  EXPECT_EQ(counter.CharsBefore(3), 2u);
  EXPECT_EQ(counter.CharsBefore(1), 1u);
}
