#include <gtest/gtest.h>

#include "common/parsers/ParserManager.h"
#include "common/parsers/ParserRegistry.h"
#include "tests/common/parsers/ParserTestSupport.h"

using namespace tqagent;
using namespace tqtest;

namespace {

// Nested repetition that backtracks without end on a run of x not followed by y.
const wchar_t kRunaway[] = L"(?<m>(x+x+)+y)";

}  // namespace

TEST(RegexParser, GroupsTable) {
  struct Case {
    std::wstring format;
    std::string text;
    std::string sent;
  };
  const Case cases[] = {
      {L"user=(?<user>\\w+) code=(?<Code>\\d+)", "user=bob code=7", "code=[7]@14; user=[bob]@5"},
      {L"(?<a>x)?(?<b>y)", "y", "b=[y]@0"},
      {L"(?<=k)(?<v>\\d)(?<!q)", "q1 k5", "v=[5]@4"},
      {L"(?<n>\\d+)", "abc 42 def", "n=[42]@4"},
      {L"^(?<n>\\d+)$", "abc 42 def", ""},
      {L"a(?<e>)b", "xab", "e=\"\"[]@2"},
      {L"(?<x>a)|(?<x>b)", "b", "x=[b]@0"},
      {L"(?<word>\\w+)\\s+(?<rest>.*)", "  first second\r\n", "rest=[second]@8; word=[first]@2"},
      {L"\u00e9 (?<w>\\S+)", "\u00e9 \u00fcber", "w=[\u00fcber]@2"},
      // Whole characters: ".", counts and classes never split one, so the span sent names the value.
      {L"(?<g>.g)", "\uFFFDg", "g=[\uFFFDg]@0"},
      {L"(?<e>.)x", "a\U0001F600x", "e=[\U0001F600]@1"},
      {L"^(?<p>.{3})", "\u00e9t\u00e9s", "p=[\u00e9t\u00e9]@0"},
      {L"(?<w>[^\u00e7 ]+)", "\u00e7a \u00e9t\u00e9", "w=[a]@1"},
      {L"(?<w>[^\u00e7]+)", "\u00e9t\u00e9", "w=[\u00e9t\u00e9]@0"},
      {L"(?<w>\\w+)", "-\u00e9t\u00e9-", "w=[\u00e9t\u00e9]@1"},
      // A byte that is not UTF-8 is one character, as positions count it and as it is sent: U+FFFD.
      {L"(?<m>.b)", "a\377b", "m=[\uFFFDb]@1"},      // 0xFF
      {L"(?<m>a.)", "a\200\200b", "m=[a\uFFFD]@0"},  // 0x80 0x80
      {L"(?<m>..)b", "a\200\200b", "m=[\uFFFD\uFFFD]@1"},
      {L"t=(?<t>\\d+)", "\200\200 t=25\260C", "t=[25]@5"},  // stray bytes before the field
      // A line longer than the buffers a thread keeps.
      {L"(?<t>.x)", std::string(20000, 'a') + "\u00e9x", "t=[\u00e9x]@20000"},
      // A name seen in the text that is no group of the expression gives nothing.
      {L"\\(?<lit>(?<real>\\d)", "<lit>5", "real=[5]@5"},
      {L"(?<a>x)", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RunConfigured(L"regex", {{L"format", c.format}}, c.text), c.sent) << c.text;
}

TEST(RegexParser, ConfigurationErrors) {
  struct Case {
    std::wstring format;
    std::string report;
  };
  const Case cases[] = {
      {L"(?<=x)a(?<!y)",
       "Error in configuration option 'format' in section [parser|t]: Cannot find any capture name in the format."},
      {L"(?<a>x", "Invalid regex format received: configuration option 'format' in section [parser|t]: "},
      {L"\u00e9(?<Text>x)",
       "Error in configuration option 'format' in section [parser|t]\r\n"
       "    \u00e9(?<Text>x)\r\n"
       "        ^----- 'text' is not allowed to use as field name."},
      {L"x\\(?<abc",
       "Error in configuration option 'format' in section [parser|t]\r\n"
       "    x\\(?<abc\r\n"
       "         ^----- Cannot find closing '>' character of the captured name."},
  };
  for (const auto& c : cases)
    tqtest::ExpectDefinitionRefused({{L"base_parser", L"regex"}, {L"format", c.format}}, c.report);

  LogCapture log;
  EXPECT_EQ(RunParser(L"regex", "x"), "<none>");
  EXPECT_TRUE(log.Contains("Cannot use parser 'regex', required configuration option 'format' is missed."));
}

// A format that stops inside a construct is refused with the expression library's own error, which it
// finds without reading past the format's end (the sanitizers watch it).
TEST(RegexParser, UnfinishedFormatsAreRefused) {
  const std::string badRecursion =
      "The recursive sub-expression refers to an invalid marking group, or is unterminated.";
  const struct {
    std::wstring format;
    std::string error;
  } cases[] = {
      {L"(?<g>x)[a-b", "Found a closing ) with no corresponding opening parenthesis."},
      {L"(?<g>x)[", "Character set declaration starting with [ terminated prematurely"},
      {L"(?<g>x)[\\", "Escape sequence terminated prematurely."},
      {L"(?<g>x)[[:alpha:", "Character class declaration starting with [ terminated prematurely"},
      {L"(?<g>x)(?5", badRecursion},
      {L"(?<g>x)(?666", badRecursion},
      {L"(?<g>x)(?-", "Unmatched marking parenthesis ( or \\(."},
      {L"(?<g>x)(?+1", "An invalid or unterminated recursive sub-expression."},
      {L"(?<g>x)(?R", "Invalid or unterminated Perl (?...) sequence."},
  };
  for (const auto& c : cases) {
    tqtest::ExpectDefinitionRefused(
        {{L"base_parser", L"regex"}, {L"format", c.format}},
        "Invalid regex format received: configuration option 'format' in section [parser|t]: " + c.error);
  }
}

TEST(RegexParser, DerivedFormatReplacesTheNames) {
  ParserManager::Configure(ParserTree({
      {L"base", {{L"base_parser", L"regex"}, {L"format", L"(?<a>\\d)(?<b>\\d)"}}},
      {L"derived", {{L"base_parser", L"base"}, {L"format", L"(?<c>\\d)"}}},
      {L"same", {{L"base_parser", L"base"}, {L"debug", L"yes"}}},
  }));
  EXPECT_EQ(RunParser(L"derived", "12"), "c=[1]@0/1");
  EXPECT_EQ(RunParser(L"same", "12"), "a=[1]@0/1; b=[2]@1/1");
  LogCapture log;
  EXPECT_EQ(RunParser(L"same", "xy"), "");
  EXPECT_TRUE(log.Contains("Received input doesn't match the format: (?<a>\\d)(?<b>\\d)")) << log.Text();
}

// The expression library gives up on some searches; that event goes without these fields and
// everything else carries on, also when the search runs inside another parser's run.
TEST(RegexParser, SearchThatGivesUpLeavesTheEventWithoutTheseFields) {
  ParserManager::Configure(ParserTree({
      {L"runaway", {{L"base_parser", L"regex"}, {L"format", kRunaway}}},
      {L"pairs", {{L"base_parser", L"kvp"}, {L"fields", L"*"}, {L"next_parser", L"runaway"}}},
  }));
  const std::string xs(64, 'x');
  LogCapture log;
  EXPECT_EQ(RunParser(L"runaway", xs), "");
  EXPECT_TRUE(log.Contains("Parser 'runaway' could not search its format in the input: ")) << log.Text();
  EXPECT_EQ(RunParser(L"pairs", "a=1 " + xs), "a=[1]@2/1");
  EXPECT_EQ(RunParser(L"pairs", "a=1 xxy"), "a=[1]@2/1; m=[xxy]@4/3");
}
