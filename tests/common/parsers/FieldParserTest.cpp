/*
 * Checks what field parsers share whatever their input format: decoding, excluding, renaming,
 * chaining, trimming and debug records, plus delimiter and name handling and the registry's
 * refusals. Most tests load a small tree of sections with ParserManager::Configure, then run a
 * parser by name and compare text renderings. RunList shows the parser's own ordered list, while
 * RunParser shows the result sorted by name with start and length. Configure replaces the user
 * parsers that all tests share, so each test configures before it runs a section. A LogCapture has
 * to exist before the step whose records are checked.
 */
#include <gtest/gtest.h>

#include "common/parsers/BaseParser.h"
#include "common/parsers/BuiltinParsers.h"
#include "common/parsers/ParserManager.h"
#include "common/parsers/ParserRegistry.h"
#include "common/utils/Logger.h"
#include "tests/common/parsers/ParserTestSupport.h"

using namespace tqagent;
using namespace tqtest;

namespace {

// The field list of a full run, in order: "name=text" with strings quoted.
std::string RunList(const std::wstring& name, const std::string& text) {
  // Asking the parser itself rather than the executor keeps the order and any repeated names,
  // which the executor's map would lose.
  const auto executor = ParserManager::GetParser(name, L"");
  if (!executor) return "<none>";
  std::string out;
  for (const auto& f : executor->GetParser()->Execute(text.data(), text.size(), std::string())) {
    if (!out.empty()) out += ", ";
    out += f.name + "=";
    // An empty value means the text is still a span of the input. Quotes therefore mark strings
    // the field owns, so a test can tell a copy from a span.
    if (f.value.IsEmpty()) {
      out += std::string(f.span);
    } else if (f.value.GetType() == Value::String) {
      out += "\"" + f.value.GetString() + "\"";
    } else {
      out += f.value.ToPlainString();
    }
  }
  return out;
}

}  // namespace

// The fixtures add nothing of their own and only split the tests into two suites. The tests use
// semi and upper without defining them in a tree, so these have to be registered before Configure
// runs.
class FieldParserTest : public tqtest::RegisteredParsers {};
class ParserRegistryTest : public tqtest::RegisteredParsers {};

// The decoder for msg returns one field also called msg, so it takes the old one's place. The
// decoder for kv returns x and y, which go after host, the last field, while kv itself stays. The
// option key "Msg" matches the field msg, so case doesn't count.
TEST_F(FieldParserTest, DecoderReplacesInPlaceOrAppendsAfterLastField) {
  ParserManager::Configure(ParserTree({
      {L"p", {{L"base_parser", L"ltsv"}, {L"field_decoder", LR"({"Msg":"semi","kv":"semi","up":"upper"})"}}},
  }));
  const std::string text = "msg:msg=inner\tkv:x=1;y=2\tup:abc\thost:h";
  EXPECT_EQ(RunList(L"p", text), "msg=inner, kv=x=1;y=2, up=\"ABC\", host=h, x=1, y=2");
  // Positions point at the decoded text inside the event text.
  EXPECT_EQ(RunParser(L"p", text),
            "host=[h]@37/1; kv=[x=1;y=2]@17/7; msg=[inner]@8/5; up=\"ABC\"@0/0; x=[1]@19/1; y=[2]@23/1");
}

// The exclusion list mixes commas, semicolons, a blank, upper case and a repeated name, and still
// means a and b. The decoder is keyed by c, the name before renaming, although the field comes out
// as d. The next parser q reads the whole event text again and its fields come last.
TEST_F(FieldParserTest, ExclusionRenameAndNextParserInterplay) {
  LogCapture log;
  ParserManager::Configure(ParserTree({
      {L"p",
       {{L"base_parser", L"ltsv"},
        {L"exclude_fields", L"A; b,a"},
        {L"field_rename", LR"({"a":"z","C":"d","x":"xx"})"},
        {L"field_decoder", LR"({"c":"semi"})"},
        {L"next_parser", L"q"}}},
      {L"q", {{L"base_parser", L"ltsv"}}},
  }));
  EXPECT_TRUE(
      log.Contains("Field 'a' specified in both 'exclude_fields' and 'field_rename' options for 'p' parser. "
                   "The field will be excluded."));
  // a and b excluded (also the a decoded from c); c renamed and its decoded x renamed;
  // the next parser's fields are neither excluded nor renamed.
  EXPECT_EQ(RunList(L"p", "a:1\tb:2\tc:x=1;a=5\te:3"), "d=x=1;a=5, e=3, xx=1, a=1, b=2, c=x=1;a=5, e=3");
}

