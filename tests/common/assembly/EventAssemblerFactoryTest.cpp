/*
 * Checks how EventAssemblerFactory turns configuration text into tags, excluded fields, filters
 * and parsers, and which log lines bad values produce. Section builds the configuration in memory;
 * ShowTags, ShowNames and Lines flatten results and captured log records into strings, so one
 * comparison covers content, order and count. The first tests call the static parsing functions on
 * raw text. The later ones go through CreateAssembler, where values from common sections,
 * expressions and indexed variables come together.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "common/assembly/EventAssemblerFactory.h"
#include "common/parsers/BuiltinParsers.h"
#include "common/parsers/ParserManager.h"
#include "common/utils/Utf8.h"
#include "tests/support/LogCapture.h"

namespace tqagent {
namespace {

using Tree = EventAssemblerFactory::Tree;

// add_child reads its key as a path with dots as separators, so a key containing a dot would
// become nested sections; the keys used here have none.
Tree Section(const std::vector<std::pair<std::wstring, std::wstring>>& keys) {
  Tree t;
  for (const auto& [k, v] : keys) t.add_child(k, Tree(v));
  return t;
}

// The type name is part of the text because the value alone is ambiguous: JSON true is expected as
// b=1(integer), while the string "1" shows as a=1(string).
std::string ShowTags(const EventAssembler::TagList& tags) {
  std::string out;
  for (const auto& [name, value] : tags) {
    if (!out.empty()) out += ", ";
    out += name + "=" + value.ToString() + "(" + value.GetTypeName() + ")";
  }
  return out;
}

std::string ShowNames(const EventAssembler::NameList& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Each record ends with a newline, so an empty log gives "" and a missing or additional record
// changes the result.
std::string Lines(const std::vector<std::string>& records) {
  std::string out;
  for (const auto& r : records) out += r + "\n";
  return out;
}

// Filters and assemblers name the built-in parsers.
class EventAssemblerFactoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterBuiltinParsers(); }
};

// Names are expected in lower case, and the first of several equal names wins: a, A, a gives a=1
// and two warnings. The cases also fix how far an error reaches. An array or object as a value
// discards the whole list, even the valid x beside it, whereas a reserved or malformed name loses
// only its own tag, so ok=4 survives.
TEST_F(EventAssemblerFactoryTest, ParseTags) {
  struct Case {
    std::wstring text;
    std::string tags;
    std::string log;
  } cases[] = {
      {L"", "", ""},
      {L"{\"App\": \"web\", \"Port\": 80}", "app=web(string), port=80(unsigned)", ""},
      {L"{\"n\": -1, \"d\": 0.5, \"b\": true, \"z\": null}", "n=-1(integer), d=0.5(double), b=1(integer), z=(empty)",
       ""},
      {L"{\"a\": \"1\", \"A\": \"2\", \"a\": \"3\"}", "a=1(string)",
       "warng Ignoring duplicated tag: a in section [filelog|s].\n"
       "warng Ignoring duplicated tag: a in section [filelog|s].\n"},
      {L"{\"x\": \"1\", \"y\": [1]}", "",
       "error Invalid 'tags' value in section [filelog|s]. Tag value cannot be object or array type. Ignoring "
       "'tags'.\n"},
      {L"{\"x\": {}}", "",
       "error Invalid 'tags' value in section [filelog|s]. Tag value cannot be object or array type. Ignoring "
       "'tags'.\n"},
      {L"[1, 2]", "",
       "error Invalid 'tags' value in section [filelog|s]. Tags must be defined in JSON format. Ex: tags = "
       "{\"tag1_name\" : \"tag1_value\", \"tag2_name\" : \"tag2_value\"} . Ignoring 'tags'.\n"},
      {L"{\"a\": 1,}", "",
       "error Improper JSON encoded 'tags' in section [filelog|s],\n"
       "    {\"a\": 1,}\n"
       "            ^----- Missing a name for object member. Ignoring 'tags'.\n"},
      {L"{\"timestamp\": 1, \"text\": 2, \"1abc\": 3, \"ok\": 4}", "ok=4(unsigned)",
       "warng Error while parsing 'tags' in section [filelog|s]: 'timestamp' is not allowed to use as field name. "
       "Ignoring tag.\n"
       "warng Error while parsing 'tags' in section [filelog|s]: 'text' is not allowed to use as field name. Ignoring "
       "tag.\n"
       "warng Error while parsing 'tags' in section [filelog|s]: '1abc' is not a valid field name. Field name should "
       "begin with a letter or underscore character. Ignoring tag.\n"},
      {L"{\"\u00c9T\u00c9\": \"\u00e9\"}", "\xc3\xa9t\xc3\xa9=\xc3\xa9(string)", ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the records of one text out of the next comparison.
    tqtest::LogCapture log;
    EXPECT_EQ(ShowTags(EventAssemblerFactory::ParseTags(c.text, L"filelog|s")), c.tags) << ToUtf8(c.text);
    EXPECT_EQ(Lines(log.Records()), c.log) << ToUtf8(c.text);
  }
}

// Both ';' and ',' separate names, and a repeated name is dropped without a warning, so "a, A"
// gives just a. An empty name is reported at the start or in the middle, but not after a final
// separator. Spaces around a name are trimmed while a tab is not, which is why "c\t" is rejected
// as a name.
TEST_F(EventAssemblerFactoryTest, ParseExcludeFields) {
  const std::string empty = "warng Empty field in section [s]. Ignoring field.\n";
  struct Case {
    std::wstring text;
    std::string names;
    std::string log;
  } cases[] = {
      {L"a;;b", "a,b", empty},
      {L"a, A", "a", ""},
      {L"a;", "a", ""},
      {L";a", "a", empty},
      {L" a ; B,c\t", "a,b",
       "warng Error while parsing 'exclude_fields' in section [s]: 'c\t' is not a valid field name. Field name can "
       "contain letters, decimal digits or underscore character only. Ignoring the field.\n"},
      {L"timestamp, text", "",
       "warng Error while parsing 'exclude_fields' in section [s]: Field timestamp cannot be excluded. Ignoring the "
       "field.\n"
       "warng Error while parsing 'exclude_fields' in section [s]: 'text' is not allowed to use as field name. "
       "Ignoring the field.\n"},
  };
  for (const auto& c : cases) {
    tqtest::LogCapture log;
    const auto names = EventAssemblerFactory::ParseExcludeFields(c.text, L"s");
    EXPECT_EQ(ShowNames(names), c.names) << ToUtf8(c.text);
    EXPECT_EQ(Lines(log.Records()), c.log) << ToUtf8(c.text);
  }
}

// A bad filter costs only that filter: CreateAssembler still returns an assembler, with a null
// whitelist or blacklist. The first section has one expression that parses but is not boolean, and
// one that does not parse at all.
TEST_F(EventAssemblerFactoryTest, Filters) {
  EventAssemblerFactory factory;
  tqtest::LogCapture log;
  const auto a = factory.CreateAssembler(Section({{L"whitelist", L"\"abc\""}, {L"blacklist", L"a = b"}}), L"filelog|s");
  EXPECT_FALSE(a->GetWhitelist());
  EXPECT_FALSE(a->GetBlacklist());
  const auto b = factory.CreateAssembler(Section({{L"whitelist", L"a == 1"}}), L"filelog|s");
  EXPECT_TRUE(b->GetWhitelist());
  // 100000 open parentheses against a limit of 100: the parser has to stop with an error instead
  // of recursing to the end of the text.
  std::wstring deep(100000, L'(');
  const auto c = factory.CreateAssembler(Section({{L"blacklist", deep}}), L"filelog|s");
  EXPECT_FALSE(c->GetBlacklist());
  // One capture spans all three sections, so this also checks that the whitelist is reported
  // before the blacklist and that the valid filter of the second section logs nothing.
  EXPECT_EQ(Lines(log.Records()),
            "warng Invalid 'whitelist' value in section [filelog|s]. Expected boolean type expression.\n"
            "warng Invalid 'blacklist' value in section [filelog|s]. = expected\n"
            "warng Invalid 'blacklist' value in section [filelog|s]. expression is nested too deeply, max allowed "
            "nesting is 100\n");
}

// Values are merged from the global section through the kind's section to the assembler's own. A
// later tag replaces the value but keeps the place of the earlier one: dc becomes y and stays
// second. Excluded fields add up without duplicates, so g1 followed by "k1; g1" gives g1,k1.
TEST_F(EventAssemblerFactoryTest, MergesCommonSections) {
  const Tree global =
      Section({{L"tags", L"{\"env\": \"a\", \"dc\": \"x\"}"}, {L"exclude_fields", L"g1"}, {L"parser", L"ltsv"}});
  const Tree kind = Section({{L"exclude_fields", L"k1; g1"}, {L"tags", L"{\"dc\": \"y\"}"}});
  EventAssemblerFactory factory;
  factory.Configure({{L"common|global", &global}, {L"common|filelog", &kind}});
  EXPECT_EQ(ShowTags(factory.GetCommonTags()), "env=a(string), dc=y(string)");
  EXPECT_EQ(ShowNames(factory.GetCommonExcludedFields()), "g1,k1");
  EXPECT_EQ(factory.GetCommonParserName(), L"ltsv");

  // Started after Configure, so the comparison below covers only what creating the four assemblers
  // logs.
  tqtest::LogCapture log;
  struct Case {
    Tree section;
    std::string tags, excluded;
    bool parser;
  } cases[] = {
      {Section({}), "env=a(string), dc=y(string)", "g1,k1", true},
      {Section({{L"tags", L"{\"ENV\": \"b\", \"new\": 1}"}, {L"exclude_fields", L"s1,k1"}}),
       "env=b(string), dc=y(string), new=1(unsigned)", "g1,k1,s1", true},
      {Section({{L"parser", L""}, {L"whitelist", L"a == 1"}}), "env=a(string), dc=y(string)", "g1,k1", false},
      {Section({{L"exclude_fields", L"dc"}}), "env=a(string)", "g1,k1,dc", true},
  };
  // In turn: everything inherited; ENV replacing env regardless of case, with new added at the
  // end; an empty parser value switching off the inherited ltsv; and an excluded dc removing the
  // inherited tag of that name.
  for (auto& c : cases) {
    const auto a = factory.CreateAssembler(c.section, L"filelog|s");
    EXPECT_EQ(ShowTags(a->GetTags()), c.tags);
    EXPECT_EQ(ShowNames(a->GetExcludedFields()), c.excluded);
    EXPECT_EQ(a->GetParser() != nullptr, c.parser);
  }
  // Only the last of the four sections causes a record.
  EXPECT_EQ(
      Lines(log.Records()),
      "warng Field 'dc' specified in both 'tags' and 'exclude_fields' options, and will be excluded from events.\n");

  // A changed common section reaches only the assemblers created after it.
  factory.Configure({});
  const auto plain = factory.CreateAssembler(Section({}), L"filelog|s");
  EXPECT_EQ(ShowTags(plain->GetTags()), "");
  EXPECT_FALSE(plain->GetParser());
}

// A parser name that cannot be resolved leaves the assembler without a parser. The second warning,
// about filters, is expected only when the section also has a filter.
TEST_F(EventAssemblerFactoryTest, UnresolvedParserWarnsForFilters) {
  EventAssemblerFactory factory;
  tqtest::LogCapture log;
  const auto a = factory.CreateAssembler(Section({{L"parser", L"nosuch"}, {L"blacklist", L"x == 1"}}), L"filelog|s");
  EXPECT_FALSE(a->GetParser());
  const auto records = log.Records();
  // ASSERT rather than EXPECT, because the lines below index both records.
  ASSERT_EQ(records.size(), 2u);
  // Only the parser's name is looked for, so the rest of this message may change without failing
  // the test.
  EXPECT_NE(records[0].find("nosuch"), std::string::npos);
  EXPECT_EQ(records[1],
            "warng Filter may not function properly for section [filelog|s] due to parser misconfiguration.");
  // Without this the filter warning of the first section would still be found below.
  log.Clear();
  factory.CreateAssembler(Section({{L"parser", L"nosuch"}}), L"filelog|s");
  EXPECT_EQ(log.Matching("Filter may not").size(), 0u);
}

// Follows variables known by index from the filter to the finished event. The names and the
// constant are set before CreateAssembler, which parses the whitelist. "Level" in the filter has
// to match the variable "level".
TEST_F(EventAssemblerFactoryTest, IndexedVariablesReachFiltersAndAssemblers) {
  EventAssemblerFactory factory;
  factory.SetIndexedVariables({{"level", 8}, {"text", 12}});
  factory.GetExprParser().SetConstants({{"WINLOG_LEVEL_ERROR", Value(int64_t{2})}});
  const auto a = factory.CreateAssembler(Section({{L"whitelist", L"Level == WINLOG_LEVEL_ERROR"}}), L"winlog|s");
  // Index 8 has two forms, the number 2 and the formatted "Error". The filter passes only if it
  // compares the number with the constant 2, while the event's field is expected to hold "Error",
  // so the test tells the two uses apart.
  auto accessor = [](int32_t i, bool formatted) {
    if (i == 8) return formatted ? Value("Error") : Value(int64_t{2});
    if (i == 12) return Value("message");
    return Value();
  };
  Event::Ptr event = std::make_shared<Event>();
  ASSERT_TRUE(a->AssembleEvent(accessor, event));
  // The variable named text, index 12, ends up as the event's text.
  EXPECT_EQ(event->GetText(), "message");
  EXPECT_EQ(event->GetFields().at("level").value, Value("Error"));
  // Names that differ only in case count as the same variable, so two indexes for them are
  // refused.
  EXPECT_THROW(factory.SetIndexedVariables({{"A", 1}, {"a", 2}}), ExprException);
}

}  // namespace
}  // namespace tqagent
