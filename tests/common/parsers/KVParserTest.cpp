/*
 * Checks how the kvp parser finds key=value pairs in free text, how its options are validated and
 * inherited, and when it writes warnings. The parser is reached in two ways: through sections
 * built by ParserManager, where 'fields' is required, and by constructing KVParser directly, which
 * needs no section. The table tests compare fields sorted by name, with positions counted in
 * characters. Tests that call RunParser see start and length instead.
 */
#include <gtest/gtest.h>

#include "common/parsers/KVParser.h"
#include "common/parsers/ParserManager.h"
#include "tests/common/parsers/ParserTestSupport.h"

using namespace tqagent;
using namespace tqtest;

// Keys are matched without regard to case and come out in lower case. "*" takes each pair whose
// key is a valid field name, and when a key occurs twice the later value counts.
TEST(KVParser, PairsTable) {
  // Each row holds the fields option, the delimiter option, the input and the expected result;
  // rows with an empty delimiter split at blanks, commas and semicolons. One blank before the
  // equals sign is tolerated, two are not. One blank or tab after it is skipped, so "a= b=2" gives
  // a the value "b=2", while "a=,b=2" leaves a empty. Positions count characters: in the row with
  // non-ASCII letters the value of the first key is at 4, though its byte offset is 6.
  const std::vector<tqtest::FieldsCase> cases = {
      {L"a,b", L"", "a=1 b=2", "a=[1]@2; b=[2]@6"},
      {L"A", L"", "a=1 b=2", "a=[1]@2"},
      {L"Foo,foo", L"", "FOO=1", "foo=[1]@4"},
      {L"*", L"", "user=bob, ip=10.0.0.1;port=80", "ip=[10.0.0.1]@13; port=[80]@27; user=[bob]@5"},
      {L"*", L"", "msg=hello world", "msg=[hello]@4"},
      {L"*", L"", "msg=\"hello world\" x=1", "msg=[hello world]@5; x=[1]@20"},
      {L"*", L"", "k =v", "k=[v]@3"},
      {L"*", L"", "k  =v", ""},
      {L"*", L"", "a= b=2", "a=[b=2]@3"},
      {L"*", L"", "a=\t5", "a=[5]@3"},
      {L"*", L"", "a=", "a=\"\"[]@2"},
      {L"*", L"", "a=,b=2", "a=\"\"[]@2; b=[2]@5"},
      {L"*", L"", "a=\"\" b=1", "a=\"\"[]@3; b=[1]@7"},
      {L"*", L"", "a=\"x\\\"y\" b=1", "a=\"x\"y\"[x\\\"y]@3; b=[1]@11"},
      {L"*", L"", "x=1 a=\"no close", "x=[1]@2"},
      // The closing quote is not a delimiter: a key glued to it is not found.
      {L"*", L"", "a=\"x\"b=2 c=3", "a=[x]@3; c=[3]@11"},
      {L"*", L"", "2x=1 a-b=2 ok=3 text=4", "ok=[3]@14"},
      {L"*", L"", " ,;=1 a=2", "a=[2]@8"},
      {L"*", L"", "G\u00f6\u00df=\u00fc k=v", "g\u00f6\u00df=[\u00fc]@4; k=[v]@8"},
      {L"*", L"", "a=1 a=2", "a=[2]@6"},
      {L"*", L"", "no pairs here", ""},
      {L"Response Time", L",", "Response Time=5,x=1", "response_time=[5]@14"},
      {L"a,b", L",", "a=1,b=2\r\n", "a=[1]@2; b=[2]@6"},
      {L"a,b", L"\" | \"", "a=x y | b=2", "a=[x]@2; b=[2]@10"},
  };
  tqtest::ExpectFieldsTable(L"kvp", cases);
}

// A delimiter outside ASCII is one character: others that share its first byte stay whole.
TEST(KVParser, NonAsciiDelimiterMatchesWholeCharacters) {
  // U+00A7 is C2 A7; U+00B0 (C2 B0) and U+00A9 (C2 A9) share its lead byte.
  EXPECT_EQ(RunConfigured(L"kvp", {{L"fields", L"*"}, {L"delimiter", L"\u00a7"}},
                          "temp=20\u00b0C\u00a7unit=\u00a9x\u00a7k=v"),
            "k=[v]@20; temp=[20\u00b0C]@5; unit=[\u00a9x]@15");
  // The key begins after the last delimiter character before it, found whole as well.
  // U+00B5 (C2 B5) is a letter.
  EXPECT_EQ(RunConfigured(L"kvp", {{L"fields", L"*"}, {L"delimiter", L"\u00a7"}}, "\u00b5a=1\u00a7k=2"),
            "k=[2]@7; \u00b5a=[1]@3");
}

