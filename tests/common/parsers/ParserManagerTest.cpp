/*
 * Checks how ParserManager turns configuration sections into named parsers and how an executor
 * turns a parser's field list into a map. The first group covers namespaces, definitions that
 * depend on each other, and the reasons a parser is refused or disabled. The second covers
 * duplicate names, timestamps and the limits of stored positions. Configure replaces the user
 * parsers that the whole process shares, so each test sets up its own tree, and a LogCapture or
 * debug level must be in place before the call it observes.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "common/core/Config.h"
#include "common/parsers/ParserManager.h"
#include "common/utils/Logger.h"
#include "tests/common/parsers/ParserTestSupport.h"

using namespace tqagent;
using namespace tqtest;

namespace {
// Raises the process-wide debug level for one scope, even if the test leaves early. The destructor
// sets 0 and not the earlier level, so an inner guard would also end the effect of an outer one.
struct DebugLevelGuard {
  explicit DebugLevelGuard(int level) { Logger::DebugLevel = level; }
  ~DebugLevelGuard() { Logger::DebugLevel = 0; }
};
}  // namespace

class ParserManagerTest : public tqtest::RegisteredParsers {};
class ParseExecutorTest : public tqtest::RegisteredParsers {};

// A name used inside a section is looked up with that section's prefix: next_parser "tail" in
// x.web finds x.tail.
TEST_F(ParserManagerTest, NamespacesResolveInTheirOwnPrefix) {
  LogCapture log;
  ParserManager::Configure(ParserTree({
      {L"x.web", {{L"base_parser", L"ltsv"}, {L"next_parser", L"tail"}}},
      {L"x.tail", {{L"base_parser", L"semi"}}},
  }));
  // ltsv takes "1;k=v" as the value of a. The next parser then reads the whole text again and
  // finds v at offset 6.
  EXPECT_EQ(RunParser(L"web", "a:1;k=v", L"x"), "a=[1;k=v]@2/5; k=[v]@6/1");
  EXPECT_EQ(RunParser(L"web", "a:1", L""), "<none>");
  EXPECT_TRUE(log.Contains("Cannot find definition for parser 'web'."));
  EXPECT_EQ(RunParser(L"web", "a:1", L"y"), "<none>");
  EXPECT_TRUE(log.Contains("Cannot find definition for parser 'y.web'."));
  // Built-ins ignore the namespace.
  EXPECT_EQ(RunParser(L"ltsv", "a:1", L"x"), "a=[1]@2/1");
}

// Three kinds of refusal: a section that reuses a built-in's name, a built-in that lacks a
// required option, and a built-in meant for decoding alone.
TEST_F(ParserManagerTest, BuiltInNamesAndUnusableParsersAreRefused) {
  LogCapture log;
  ParserManager::Configure(ParserTree({
      {L"ltsv", {{L"base_parser", L"ltsv"}}},
      {L"ns.ltsv", {{L"base_parser", L"ltsv"}}},
      {L"ok", {{L"base_parser", L"needy"}, {L"need", L"1"}}},
  }));
  EXPECT_TRUE(log.Contains("Parser name 'ltsv' is defined as built-in parser, ignoring parser definition"));
  EXPECT_TRUE(log.Contains("Parser name 'ns.ltsv' is defined as built-in parser, ignoring parser definition"));
  // A section named like a built-in is ignored, which isn't the same as disabling it: the built-in
  // of that name stays usable.
  EXPECT_FALSE(log.Contains("Disabling"));

  EXPECT_EQ(RunParser(L"needy", "", L"x"), "<none>");
  EXPECT_TRUE(log.Contains("<warng> ")) << log.Text();
  EXPECT_TRUE(log.Contains("Cannot use parser 'needy', required configuration option 'need' is missed."));
  // The section ok supplies the option that needy lacks, so the same parser works when reached
  // through it.
  EXPECT_NE(ParserManager::GetParser(L"ok", L""), nullptr);
  EXPECT_EQ(RunParser(L"upper", "a"), "<none>");
  EXPECT_TRUE(log.Contains("Parser 'upper' can be used only within 'field_decoder' option."));

  LogCapture quiet;
  // An empty name yields null without a record, unlike an unknown name, which is logged.
  EXPECT_EQ(ParserManager::GetParser(L"", L"x"), nullptr);
  EXPECT_EQ(quiet.Text(), "");
}

// Section a needs b, so b is built while a is being read. When b's own turn comes it must not be
// read again, hence the count of one.
TEST_F(ParserManagerTest, DependenciesAreDefinedOnDemandOnce) {
  DebugLevelGuard debug(1);
  LogCapture log;
  ParserManager::Configure(ParserTree({
      {L"a", {{L"base_parser", L"b"}, {L"exclude_fields", L"x"}}},
      {L"b", {{L"base_parser", L"ltsv"}, {L"field_rename", LR"({"y":"z"})"}}},
  }));
  EXPECT_EQ(log.Count("Reading configuration for 'b' parser."), 1u);
  EXPECT_EQ(log.Count("Reading configuration for 'a' parser."), 1u);
  EXPECT_TRUE(log.Contains("Read 'a' parser option base_parser = b"));
  // The rename of y to z comes from b, and the exclusion of x is a's own.
  EXPECT_EQ(RunParser(L"a", "x:1\ty:2"), "z=[2]@6/1");
  // What a adds stays in a: b still returns x.
  EXPECT_EQ(RunParser(L"b", "x:1\ty:2"), "x=[1]@2/1; z=[2]@6/1");
}

TEST_F(ParserManagerTest, CircularAndDependentDefinitionsAreDisabled) {
  LogCapture log;
  ParserManager::Configure(ParserTree({
      {L"a", {{L"base_parser", L"b"}}},
      {L"b", {{L"base_parser", L"a"}}},
      {L"c", {{L"base_parser", L"a"}}},
      {L"self", {{L"base_parser", L"ltsv"}, {L"next_parser", L"self"}}},
      {L"fine", {{L"base_parser", L"ltsv"}}},
  }));
  // One report for the loop between a and b, and one for self, whose next parser is itself.
  // Section c is in no loop and is disabled just because its base is.
  EXPECT_EQ(log.Count("Circular references detected while configuring parsers."), 2u);
  EXPECT_TRUE(log.Contains("Disabling the following parsers: 'a','b'"));
  EXPECT_TRUE(log.Contains("Disabling the following parsers: 'c'"));
  EXPECT_TRUE(log.Contains("Disabling the following parsers: 'self'"));
  for (const wchar_t* name : {L"a", L"b", L"c", L"self"}) EXPECT_EQ(RunParser(name, "k:v"), "<none>");
  EXPECT_TRUE(log.Contains("Cannot use parser 'c', because it's disabled."));
  EXPECT_EQ(RunParser(L"fine", "k:v"), "k=[v]@2/1");
}

// Each case defines a single section p that can't be built. A name that is referred to but not
// defined is disabled along with p, while a malformed name isn't listed.
TEST_F(ParserManagerTest, DefinitionErrorsAreReported) {
  struct Case {
    std::vector<std::pair<std::wstring, std::wstring>> keys;
    std::string error;
    // Most cases disable p alone, so a row gives this member only when the list differs.
    std::string disabled = "'p'";
  };
  const Case cases[] = {
      {{{L"debug", L"1"}}, "'base_parser' key is unspecified or empty in section [parser|p]"},
      {{{L"base_parser", L""}}, "Parser name cannot be empty."},
      {{{L"base_parser", L"nothere"}},
       "Unknown parser 'nothere'. Cannot find parser definition section [parser|nothere]",
       "'nothere','p'"},
      {{{L"base_parser", L"a;b"}},
       "Invalid parser name 'a;b'. Parser name cannot contain following characters: .,;:{}~!@#$%^&*()?<>[]'\"."},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ParserManager::Configure(ParserTree({{L"p", c.keys}}));
    EXPECT_TRUE(log.Contains("<error> ")) << log.Text();
    EXPECT_TRUE(log.Contains(c.error)) << log.Text();
    // The line break at the end pins the whole list, so an extra name after the expected ones
    // would fail the check.
    EXPECT_TRUE(log.Contains("Disabling the following parsers: " + c.disabled + "\r\n")) << log.Text();
  }
}

// Options that ltsv doesn't know are reported together, in the order of the section. 'fields' is
// listed because it belongs to other parsers, such as kvp. The valid keys aren't listed, and the
// parser stays usable.
TEST_F(ParserManagerTest, UnknownOptionsAreListedExactly) {
  LogCapture log;
  ParserManager::Configure(ParserTree({
      {L"u", {{L"base_parser", L"ltsv"}, {L"fields", L"a"}, {L"debug", L"no"}, {L"delimeter", L","}}},
  }));
  EXPECT_TRUE(
      log.Contains("The following options in the [parser|u] section are invalid or not applicable: "
                   "'fields', 'delimeter'."));
  EXPECT_EQ(RunParser(L"u", "k:v"), "k=[v]@2/1");
}

TEST_F(ParserManagerTest, ReconfigureReplacesUserParsersButKeepsExecutors) {
  ParserManager::Configure(ParserTree({{L"p", {{L"base_parser", L"ltsv"}}}}));
  // Taken before the second Configure and held across it.
  const auto executor = ParserManager::GetParser(L"p", L"");
  ASSERT_NE(executor, nullptr);

  DebugLevelGuard debug(1);
  LogCapture log;
  ParserManager::Configure(ParserManager::Tree());
  EXPECT_EQ(log.Count("There isn't any <parser> section in the configuration. Only built in parsers are enabled."), 1u);
  EXPECT_EQ(RunParser(L"p", "k:v"), "<none>");
  // The executor keeps its parser alive, so a caller that still holds one can go on after the name
  // is gone.
  EXPECT_EQ(executor->Execute("k:v").size(), 1u);
}

TEST_F(ParseExecutorTest, FieldMapFromFieldList) {
  ParserManager::Configure(ParserTree({}));
  struct Case {
    std::string text;
    std::string fields;
  };
  const Case cases[] = {
      // The later of two fields with one name wins.
      {"host=a;x=1;host=b", "host=[b]@16/1; x=[1]@9/1"},
      // Unnamed fields and an undecoded timestamp are dropped.
      {"=v;timestamp=2015-01-01;a=1", "a=[1]@26/1"},
      {"timestamp=#5", ""},
      // An empty span at the text's end still has a position.
      {"a=", "a=\"\"@2/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunParser(L"semi", c.text), c.fields) << c.text;

  // Many fields out of order, some names given again: still the later one of each name.
  std::string many;
  // Names run from k39 down to k0, so the input order is the reverse of the numeric one.
  for (int i = 39; i >= 0; --i) many += "k" + std::to_string(i) + "=#" + std::to_string(i) + ";";
  // Three more fields repeat earlier names, which makes 43 fields for 40 names. k7 occurs three
  // times, as 7, 70 and 700, and the last must win.
  many += "k7=#70;k20=#200;k7=#700";
  const FieldMap map = ParserManager::GetParser(L"semi", L"")->Execute(many);
  ASSERT_EQ(map.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(map.at("k" + std::to_string(i)).value, Value(int64_t{i == 7 ? 700 : i == 20 ? 200 : i})) << i;
  }
}

TEST_F(ParseExecutorTest, TimestampHintNeedsDebug) {
  ParserManager::Configure(ParserTree({{L"d", {{L"base_parser", L"semi"}, {L"debug", L"1"}}}}));
  LogCapture log;
  RunParser(L"semi", "timestamp=2015-01-01");
  // A dropped timestamp leaves no trace in the log unless debug is on.
  EXPECT_EQ(log.Text(), "");
  // One input for three reasons to drop a field: a timestamp that is a string, a field without a
  // name, and a timestamp that is an integer.
  RunParser(L"d", "timestamp=2015-01-01;=x;timestamp=#1");
  EXPECT_TRUE(log.Contains(
      "Field 'timestamp' returned by parser 'd' has a string type instead of time type. Ignoring the field. To set "
      "the event time-stamp by the parsed 'timestamp' field value, please use 'field_decoder' option in the parser "
      "section to explicitly specify the field decoding by 'timestamp' parser. ex. field_decoder = "
      "{\"timestamp\":\"timestamp\"}"));
  EXPECT_TRUE(log.Contains("Field without name returned by parser 'd'. Ignoring the field."));
  EXPECT_TRUE(log.Contains("Field 'timestamp' returned by parser 'd' has a integer type instead of time type."));
}

// Positions hold 16 bits: a field that starts at 0xFFFF or later, or is longer than 0xFFFF,
// becomes a copied string without a position instead of pointing at other text.
TEST_F(ParseExecutorTest, PositionsBeyondSixteenBitsBecomeCopies) {
  ParserManager::Configure(ParserTree({}));
  const auto executor = ParserManager::GetParser(L"ltsv", L"");
  ASSERT_NE(executor, nullptr);
  struct Case {
    size_t fill;      // bytes of the first value
    size_t start;     // offset of the second value "z"
    bool positioned;  // second value keeps its position
  };
  // The second value starts at fill + 5: two bytes for "p:", the fill, the tab and two for "q:".
  // 65529 gives 65534, the last usable start, because 65535 (0xFFFF) itself means no position.
  const Case cases[] = {{65529, 65534, true}, {65530, 65535, false}, {70000, 70005, false}};
  for (const auto& c : cases) {
    const std::string text = "p:" + std::string(c.fill, 'x') + "\tq:z";
    const FieldMap map = executor->Execute(text);
    ASSERT_EQ(map.size(), 2u);
    const FieldValue& q = map.at("q");
    if (c.positioned) {
      // A positioned field holds no value. Its text is found in the event by start and length.
      EXPECT_TRUE(q.value.IsEmpty());
      EXPECT_EQ(q.startPosition, c.start);
      EXPECT_EQ(q.length, 1);
    } else {
      // Without a position the field has to carry its text itself.
      EXPECT_EQ(q.value, Value("z")) << c.fill;
      EXPECT_EQ(q.startPosition, 0xFFFF);
      EXPECT_EQ(q.length, 0);
    }
  }
  // Length 0xFFFF still fits; one more does not.
  const FieldMap fits = executor->Execute("a:" + std::string(0xFFFF, 'y'));
  // Start and length are limited separately: this value begins at 2 and has the full length of
  // 65535.
  EXPECT_EQ(fits.at("a").startPosition, 2);
  EXPECT_EQ(fits.at("a").length, 0xFFFF);
  const std::string longer(0x10000, 'y');
  // The input is a temporary that is gone after this statement, so the comparison below also shows
  // that the field owns its text.
  const FieldMap copied = executor->Execute("a:" + longer);
  EXPECT_EQ(copied.at("a").value, Value(longer));
  EXPECT_FALSE(copied.at("a").HasSpan());
}

// Goes through real configuration text rather than a ready-made tree. The part of the section name
// after "parser|" is the parser's name, with its namespace before the dot.
TEST_F(ParserManagerTest, ReadsParserSectionsOfTheConfiguration) {
  const Config config(
      "[parser|x.web]\nbase_parser = ltsv\nfield_rename = {\"a\":\"b\"}\n"
      "[parser|plain]\nbase_parser = web\n");
  LogCapture log;
  ParserManager::Configure(config);
  EXPECT_EQ(RunParser(L"web", "a:1", L"x"), "b=[1]@2/1");
  // Outside the namespace web is unknown, so plain fails to build.
  EXPECT_TRUE(log.Contains("Unknown parser 'web'. Cannot find parser definition section [parser|web]")) << log.Text();
  // Section plain has no namespace, so its base "web" doesn't match x.web and plain is disabled.
  EXPECT_EQ(RunParser(L"plain", "a:1"), "<none>");
}