// Sections p and k differ only in whether m is kept. The decoded texts are the same, but their
// position marks differ.
TEST_F(FieldParserTest, ExcludedStringFieldLeavesDecodedFieldsAsCopies) {
  ParserManager::Configure(ParserTree({
      {L"p", {{L"base_parser", L"semi"}, {L"field_decoder", LR"({"m":"semi"})"}, {L"exclude_fields", L"m"}}},
      {L"k", {{L"base_parser", L"semi"}, {L"field_decoder", LR"({"m":"semi"})"}}},
  }));
  // The quoted value becomes a string (trimmed, so copied): decoded spans point into it.
  const std::string text = "a=1;m=\" x=1;y=22 \"";
  // Detached fields hold copies without a span; spans into another field's string become copies.
  EXPECT_EQ(RunParser(L"p", text), "a=[1]@2/1; x=\"1\"@0/0; y=\"22\"@0/0");
  // Here m stays in the result, and x and y are shown with @-, no position, because their text lay
  // in m's string and not in the event.
  EXPECT_EQ(RunParser(L"k", text), "a=[1]@2/1; m=\"x=1;y=22\"@0/0; x=\"1\"@-; y=\"22\"@-");
}

TEST_F(FieldParserTest, TrimmingNarrowsSpansAndShortensStrings) {
  ParserManager::Configure(ParserTree({}));
  const std::string text = "a=  x ;b=\"  y \";c=   ;d=\"   \";e=z";
  // Quotes in the result show which fields were strings: b and d were quoted in the input, so
  // trimming shortens their own text. For a, c and e just the span moves.
  EXPECT_EQ(RunList(L"semi", text), "a=x, b=\"y\", c=, d=\"\", e=z");
  // The blanks of c fill offsets 18 to 20, so trimming leaves an empty span at 21, the offset of
  // the next semicolon. An empty result thus still has a place in the text.
  EXPECT_EQ(RunParser(L"semi", text), "a=[x]@4/1; b=\"y\"@0/0; c=\"\"@21/0; d=\"\"@0/0; e=[z]@32/1");
}

TEST_F(FieldParserTest, NonStringFieldIsNotDecoded) {
  LogCapture log;
  ParserManager::Configure(ParserTree({
      {L"p", {{L"base_parser", L"semi"}, {L"debug", L"yes"}, {L"field_decoder", LR"({"n":"semi"})"}}},
  }));
  // The semi parser turns "#5" into an integer, which has no text to decode. The field is kept as
  // it was and the refusal is logged.
  EXPECT_EQ(RunList(L"p", "n=#5"), "n=5");
  EXPECT_TRUE(log.Contains("Cannot execute nested parser on field 'n'. The field value type is 'integer'."));
}

// A section based on p starts from a clone of it. For q the rename of b to c still applies, but a
// comes back because the exclusion list isn't carried over.
TEST_F(FieldParserTest, CloneKeepsDecodersNextAndRenamesButNotExclusions) {
  ParserManager::Configure(ParserTree({
      {L"p", {{L"base_parser", L"ltsv"}, {L"exclude_fields", L"a"}, {L"field_rename", LR"({"b":"c"})"}}},
      {L"q", {{L"base_parser", L"p"}}},
  }));
  EXPECT_EQ(RunList(L"p", "a:1\tb:2"), "c=2");
  EXPECT_EQ(RunList(L"q", "a:1\tb:2"), "a=1, c=2");
}

