#include <gtest/gtest.h>

#include "common/utils/Utf8.h"

using namespace tqagent;

TEST(Utf8, RoundTripsEveryPlane) {
  const std::wstring text = L"a\u00e9\u0436\u30a2\U0001F600";
  EXPECT_EQ(ToUtf8(text), "a\xc3\xa9\xd0\xb6\xe3\x82\xa2\xf0\x9f\x98\x80");
  EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
  EXPECT_TRUE(IsValidUtf8(ToUtf8(text)));
}

TEST(Utf8, InvalidInputBecomesReplacementCharacter) {
  struct Case {
    std::string in;
    std::wstring out;
  };
  const Case cases[] = {
      {"A\xc3"
       "A",
       L"A\uFFFDA"},                    // lead without continuation
      {"\x80", L"\uFFFD"},              // lone continuation
      {"\xc0\xaf", L"\uFFFD\uFFFD"},    // overlong lead byte
      {"\xed\xa0\x80", L"\uFFFD"},      // surrogate
      {"\xe2\x82", L"\uFFFD"},          // cut at end
      {"\xf4\x90\x80\x80", L"\uFFFD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromUtf8(c.in), c.out) << c.in;
    EXPECT_FALSE(IsValidUtf8(c.in)) << c.in;
    // The same replacement in place, for bytes that must stay bytes.
    std::string replaced = c.in;
    ReplaceInvalidUtf8(replaced);
    EXPECT_EQ(replaced, ToUtf8(c.out)) << c.in;
  }
}
