/*
 * Checks the ltsv parser in two stages: its parse step alone, which returns raw spans, and the
 * full run, which also trims them and gives positions. The split matters because blanks and line
 * breaks are still in the spans after the first stage. The last test covers the warnings, which
 * need the debug option.
 */
#include <gtest/gtest.h>

#include "common/parsers/ParserManager.h"
#include "common/parsers/ParserRegistry.h"
#include "tests/common/parsers/ParserTestSupport.h"

using namespace tqagent;
using namespace tqtest;

namespace {

// The parse step alone, through the registered built-in: "name=<span>" in order.
std::string ParseLtsv(const std::string& text) {
  // The registry hands out the base type, so a cast is needed to reach Parse.
  const auto parser = std::dynamic_pointer_cast<FieldParser>(ParserRegistry::Find(L"ltsv"));
  std::string out;
  for (const auto& f : parser->Parse(text.data(), text.size())) {
    if (!out.empty()) out += ", ";
    out += f.name + "=<" + std::string(f.span) + ">";
    // The parse step returns spans and creates no values of its own. A failure here counts against
    // the calling test.
    EXPECT_TRUE(f.value.IsEmpty());
  }
  return out;
}

}  // namespace

class LTSVParserTest : public tqtest::RegisteredParsers {};

TEST_F(LTSVParserTest, ParseTable) {
  struct Case {
    std::string text;
    std::string fields;
  };
  // A label of 64 characters is accepted, and one more makes the parser refuse the line.
  const std::string label64(64, 'l');
  // A bad or repeated label empties the whole result, while an item without a colon or without a
  // value is just skipped. Labels are compared after normalizing, so "a-b" and "a_b" are
  // duplicates. A skipped item doesn't claim its label: "a:" followed by "A:1" gives a=1.
  const Case cases[] = {
      {"host:web01\tstatus:200", "host=<web01>, status=<200>"},
      {"Host:a\thost:b", ""},
      {"a b:1", ""},
      {"a:\tb:2", "b=<2>"},
      {"a:1\tjunk", "a=<1>"},
      {"text:x", ""},
      {"time:10:20", "time=<10:20>"},
      {"a:1\n", "a=<1\n>"},
      {"", ""},
      {"no colon here", ""},
      {":x", ""},
      {"a:1\t:x", ""},
      {"Req-Time:5\t1st:x\tA.b_C:y", "req_time=<5>, _1st=<x>, a_b_c=<y>"},
      {"a-b:1\ta_b:2", ""},
      {"a:\tA:1", "a=<1>"},
      {label64 + ":v", label64 + "=<v>"},
      {label64 + "l:v", ""},
      {"\xC3\xA9:1", ""},
      {"a:1\t", "a=<1>"},
      {"a:x\tb", "a=<x>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLtsv(c.text), c.fields) << c.text;
}

TEST_F(LTSVParserTest, ExecuteTrimsAndKeepsPositions) {
  ParserManager::Configure(ParserTree({}));
  EXPECT_EQ(RunParser(L"ltsv", "host:web01\tstatus:200\r\n"), "host=[web01]@5/5; status=[200]@18/3");
  // Two blanks are a value to the parse step, so b is kept and then trimmed to an empty span at
  // 10, the end of the text. A label with nothing after it would have been dropped.
  EXPECT_EQ(RunParser(L"ltsv", "a: x \tb:  "), "a=[x]@3/1; b=\"\"@10/0");
}

TEST_F(LTSVParserTest, WarningsOnlyWithDebugWithHintUnderTheItem) {
  ParserManager::Configure(ParserTree({{L"dbg", {{L"base_parser", L"ltsv"}, {L"debug", L"yes"}}}}));
  LogCapture log;
  RunParser(L"ltsv", "a:1\tHost:x\thost:y");
  EXPECT_FALSE(log.Contains("error:"));

  RunParser(L"dbg", "a:1\tHost:x\thost:y\r\n");
  // The hint column counts <TAB> and \r\n as shown, after the opening quote.
  EXPECT_TRUE(log.Contains("<warng> ")) << log.Text();
  // The caret follows 24 blanks: 4 of indent, 1 for the quote, 3 for "a:1", 5 for <TAB>, 6 for
  // "Host:x" and 5 for the second <TAB>.
  EXPECT_TRUE(
      log.Contains("Parser 'dbg' error:\r\n"
                   "    Failed to parse the following input:\r\n"
                   "    \"a:1<TAB>Host:x<TAB>host:y\\r\\n\"\r\n" +
                   std::string(24, ' ') + "^----- Duplicate label 'host' detected in the log."))
      << log.Text();

  struct Case {
    std::string text;
    std::string hint;
  };
  const Case cases[] = {
      {"a:1\t:2", "Empty label detected in the log."},
      {"a:1\tb c:2", "Invalid label 'b c' detected in the log."},
      {"source:1", "Invalid label detected in the log: 'source' is not allowed to use as field name."},
  };
  for (const auto& c : cases) {
    LogCapture one;
    EXPECT_EQ(RunParser(L"dbg", c.text), "") << c.text;
    EXPECT_TRUE(one.Contains(c.hint)) << one.Text();
  }
}