// A refused option is reported with its name and section. A delimiter made of blanks alone counts
// as empty unless it is quoted, which is why the table above writes " | " inside quotes to make
// the blank count.
TEST(KVParser, ConfigurationErrors) {
  // The first pair is a valid setting of the required option, so that in the delimiter cases the
  // delimiter is the one thing wrong.
  tqtest::ExpectOptionsRefused(
      L"kvp", {L"fields", L"*"},
      {
          {L"fields", L"",
           "Error in configuration option 'fields' in section [parser|t]: Empty fields are defined for 'kvp' parser. "
           "Nothing will be parsed."},
          {L"fields", L" , ,",
           "Error in configuration option 'fields' in section [parser|t]: Invalid fields definition."},
          {L"fields", L"a,source",
           "Error in configuration option 'fields' in section [parser|t]: Invalid field name is specified in the "
           "configuration. 'source' is not allowed to use as field name."},
          {L"delimiter", L"  ",
           "Error in configuration option 'delimiter' in section [parser|t]: Invalid configuration. No delimiters are "
           "listed."},
          {L"delimiter", L"\"",
           "Error in configuration option 'delimiter' in section [parser|t]: Invalid delimiter definition. To define "
           "\" "
           "as delimiter enclose it in quotes: \"\\\"\""},
          {L"delimiter", L"\"\"",
           "Error in configuration option 'delimiter' in section [parser|t]: Invalid configuration. No delimiters are "
           "listed in double quotes"},
          {L"delimiter", L",\\",
           "Invalid delimiter. Backslash without following character observed at the end of configuration option "
           "'delimiter' in section [parser|t]"},
      });

  LogCapture log;
  ParserManager::Configure(ParserTree({{L"t", {{L"base_parser", L"kvp"}, {L"delimiter", L","}}}}));
  EXPECT_TRUE(log.Contains("Missing required configuration option 'fields' in section [parser|t]")) << log.Text();
  // The built-in itself is asked for here, not section t. It has no 'fields' value of its own, so
  // it can serve as a base but can't run.
  EXPECT_EQ(RunParser(L"kvp", "a=1"), "<none>");
  EXPECT_TRUE(log.Contains("Cannot use parser 'kvp', required configuration option 'fields' is missed."));
}

// Options pass down a chain of sections, and a section that sets one replaces the inherited value.
// The "|" from all reaches again through some: the value "2 3" stays whole because a blank no
// longer separates.
TEST(KVParser, DerivedSectionsInheritAndReplace) {
  ParserManager::Configure(ParserTree({
      {L"all", {{L"base_parser", L"kvp"}, {L"fields", L"*"}, {L"delimiter", L"|"}}},
      {L"some", {{L"base_parser", L"all"}, {L"fields", L"b"}}},
      {L"again", {{L"base_parser", L"some"}, {L"fields", L"*"}}},
  }));
  EXPECT_EQ(RunParser(L"all", "a=1|b=2 3"), "a=[1]@2/1; b=[2 3]@6/3");
  EXPECT_EQ(RunParser(L"some", "a=1|b=2 3"), "b=[2 3]@6/3");
  // Going back to "*" brings a back, so the narrower list in some leaves no trace.
  EXPECT_EQ(RunParser(L"again", "a=1|b=2 3"), "a=[1]@2/1; b=[2 3]@6/3");
}

TEST(KVParser, AutomaticModeInstanceAndItsDiagnostics) {
  // As the automatic parser builds its own.
  const KVParser automatic(KVParser::kDefaultDelimiters, true);
  // One valid and one invalid key: A comes out as a, and 2x is dropped because it starts with a
  // digit.
  const std::string text = "A=1 2x=2";
  std::string got;
  // The spans point into the string text, which has to outlive the returned list.
  for (const auto& f : automatic.Parse(text.data(), text.size())) got += f.name + "=" + std::string(f.span) + ";";
  EXPECT_EQ(got, "a=1;");
  // A bad delimiter is refused while the parser is being built, so no half-configured instance
  // results.
  EXPECT_THROW(KVParser(L"\\q", true), BaseParser::ConfigError);

  ParserManager::Configure(ParserTree({
      {L"quiet", {{L"base_parser", L"kvp"}, {L"fields", L"*"}}},
      {L"loud", {{L"base_parser", L"kvp"}, {L"fields", L"*"}, {L"debug", L"yes"}}},
  }));
  // Created after Configure, so the capture holds just what the two runs write.
  LogCapture log;
  // This input has two faults, a key that starts with a digit and a quote that is never closed.
  // The same text goes to both parsers, so debug makes the difference.
  RunParser(L"quiet", "2x=1 a=\"open");
  EXPECT_FALSE(log.Contains("<warng> ")) << log.Text();
  RunParser(L"loud", "2x=1 a=\"open");
  EXPECT_TRUE(
      log.Contains("'2x' is not a valid field name. Field name should begin with a letter or underscore character. "
                   "Will ignore the field and its value."))
      << log.Text();
  EXPECT_TRUE(log.Contains("Could not find closing \" character."));
}
