/*
 * Checks the text helpers, mostly through tables of input and expected result: case mapping, UTF-8
 * counting and cutting, Base64, path comparison and the facet that decodes UTF-8 into wide
 * characters. Malformed bytes are the common theme: a stray byte counts as one character and the
 * facet turns it into one U+FFFD. The facet is first called directly, to see its result codes and
 * how far it read, and then through a wide file stream.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"
#include "tests/support/TempDir.h"

using namespace tqagent;

TEST(StringUtils, CaseAndLettersIgnoreProcessLocale) {
  EXPECT_EQ(ToLower(L"\u041a\u041b\u042e\u0427 ABC"), L"\u043a\u043b\u044e\u0447 abc");
  // U+00DF has no single upper-case letter in the simple mapping, so it stays and the text keeps
  // its length.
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
  // Offset 1 lies inside the two-byte character, which counts as soon as its first byte is passed.
  // The question also goes back from 3 to 1, so the count has to start over.
  EXPECT_EQ(counter.CharsBefore(1), 1u);
}

// A byte that is not part of a UTF-8 sequence is one character, as it is one U+FFFD once repaired.
TEST(StringUtils, Utf8CharCounterCountsEachByteThatIsNotUtf8) {
  // The literal is split because a hex escape takes in every hex digit after it: "\x80b" would be
  // read as one escape.
  const std::string text =
      "a\x80\x80"
      "b\xc3\xa9\xa9"
      "c";  // a, 80, 80, b, e-acute (bytes 4-5), A9, c
  // Indexed by byte offset. 5 appears twice since offsets 5 and 6 lie in the middle and at the end
  // of the same two-byte character.
  const size_t before[] = {0, 1, 2, 3, 4, 5, 5, 6, 7};
  Utf8CharCounter counter(text);
  for (size_t offset = 0; offset <= text.size(); ++offset)
    EXPECT_EQ(counter.CharsBefore(offset), before[offset]) << offset;
  // Asked backwards: counted again from the start.
  for (size_t offset = text.size(); offset > 0; --offset)
    EXPECT_EQ(counter.CharsBefore(offset - 1), before[offset - 1]) << offset - 1;
}

TEST(StringUtils, Base64Padding) {
  // The lengths cover each remainder by three: one byte left over gives "==", two give "=". The
  // row of 58 bytes makes 80 characters and shows that long output gets no line breaks.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
      {std::string(58, 'a'), "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYQ=="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64Encode(in), out) << in.size();
}

TEST(StringUtils, MakeByteSetHasExactlyTheBytesSeen) {
  const auto set =
      MakeByteSet(std::string("a\x00\xff"
                              "a",
                              4));
  EXPECT_EQ(set.count(), 3u);
  // Bytes index the set as 0 to 255, also where char is signed and 0xff would be negative.
  EXPECT_TRUE(set.test('a') && set.test(0) && set.test(0xff));
}

TEST(StringUtils, TruncateUtf8CutsBeforeACharacter) {
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    std::string text;
    size_t size;
  };
  // The limit is 65,536 bytes. In the third row the character takes 65,537 bytes to complete, so
  // all of it goes and 65,534 remain. In the last row there are only continuation bytes before the
  // cut, and the text stays whole at 65,540: callers can't take the limit as a hard bound for
  // malformed text.
  const Case cases[] = {
      {std::string(65536, 'x'), 65536},
      {std::string(65537, 'x'), 65536},
      {std::string(65534, 'x') + euro, 65534},                     // bytes 65,534 to 65,536
      {std::string(65535, 'x') + euro, 65535},                     // bytes 65,535 to 65,537
      {std::string(65533, 'x') + euro + "y", 65536},               // ends right after the character
      {std::string(65530, 'x') + std::string(10, '\x80'), 65540},  // no character start in reach
  };
  for (const auto& c : cases) {
    std::string t = c.text;
    TruncateUtf8(t);
    EXPECT_EQ(t.size(), c.size) << c.text.size();
    EXPECT_EQ(t, c.text.substr(0, c.size));
  }
}

TEST(StringUtils, IsPathPrefixComparesWholeElements) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    bool prefix;
  };
  // "agent" is no prefix of "agents" though its characters are, a trailing slash makes no
  // difference, and case counts.
  const Case cases[] = {
      {L"/var/lib/agent", L"/var/lib/agent/log", true},
      {L"/var/lib/agent", L"/var/lib/agent", true},
      {L"/var/lib/agent/", L"/var/lib/agent/log", true},
      {L"/var/lib/agent/log", L"/var/lib/agent", false},
      {L"/var/lib/agent", L"/var/lib/agents", false},
      {L"/var/lib/Agent", L"/var/lib/agent/log", false},
      {L"/data/\u00e9t\u00e9", L"/data/\u00e9t\u00e9/log", true},
      {L"data", L"/data/log", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPathPrefix(c.a, c.b), c.prefix) << ToUtf8(c.a) << " " << ToUtf8(c.b);
  std::wstring mask = L"logs/*.log";
  // On Linux the mask must come through unchanged, since the slash is the separator there.
  ToBackslashes(mask);
  EXPECT_EQ(mask, L"logs/*.log");
}

TEST(CodeCvtUTF8, ReplacesOrStopsAtMalformedInput) {
  struct Case {
    std::string in;
    bool replace;
    std::codecvt_base::result result;
    std::wstring out;
    size_t consumed;
  };
  // When replacing, a lead byte followed by a wrong byte becomes one U+FFFD and the wrong byte is
  // decoded afresh. A lead byte at the very end is left unread with partial, since its remaining
  // bytes may come in the next block. Without replacing, a stray 80 stops the read in front of it
  // (1 consumed), but a broken sequence stops after its lead byte (2 consumed).
  const Case cases[] = {
      {"A\xc3"
       "A",
       true, std::codecvt_base::ok, L"A\ufffdA", 3},
      {"A\xc3", true, std::codecvt_base::partial, L"A", 1},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", true, std::codecvt_base::ok, L"\u20ac\U0001F600", 7},
      {"\x80\xfe\xff\xf8x", true, std::codecvt_base::ok, L"\ufffd\ufffd\ufffd\ufffdx", 5},
      {"A\x80"
       "B",
       false, std::codecvt_base::error, L"A", 1},
      {"A\xc3"
       "B",
       false, std::codecvt_base::error, L"A", 2},
      {"\xc0\x80", true, std::codecvt_base::ok, std::wstring(1, L'\0'), 2},  // overlong forms are decoded
  };
  for (const auto& c : cases) {
    // A count of 1 keeps locales from deleting the facet, which lives on the stack here.
    CodeCvtUTF8 cvt(1);
    cvt.replaceInvalid = c.replace;
    std::mbstate_t state{};
    wchar_t buf[16];
    const char* fromNext = nullptr;
    wchar_t* toNext = nullptr;
    const auto r = cvt.in(state, c.in.data(), c.in.data() + c.in.size(), fromNext, buf, buf + 16, toNext);
    EXPECT_EQ(r, c.result) << c.in;
    EXPECT_EQ(std::wstring(buf, toNext), c.out) << c.in;
    EXPECT_EQ(static_cast<size_t>(fromNext - c.in.data()), c.consumed) << c.in;
  }
  // Output full: partial with the rest of the input left.
  CodeCvtUTF8 cvt(1);
  std::mbstate_t state{};
  const std::string in = "abc";
  // Room for two of three characters. The result is the same as for a cut sequence, so callers
  // must look at the positions to tell them apart.
  wchar_t buf[2];
  const char* fromNext = nullptr;
  wchar_t* toNext = nullptr;
  EXPECT_EQ(cvt.in(state, in.data(), in.data() + 3, fromNext, buf, buf + 2, toNext), std::codecvt_base::partial);
  EXPECT_EQ(fromNext, in.data() + 2);
}

TEST(CodeCvtUTF8, ImbuedInAWideStream) {
  tqtest::TempDir dir;
  tqtest::WriteFile(dir / "f.log", "caf\xc3\xa9 \xff ok\n");
  std::wifstream in(dir / "f.log", std::ios::binary);
  // The locale below takes over the facet, so the test doesn't delete it. It is set up and imbued
  // before the first read, as text already buffered would have been decoded by the old one.
  auto* facet = new CodeCvtUTF8;
  facet->replaceInvalid = true;
  in.imbue(std::locale(in.getloc(), facet));
  std::wstring line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, L"caf\u00e9 \ufffd ok");
}
