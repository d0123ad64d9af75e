#include <gtest/gtest.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <random>
#include <string>
#include <vector>

#include "common/flatlog/FLogConfig.h"
#include "common/utils/IniFile.h"
#include "common/utils/StringUtils.h"

using namespace tqagent;

namespace {

IniTree Section(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> keys) {
  IniTree t;
  for (const auto& [k, v] : keys) t.put(k, v);
  return t;
}

// The mask rules written plainly: case folded as ToLower folds, "/" read as a backslash, ";" between
// masks, each mask against the whole name by the table of which name prefixes each mask prefix matches.
bool ReferenceMatch(const std::wstring& masks, const std::wstring& name) {
  const auto fold = [](const std::wstring& text) {
    std::wstring folded = ToLower(text);
    std::replace(folded.begin(), folded.end(), L'/', L'\\');
    return folded;
  };
  const std::wstring n = fold(name), all = fold(masks);
  for (size_t begin = 0;;) {
    const size_t end = std::min(all.find(L';', begin), all.size());
    std::vector<bool> matched(n.size() + 1, false);  // by the mask so far, the first j characters
    matched[0] = true;
    for (const wchar_t m : all.substr(begin, end - begin)) {
      std::vector<bool> next(n.size() + 1, false);
      for (size_t j = 0; j <= n.size(); ++j) {
        if (m == L'*')
          next[j] = matched[j] || (j > 0 && next[j - 1]);
        else
          next[j] = j > 0 && matched[j - 1] && (m == L'?' || m == n[j - 1]);
      }
      matched.swap(next);
    }
    if (matched[n.size()]) return true;
    if (end == all.size()) return false;
    begin = end + 1;
  }
}

std::wstring Repeat(const std::wstring& unit, size_t count) {
  std::wstring text;
  for (size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// A mask list as include and as exclude over a name, which is not empty (as no file name is; the empty
// exclude list takes the empty name): as the plain rules decide, without throwing.
void ExpectAsTheRules(const std::wstring& masks, const std::wstring& name) {
  const bool want = ReferenceMatch(masks, name);
  bool included = !want, excluded = want;
  EXPECT_NO_THROW(included = FileNameFilter(masks, L"").Match(name)) << masks << L" " << name;
  EXPECT_NO_THROW(excluded = !FileNameFilter(L"*", masks).Match(name)) << masks << L" " << name;
  EXPECT_EQ(included, want) << masks << L" " << name;
  EXPECT_EQ(excluded, want) << masks << L" " << name;
}

}  // namespace

TEST(FLogConfig, DefaultsAndArchiveExclusions) {
  struct Case {
    const wchar_t* include;
    const wchar_t* exclude;
    std::wstring wantExclude;
  } cases[] = {
      {L"", L"", L";*.zip;*.gz;*.bz2;*.7z"},
      {L"*.log;*.gz", L"", L";*.zip;*.bz2;*.7z"},
      // Coverage is case-sensitive: an upper-case mask does not keep the kind.
      {L"*.GZ", L"", L";*.zip;*.gz;*.bz2;*.7z"},
      {L"*.log", L"old.7z;x.zip", L"old.7z;x.zip;*.gz;*.bz2"},
  };
  for (const auto& c : cases) {
    FLogSessionSettings s(
        L"web",
        Section(
            {{L"directory", L"/var/log"}, {L"include", c.include}, {L"exclude", c.exclude}, {L"charset", L"utf-16le"}}),
        L"");
    EXPECT_EQ(s.event_marker, L"^");
    if (!*c.include) {
      EXPECT_EQ(s.include, L"*");
    }
    s.SetDefaults();
    EXPECT_EQ(s.exclude, c.wantExclude) << c.include;
    EXPECT_EQ(s.charset, L"UTF-16LE");
    EXPECT_EQ(s.crcDataSize, 256u);
    EXPECT_NO_THROW(s.Validate());
  }
}

TEST(FLogConfig, ValidationMessages) {
  struct Case {
    const wchar_t* name;
    const wchar_t* directory;
    const wchar_t* include;
    const wchar_t* charset;
    const wchar_t* crc;
    const char* message;  // null: valid
  } cases[] = {
      {L"", L"/d", L"*", L"", L"", "Missing or invalid channel name."},
      {L"n", L"", L"*", L"", L"", "Missing or invalid directory specification."},
      {L"n", L"/d", L"*.log;a\"b;c", L"", L"", "Invalid character ('\"b;c') in the 'include' pattern."},
      {L"n", L"/d", L"*", L"UTF16", L"", "Invalid character set specification ('UTF16')."},
      {L"n", L"/d", L"*", L"UTF-8", L"31", "CRC data size should reside within [32, 4096]."},
      {L"n", L"/d", L"*", L"UTF-8", L"4097", "CRC data size should reside within [32, 4096]."},
      {L"n", L"/d", L"*", L"UTF-16BE", L"32", nullptr},
      {L"n", L"/d", L"*", L"", L"4096", nullptr},
  };
  for (const auto& c : cases) {
    FLogSessionSettings s(
        c.name, Section({{L"directory", c.directory}, {L"include", c.include}, {L"charset", c.charset}}), c.crc);
    if (!c.message) {
      EXPECT_NO_THROW(s.Validate());
      continue;
    }
    try {
      s.Validate();
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  FLogSessionSettings bad(L"n", Section({{L"directory", L"/d"}, {L"exclude", L"\"x"}}), L"");
  EXPECT_THROW(bad.Validate(), std::runtime_error);
  FLogSessionSettings marker(L"n", Section({{L"directory", L"/d"}, {L"event_marker", L"("}}), L"");
  EXPECT_THROW(marker.Validate(), boost::regex_error);
}

// Settings are copied whole, the fingerprint size with the rest, whichever way they are copied.
TEST(FLogConfig, CopiesCarryEveryMember) {
  const FLogSessionSettings original(L"web",
                                     Section({{L"directory", L"/var/log"},
                                              {L"include", L"*.log"},
                                              {L"exclude", L"old*"},
                                              {L"charset", L"UTF-16LE"},
                                              {L"event_marker", L"^\\d"}}),
                                     L"512");
  auto same = [&](const FLogSessionSettings& s) {
    return s.name == original.name && s.directory == original.directory && s.include == original.include &&
           s.exclude == original.exclude && s.charset == original.charset && s.event_marker == original.event_marker &&
           s.crcDataSize == 512u;
  };
  FLogSessionSettings assigned;
  assigned = original;
  FLogSessionSettings moved;
  moved = FLogSessionSettings(original);
  const FLogSessionSettings constructed(original);
  EXPECT_TRUE(same(assigned));
  EXPECT_TRUE(same(moved));
  EXPECT_TRUE(same(constructed));
}

TEST(FileNameFilter, MasksMatchWholeNamesCaseInsensitively) {
  struct Case {
    const wchar_t* include;
    const wchar_t* exclude;
    const wchar_t* name;
    bool match;
  } cases[] = {
      {L"*.LOG", L"", L"app.log", true},
      {L"a.log", L"", L"a_log", false},
      {L"a.log", L"", L"xa.log", false},
      {L"a?.log", L"", L"ab.log", true},
      {L"*", L";*.zip;*.gz;*.bz2;*.7z", L"old.log.gz", false},
      {L"*", L";*.zip;*.gz;*.bz2;*.7z", L"x.GZ", false},
      {L"*", L";*.zip;*.gz;*.bz2;*.7z", L"x.log", true},
      {L"*.log;;*.txt", L"", L"a.txt", true},
      {L"*.log;;*.txt", L"", L"", false},
      {L"sub/a(1)+[2].log", L"", L"sub\\a(1)+[2].log", true},
      {L"a\\b(c)[d]{e}$^|+.log", L"", L"a/b(c)[d]{e}$^|+.log", true},
      {L"*.log", L"secret*", L"Secret.log", false},
      // Letters beyond ASCII, in either case; "?" is one character, also beyond U+FFFF.
      {L"CAF\u00c9.LOG", L"", L"caf\u00e9.log", true},
      {L"*.log", L"\u00dcBUNG*", L"\u00fcbung.log", false},
      {L"\u65e5\u5fd7*", L"", L"\u65e5\u5fd7-1.log", true},
      {L"?.log", L"", L"\U0001F600.log", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FileNameFilter(c.include, c.exclude).Match(c.name), c.match) << c.include << L" " << c.name;
}

// Masks with three and four stars over names of 100 to 255 characters made mostly of separators, the
// names that made a backtracking matcher give up, are decided by the rules like any other name.
TEST(FileNameFilter, LongNamesOfSeparatorsAreDecidedLikeAnyOther) {
  const std::wstring masks[] = {
      L"*_*_*_*.log",           L"*_*_*.log",         L"*-*-*.log",         L"*?*?*?*.log",
      L"*a*b*c*.log",           L"app_*_*_*.log",     L"*.txt;*_*_*_*.log", L"x;;*_*?*_*.LOG",
      L"*\u00c9*_*\u00c9*.LOG", L"?*\U0001F600*_*_*", L"*/*_*_*",
  };
  const std::wstring names[] = {
      Repeat(L"ab_", 31) + L".txt",
      Repeat(L"ab_", 83) + L".txt",
      Repeat(L"_", 87),
      Repeat(L"_", 255),
      Repeat(L"_", 251) + L".log",
      Repeat(L"_", 251) + L".LOG",
      Repeat(L"-", 255),
      Repeat(L"abc", 84),
      L"app_" + Repeat(L"2026_12_18_", 22) + L"x.txt",
      L"app_" + Repeat(L"2026_12_18_", 22) + L"x.log",
      Repeat(L"\u00e9_", 120) + L".log",
      Repeat(L"\u00c9_", 120) + L".txt",
      Repeat(L"\U0001F600_", 100),
      Repeat(L"\\_", 100),
  };
  for (const auto& list : masks)
    for (const auto& name : names) ExpectAsTheRules(list, name);
}

// Short masks and names over an alphabet of wildcards, separators and letters beyond ASCII in both
// cases, and single characters in either case: every pair as the rules decide.
TEST(FileNameFilter, MasksAgreeWithThePlainRules) {
  const std::wstring maskAlphabet = L"*?;a_/\u00c9\u00e9A", nameAlphabet = L"a_\\/\u00e9\u00c9A*?";
  std::mt19937 rng(56);
  const auto draw = [&](const std::wstring& alphabet, size_t least, size_t most) {
    std::wstring text(least + rng() % (most - least + 1), L' ');
    for (wchar_t& c : text) c = alphabet[rng() % alphabet.size()];
    return text;
  };
  for (int i = 0; i < 3000; ++i) ExpectAsTheRules(draw(maskAlphabet, 0, 8), draw(nameAlphabet, 1, 12));
  // Each character of the first blocks against its upper-case form, and each ASCII one against every
  // other.
  for (wchar_t c = 1; c < 0x600; ++c) {
    const std::wstring one(1, c);
    ExpectAsTheRules(one, ToUpper(one));
    ExpectAsTheRules(ToUpper(one), one);
    for (wchar_t other = 1; c < 0x80 && other < 0x80; ++other) ExpectAsTheRules(one, std::wstring(1, other));
  }
}