// Option values ignore case, so "Yes" works. A bad value is reported and read as 'no' without
// disabling the parser, unlike the errors in OptionValuesRefusedWithTheirReports.
TEST_F(FieldParserTest, DebugOptionAndItsRecords) {
  LogCapture log;
  ParserManager::Configure(ParserTree({
      {L"on", {{L"base_parser", L"ltsv"}, {L"debug", L"Yes"}}},
      {L"bad", {{L"base_parser", L"ltsv"}, {L"debug", L"on"}}},
  }));
  EXPECT_TRUE(
      log.Contains("Error in 'bad' parser configuration 'debug' option: Only 'yes', 1, 'no' or 0 are "
                   "acceptable.. Only 'yes', 1, 'no' or 0 are acceptable. Using: 'no'."));
  // The line break belongs to the logged input but not to the field, since trimming removes it
  // before the fields are logged.
  RunParser(L"on", "a:\"q\"\r\n");
  RunParser(L"bad", "b:2");
  EXPECT_TRUE(log.Contains("Running parser 'on' on input msg \"a:\\\"q\\\"\\r\\n\""));
  EXPECT_TRUE(log.Contains("Parser 'on' return the following fields: a=\"\\\"q\\\"\""));
  // The section bad did run, so the absence of this record shows that its debug setting fell back
  // to off.
  EXPECT_FALSE(log.Contains("Running parser 'bad'"));
}

// Each case adds one bad option to an otherwise valid section. The outcome is the same for all of
// them: an error report, a disabled parser, and a message when someone asks for it.
TEST_F(FieldParserTest, OptionValuesRefusedWithTheirReports) {
  struct Case {
    std::wstring option;
    std::wstring value;
    std::string report;
  };
  const Case cases[] = {
      {L"field_decoder", L"[1]", "configuration option 'field_decoder' in section [parser|web]: JSON object expected."},
      {L"field_decoder", LR"({"message":5})",
       "configuration option 'field_decoder' in section [parser|web]: Value of 'message' is not a string."},
      {L"field_decoder", LR"({"2x":"semi"})",
       "configuration option 'field_decoder' in section [parser|web]: '2x' is not a valid field name. Field name "
       "should begin with a letter or underscore character."},
      {L"field_decoder", L"{bad",
       "configuration option 'field_decoder' in section [parser|web]: Missing a name for "
       "object member."},
      {L"field_rename", LR"({"a":"text"})",
       "configuration option 'field_rename' in section [parser|web]: 'text' is not allowed to use as field name."},
      {L"field_decoder", LR"({"m":"missing"})",
       "Unknown parser 'missing'. Cannot find parser definition section [parser|missing]"},
  };
  for (const auto& c : cases) {
    // A new capture per case keeps a report from an earlier case from satisfying this one's
    // checks.
    LogCapture log;
    ParserManager::Configure(ParserTree({{L"web", {{L"base_parser", L"ltsv"}, {c.option, c.value}}}}));
    EXPECT_TRUE(log.Contains("<error> ")) << log.Text();
    EXPECT_TRUE(log.Contains(c.report)) << log.Text();
    EXPECT_TRUE(log.Contains("Disabling the following parsers: ")) << log.Text();
    // The name is checked apart from the start of the list, because the list may also hold a
    // parser that was referred to but never defined.
    EXPECT_TRUE(log.Contains("'web'"));
    EXPECT_EQ(RunParser(L"web", "a:1"), "<none>");
    EXPECT_TRUE(log.Contains("Cannot use parser 'web', because it's disabled."));
  }
}

TEST_F(FieldParserTest, ConfigErrorReportWithValueAndHint) {
  LogCapture log;
  // The inner error knows the option, value, offset and hint but not the section. Wrapping it adds
  // the section and keeps the rest.
  BaseParser::ConfigError inner(L"Error in ", L"format", "bad directive", L"%Y-%q", 3, L"unknown");
  BaseParser::ConfigError(inner, L"parser|t").Report();
  // With an empty message the lead carries the whole sentence, and the report ends right after the
  // option name, without a colon.
  BaseParser::ConfigError(
      L"Invalid delimiter. Double quote or single quote characters should be escaped by '\\' "
      L"character.",
      L"delimiter", std::string())
      .Report();
  // The caret follows seven blanks: four of indent plus offset 3, which puts it under the second
  // percent sign of "%Y-%q".
  EXPECT_TRUE(
      log.Contains("Error in configuration option 'format' in section [parser|t]: bad directive\r\n"
                   "    %Y-%q\r\n"
                   "       ^----- unknown"))
      << log.Text();
  EXPECT_TRUE(
      log.Contains("Invalid delimiter. Double quote or single quote characters should be escaped by '\\' "
                   "character. configuration option 'delimiter'\r\n"));
}

