#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

#include "common/flatlog/FLogConfig.h"
#include "common/utils/IniFile.h"

using namespace tqagent;

namespace {

IniTree Section(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> keys) {
  IniTree t;
  for (const auto& [k, v] : keys) t.put(k, v);
  return t;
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
  EXPECT_NO_THROW(CheckGlobPattern(L"a\\b(c)[d]{e}$^|+.log"));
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
