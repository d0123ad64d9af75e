#include <gtest/gtest.h>

#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"

using namespace tqagent;

TEST(Utf8, RoundTripsEveryPlane) {
  const std::wstring text = L"a\u00e9\u0436\u30a2\U0001F600";
  EXPECT_EQ(ToUtf8(text), "a\xc3\xa9\xd0\xb6\xe3\x82\xa2\xf0\x9f\x98\x80");
  EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
  EXPECT_TRUE(IsValidUtf8(ToUtf8(text)));
  EXPECT_EQ(FromUtf8Escaped(ToUtf8(text)), text);
}

TEST(Utf8, InvalidInputBecomesReplacementCharacter) {
  struct Case {
    std::string in;
    std::wstring out;      // wide, for display: one U+FFFD an invalid sequence's longest start
    std::string repaired;  // one U+FFFD a byte that is not part of a UTF-8 sequence: none is dropped
    std::wstring escaped;  // shown with its bytes, as a file name that is not UTF-8
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"A\xc3"
       "A",
       L"A\uFFFDA", "A" + r + "A", L"A\\xC3A"},                                 // lead without continuation
      {"\x80", L"\uFFFD", r, L"\\x80"},                                         // lone continuation
      {"a\x80\x80", L"a\uFFFD\uFFFD", "a" + r + r, L"a\\x80\\x80"},             // stray continuations after a character
      {"\xc3\xa9\xa9", L"\u00e9\uFFFD", "\xc3\xa9" + r, L"\u00e9\\xA9"},        // and after a sequence
      {"\xc0\xaf", L"\uFFFD\uFFFD", r + r, L"\\xC0\\xAF"},                      // overlong lead byte
      {"\xed\xa0\x80", L"\uFFFD", r + r + r, L"\\xED\\xA0\\x80"},               // surrogate
      {"\xe2\x82", L"\uFFFD", r + r, L"\\xE2\\x82"},                            // cut at end
      {"\xf4\x90\x80\x80", L"\uFFFD", r + r + r + r, L"\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"caf\xe9 ok", L"caf\uFFFD ok", "caf" + r + " ok", L"caf\\xE9 ok"},       // Latin-1
      {"25 \xb0"
       "C",
       L"25 \uFFFDC", "25 " + r + "C", L"25 \\xB0C"},  // a Latin-1 symbol after an ASCII character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromUtf8(c.in), c.out) << c.in;
    EXPECT_FALSE(IsValidUtf8(c.in)) << c.in;
    // Bytes that must stay bytes (event texts) are repaired in place.
    EXPECT_EQ(RepairUtf8(c.in), c.repaired) << c.in;
    EXPECT_TRUE(IsValidUtf8(RepairUtf8(c.in))) << c.in;
    EXPECT_EQ(FromUtf8Escaped(c.in), c.escaped) << c.in;
    // Positions count the characters of the repaired text.
    EXPECT_EQ(Utf8CharCounter(c.in).CharsBefore(c.in.size()), FromUtf8(c.repaired).size()) << c.in;
  }
}
