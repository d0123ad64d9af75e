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
    std::string repaired;  // one U+FFFD a character as positions count them; stray bytes at the start go
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"A\xc3"
       "A",
       L"A\uFFFDA", "A" + r + "A"},                        // lead without continuation
      {"\x80", L"\uFFFD", ""},                             // lone continuation
      {"\xc0\xaf", L"\uFFFD\uFFFD", r},                    // overlong lead byte
      {"\xed\xa0\x80", L"\uFFFD", r},                      // surrogate
      {"\xe2\x82", L"\uFFFD", r},                          // cut at end
      {"\xf4\x90\x80\x80", L"\uFFFD", r},                  // beyond U+10FFFF
      {"caf\xe9 ok", L"caf\uFFFD ok", "caf" + r + " ok"},  // Latin-1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromUtf8(c.in), c.out) << c.in;
    EXPECT_FALSE(IsValidUtf8(c.in)) << c.in;
    // Bytes that must stay bytes (event texts) are repaired in place.
    EXPECT_EQ(RepairUtf8(c.in), c.repaired) << c.in;
    EXPECT_TRUE(IsValidUtf8(RepairUtf8(c.in))) << c.in;
  }
}