// Names are lower-cased, a blank becomes an underscore, and a leading digit gets an underscore in
// front. A reserved name can't be repaired this way, so it throws.
TEST_F(FieldParserTest, NormalizeFieldName) {
  LogCapture log;
  const auto& parser = *ParserRegistry::Find(L"ltsv");
  EXPECT_EQ(FieldParser::NormalizeFieldName(L"Response Time", L"fields", parser), "response_time");
  EXPECT_EQ(FieldParser::NormalizeFieldName(L"2xx", L"fields", parser), "_2xx");
  EXPECT_EQ(FieldParser::NormalizeFieldName(L"Status", L"fields", parser), "status");
  EXPECT_TRUE(
      log.Contains("Field name 'Response Time' specified in configuration option 'fields' of parser 'ltsv' "
                   "contains invalid characters. Renamed it to 'response_time'."));
  EXPECT_TRUE(log.Contains("Renamed it to '_2xx'."));
  // A change of case alone isn't worth a warning, so "Status" becomes "status" silently.
  EXPECT_FALSE(log.Contains("Field name 'Status'"));
  try {
    FieldParser::NormalizeFieldName(L"source", L"fields", parser);
    FAIL();
  } catch (const BaseParser::ConfigError& e) {
    EXPECT_EQ(e.GetOption(), L"fields");
    // The text of the exception is the message alone. Lead and option are kept apart and joined
    // when the error is reported.
    EXPECT_STREQ(e.what(),
                 "Invalid field name is specified in the configuration. 'source' is not allowed to use as field name.");
  }
}

TEST_F(FieldParserTest, DecodeDelimiters) {
  // The doubled backslashes are C++ escapes: the function receives a backslash and a letter, and
  // \s stands for a blank.
  EXPECT_EQ(FieldParser::DecodeDelimiters(L"\\s\\t,"), L" \t,");
  EXPECT_EQ(FieldParser::DecodeDelimiters(L"\\\\\\\"\\'\\a\\b\\f\\n\\r\\v|"), L"\\\"'\a\b\f\n\r\v|");
  struct Refused {
    std::wstring text;
    std::wstring lead;
    std::string message;
  };
  // When the lead is already a full sentence the message is empty. Raw control characters are
  // refused even though their escaped forms, such as \t, are accepted.
  const Refused refused[] = {
      {L"a\tb", L"Error in ",
       "Invalid delimiter defined in the configuration. Non-escaped Escape Sequence Character detected as a "
       "delimiter"},
      {L"\r", L"Error in ",
       "Invalid delimiter defined in the configuration. Non-escaped Escape Sequence Character detected as a "
       "delimiter"},
      {L"'", L"Invalid delimiter. Double quote or single quote characters should be escaped by '\\' character.", ""},
      {L",\"", L"Invalid delimiter. Double quote or single quote characters should be escaped by '\\' character.", ""},
      {L",\\", L"Invalid delimiter. Backslash without following character observed at the end of", ""},
      {L"\\x", L"Invalid escape character observed after backslash character.", ""},
  };
  for (const auto& r : refused) {
    try {
      FieldParser::DecodeDelimiters(r.text);
      // ADD_FAILURE records the failure and goes on, so the remaining texts are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const BaseParser::ConfigError& e) {
      EXPECT_EQ(e.GetLead(), r.lead);
      EXPECT_EQ(e.GetOption(), L"delimiter");
      EXPECT_EQ(e.what(), r.message);
    }
  }
}

TEST_F(ParserRegistryTest, RefusesNullUnnamedAndDuplicate) {
  auto expectError = [](const BaseParser::Ptr& p, const std::wstring& name, const std::string& text) {
    try {
      ParserRegistry::Register(p, name);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  };
  const auto ltsv = ParserRegistry::Find(L"ltsv");
  ASSERT_TRUE(ltsv) << "registered built-in missing";
  EXPECT_NO_THROW(RegisterBuiltinParsers());  // a second call finds them registered and does nothing
  // The same pointer as before shows that the second registration call didn't replace the
  // instance.
  EXPECT_EQ(ParserRegistry::Find(L"ltsv"), ltsv);
  EXPECT_EQ(ltsv->GetName(), L"ltsv");
  expectError(nullptr, L"x", "Cannot register NULL parser");
  // A clone is a valid parser separate from the registered one, so the name alone is the reason
  // for this refusal and the next.
  expectError(ltsv->Clone(), L"", "Cannot register unnamed parser");
  expectError(ltsv->Clone(), L"ltsv", "Duplicate built in parser registration");
}
