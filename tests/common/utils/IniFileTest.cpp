/*
 * Feeds ini text to the parser as raw bytes and compares the tree it builds and the warnings it
 * logs with exact expectations, then checks what the writer puts out. The bytes pass through a
 * strict UTF-8 decoding buffer into a wide stream, from which the parser fills a property tree.
 * Malformed lines cost a warning and are skipped, while undecodable bytes end the reading with an
 * exception. The last test joins both directions by parsing what the writer produced.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "common/utils/IniFile.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TreeText.h"

using namespace tqagent;

namespace {

std::wstring Flatten(const IniTree& tree) { return tqtest::FlattenTree(tree); }

// With no check given, section names are held to the syntax rules alone.
IniTree ParseBytes(const std::string& bytes, bool keepComments = false,
                   const IniFileParser::SectionCheck& check = nullptr) {
  // The stream only points to this buffer, so the buffer has to be declared first and outlive it.
  StrictUtf8Buf buf(bytes);
  std::wistream in(&buf);
  IniTree tree;
  IniFileParser().Parse(in, tree, check, keepComments);
  return tree;
}

}  // namespace

TEST(IniFileParser, LineTable) {
  struct Case {
    const char* name;
    std::string text;
    bool keepComments;
    std::wstring tree;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"bom, crlf, blanks around key and value",
       "\xEF\xBB\xBF[server]\r\n  k  =  v \r\n\tx=1",
       false,
       L"server/k=v\nserver/x=1\n",
       {}},
      {"values taken verbatim",
       "[s]\nk=a=b\ne=\nc = ; not # a comment\n",
       false,
       L"s/k=a=b\ns/e=\ns/c=; not # a comment\n",
       {}},
      {"key characters",
       "[s]\nmy key=1\nmy-key=1\nk.x=1\n\xE3\x82\xAD\xE3\x83\xBC=1\n\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87=1\nk_2=1\n",
       false,
       L"s/\u30ad\u30fc=1\ns/\u043a\u043b\u044e\u0447=1\ns/k_2=1\n",
       {"warng INI parser Error: not a valid key in line 2, ignoring line.",
        "warng INI parser Error: not a valid key in line 3, ignoring line.",
        "warng INI parser Error: not a valid key in line 4, ignoring line."}},
      {"duplicate key keeps the first",
       "[s]\nx=1\nx=2\n",
       false,
       L"s/x=1\n",
       {"warng INI parser Error: duplicate key 'x' on line 3, ignoring line."}},
      {"out of section",
       "a=1\n\nb=2\n[s]\nc=3",
       false,
       L"s/c=3\n",
       {"warng INI parser Error: Line 1 is out of section, ignoring line.",
        "warng INI parser Error: Line 3 is out of section, ignoring line."}},
      {"no equals sign, no key",
       "[s]\nword\n=5\n",
       false,
       L"",
       {"warng INI parser Error: '=' character not found in line 2, ignoring line.",
        "warng INI parser Error: key expected in line 3, ignoring line."}},
      {"named section of comments only is dropped",
       "[filelog|a]\n; one\n# two\n[s]\nk=1\n",
       false,
       L"s/k=1\n",
       {"warng Section [filelog|a] is empty, ignoring section."}},
      {"kept comments keep the section",
       "[filelog|a]\n ; one \n[s]\n#two\nk=1\n",
       true,
       L"filelog/a/;=; one\ns/;=#two\ns/k=1\n",
       {}},
      {"comments outside sections are dropped", "; head\n[s]\nk=1\n", true, L"s/k=1\n", {}},
      {"empty single section disappears silently",
       "[storage]\n[server]\nk=1\n[storage]\nm=2\n",
       false,
       L"server/k=1\nstorage/m=2\n",
       {}},
      {"bad section names",
       "[a|b|c]\nk=1\n[a|]\n[|a]\n",
       false,
       L"",
       {"warng INI parser error: invalid section in line 1. Section name can contain only one | character, "
        "ignoring section.",
        "warng INI parser Error: Line 2 is out of section, ignoring line.",
        "warng INI parser error: invalid section in line 3. Section name cannot be empty, ignoring section.",
        "warng INI parser error: invalid section in line 4. Section name cannot be empty, ignoring section."}},
      {"unmatched bracket",
       "[section\nk=1\n[s] trailing text\nk=2\n",
       false,
       L"s/k=2\n",
       {"warng INI parser Error: in line 1 unmatched '[', ignoring section.",
        "warng INI parser Error: Line 2 is out of section, ignoring line."}},
      {"duplicate sections",
       "[a]\nk=1\n[a]\nk=2\n[a|b]\nx=1\n[a|b]\n[a]\n",
       false,
       L"a/k=1\na/b/x=1\n",
       {"warng INI parser Error: duplicate section in line 3, ignoring section.",
        "warng INI parser Error: Line 4 is out of section, ignoring line.",
        "warng INI parser Error: duplicate section in line 7, ignoring section.",
        "warng INI parser Error: duplicate section in line 8, ignoring section."}},
      {"trimmed parts of a named section", "[ filelog | x ]\nk=1\n", false, L"filelog/x/k=1\n", {}},
      {"byte order mark inside the file", "[s]\n\xEF\xBB\xBFk=1\n", false, L"s/k=1\n", {}},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the records apart. The whole list is compared, so an empty
    // one demands silence.
    tqtest::LogCapture log;
    const IniTree tree = ParseBytes(c.text, c.keepComments);
    EXPECT_EQ(Flatten(tree), c.tree) << c.name;
    EXPECT_EQ(log.Records(), c.logs) << c.name;
  }
}

TEST(IniFileParser, RefusedSectionSkipsItsKeys) {
  tqtest::LogCapture log;
  // The error text is filled in for good names too; only a false result brings it into the log.
  const auto check = [](const std::wstring& name, std::wstring& error) {
    error = L"Unknown section '" + name + L"'.";
    return name != L"bad";
  };
  EXPECT_EQ(Flatten(ParseBytes("[bad]\nk=1\n[good]\nk=2\n", false, check)), L"good/k=2\n");
  EXPECT_EQ(log.Records(),
            (std::vector<std::string>{"warng INI parser Error at line: 1. Unknown section 'bad'., ignoring line.",
                                      "warng INI parser Error: Line 2 is out of section, ignoring line."}));
}

TEST(IniFileParser, UndecodableBytesNameTheirLineAndLeaveTheTree) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"[s]\na=1\nb=2\n\n\n\nx=\xff\ny=1\n", "Invalid character encountered on line 7. UTF8 encoding is required."},
      {"[s]\na=\xC0\x80\n", "Invalid character encountered on line 2. UTF8 encoding is required."},
      {"[s]\na=1\nb=\xC3", "Invalid character encountered on line 3. UTF8 encoding is required."},
  };
  for (const auto& c : cases) {
    IniTree tree;
    // An entry from before the call shows whether a failed reading touches the caller's tree.
    tree.put(L"old", L"kept");
    StrictUtf8Buf buf(c.text);
    std::wistream in(&buf);
    try {
      IniFileParser().Parse(in, tree, nullptr, false);
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // Pairs read before the bad byte, such as a=1 and b=2, must not show up here. A top-level leaf
    // is listed by its name alone.
    EXPECT_EQ(Flatten(tree), L"old\n");
  }
}

TEST(IniFileParser, CommentNamesAreUniqueAcrossReadings) {
  const IniTree a = ParseBytes("[s]\n;x\n", true);
  const IniTree b = ParseBytes("[s]\n;x\n", true);
  // The comment is the only child of s, so begin() finds it; its key is ';' followed by a number.
  const std::wstring na = a.get_child(L"s").begin()->first;
  const std::wstring nb = b.get_child(L"s").begin()->first;
  EXPECT_EQ(na[0], L';');
  EXPECT_NE(na, nb);
  // Each reading builds its own parser, so the number has to be drawn from outside the single
  // parser. The keys are compared as numbers, since as text ;10 would sort before ;9.
  EXPECT_GT(std::stoull(nb.substr(1)), std::stoull(na.substr(1)));
}

TEST(WriteIni, SectionsKeysCommentsAndNesting) {
  IniTree root;
  // push_back returns an iterator to the child it stored, so ->second fills the subtree inside the
  // tree and not a copy.
  root.push_back({L"server", IniTree()})->second.push_back({L"hostname", IniTree(L"h.example")});
  root.push_back({L"empty", IniTree()});
  IniTree& x = root.push_back({L"filelog", IniTree()})->second.push_back({L"x", IniTree()})->second;
  // A key that starts with ';' marks a comment: its value alone is written, and the number does
  // not reach the file.
  x.push_back({L";7", IniTree(L"; note")});
  x.push_back({L"path", IniTree(L"/var/log")});
  std::wostringstream out;
  // An empty section name makes the root's children the sections. [empty] gets its header although
  // it holds nothing.
  WriteIni(out, root, L"");
  EXPECT_EQ(out.str(), L"\n[server]\nhostname=h.example\n\n[empty]\n\n[filelog|x]\n; note\npath=/var/log\n");

  // Keys after a nested section follow that section's block without a header of their own.
  IniTree mixed;
  mixed.push_back({L"a", IniTree(L"1")});
  mixed.push_back({L"sub", IniTree()})->second.push_back({L"k", IniTree(L"v")});
  mixed.push_back({L"b", IniTree(L"2")});
  std::wostringstream out2;
  // The given name heads the keys, and a nested child is added to it with '|', so sub becomes
  // [kind|name|sub].
  WriteIni(out2, mixed, L"kind|name");
  EXPECT_EQ(out2.str(), L"\n[kind|name]\na=1\n\n[kind|name|sub]\nk=v\nb=2\n");
}

TEST(WriteIni, SectionRecordReadsBack) {
  IniTree section;
  section.push_back({L"directory", IniTree(L"/var/log/app")});
  // The value holds an '=' of its own, which survives because the parser splits at the first one.
  section.push_back({L"event_marker", IniTree(L"^\\d{4}=x")});
  IniTree root;
  root.push_back({L"filelog", IniTree()})->second.push_back({L"app", section});
  std::wostringstream out;
  // The section goes out under its full name, so that reading it back nests app under filelog as
  // in root.
  WriteIni(out, section, L"filelog|app");
  std::wistringstream in(out.str());
  IniTree back;
  IniFileParser().Parse(in, back, nullptr, false);
  // Comparing property trees covers the order of the children as well as keys and values.
  EXPECT_EQ(back, root);
}
