#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "common/assembly/EventAssembler.h"
#include "common/core/ExprParser.h"
#include "common/parsers/BuiltinParsers.h"
#include "common/parsers/ParserManager.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "tests/support/LogCapture.h"

namespace tqagent {
namespace {

struct DebugLevelGuard {
  explicit DebugLevelGuard(int level) { Logger::DebugLevel = level; }
  ~DebugLevelGuard() { Logger::DebugLevel = 0; }
};

ExprNodePtr Compile(const std::wstring& text, const std::map<std::string, int32_t>& indexed = {}) {
  if (text.empty()) return nullptr;
  ExprParser parser;
  parser.SetIndexedVariables(indexed);
  std::wistringstream in(text);
  return parser.Parse(in);
}

// "name=value" for each field in name order, a parser span shown as value@start/length.
std::string Show(const Event& e) {
  std::string out;
  for (const auto& [name, f] : e.GetFields()) {
    if (!out.empty()) out += "; ";
    out += name + "=" + f.value.ToString();
    if (f.HasSpan()) out += "@" + std::to_string(f.startPosition) + "/" + std::to_string(f.length);
  }
  return out;
}

std::unique_ptr<EventAssembler> Make(EventAssembler::TagList tags = {}, EventAssembler::NameList excluded = {},
                                     const std::wstring& parser = L"", const std::wstring& whitelist = L"",
                                     const std::wstring& blacklist = L"",
                                     const std::map<std::string, int32_t>& properties = {}) {
  return std::make_unique<EventAssembler>(std::move(tags), std::move(excluded),
                                          parser.empty() ? nullptr : ParserManager::GetParser(parser, L""), properties,
                                          Compile(whitelist, properties), Compile(blacklist, properties));
}

// Runs the text entry point; the result is the fields, or "dropped".
std::string Assemble(const EventAssembler& a, const std::string& text, FieldMap fields = {}) {
  Event::Ptr event = std::make_shared<Event>();
  if (!a.AssembleEvent(text, fields, event)) {
    EXPECT_FALSE(event);
    return "dropped";
  }
  EXPECT_TRUE(fields.empty());
  EXPECT_EQ(event->GetText(), text);
  return Show(*event);
}

// Filters and assemblers name the built-in parsers.
class EventAssemblerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterBuiltinParsers(); }
};

TEST_F(EventAssemblerTest, NothingConfiguredKeepsTextAndFields) {
  const auto a = Make();
  FieldMap fields{{"hostname", FieldValue(Value("h1"))}, {"n", FieldValue(Value(int64_t{3}), 2, 1)}};
  EXPECT_EQ(Assemble(*a, "a 3", fields), "hostname=h1; n=3@2/1");
}

TEST_F(EventAssemblerTest, FiltersDecide) {
  const FieldMap fields{{"level", FieldValue(Value(int64_t{2}))}, {"secret", FieldValue(Value("s"))}};
  struct Case {
    std::wstring whitelist, blacklist;
    bool kept;
  } cases[] = {
      {L"level == 2", L"", true},
      {L"level == 3", L"", false},
      {L"", L"level == 2", false},
      {L"", L"level == 3", true},
      {L"missing == 2", L"", false},  // evaluation error: a whitelist drops
      {L"", L"missing == 2", true},   // a blacklist keeps
      {L"0", L"", false},
      {L"0.0", L"", true},  // a double is not the integer 0
      {L"\"0\"", L"", true},
      {L"", L"\"x\"", false},  // a string result counts as true
      {L"", L"0", true},
      {L"secret == \"s\"", L"", true},  // excluded fields are still visible to filters
      {L"text == \"the text\"", L"", true},
      {L"env == \"a\"", L"", false},  // tags are added after filtering
      {L"level == 2", L"level == 2", false},
  };
  for (const auto& c : cases) {
    const auto a = Make({{"env", Value("a")}}, {"secret"}, L"", c.whitelist, c.blacklist);
    EXPECT_EQ(Assemble(*a, "the text", fields), c.kept ? "env=a; level=2" : "dropped")
        << ToUtf8(c.whitelist) << " / " << ToUtf8(c.blacklist);
  }
}

TEST_F(EventAssemblerTest, FilterErrorsAreLoggedAtDebugLevel2) {
  tqtest::LogCapture log;
  DebugLevelGuard level(2);
  const auto a = Make({}, {}, L"", L"level == 2");
  EXPECT_EQ(Assemble(*a, "x"), "dropped");
  const auto b = Make({}, {}, L"", L"", L"level == 2");
  EXPECT_EQ(Assemble(*b, "x"), "");
  EXPECT_EQ(log.Matching("expression evaluation"),
            (std::vector<std::string>{
                "debg2 White list expression evaluation throws exception: undefined identifier level",
                "debg2 Black list expression evaluation throws exception: undefined identifier level"}));
}

TEST_F(EventAssemblerTest, ParserFieldsTagsAndPrecedence) {
  // The collector's field "status" loses to the parser's; the tag "host" replaces both.
  const auto a = Make({{"host", Value("tag")}}, {"skip"}, L"ltsv", L"status == 404 and text != \"\"");
  FieldMap fields{{"status", FieldValue(Value("collector"))},
                  {"host", FieldValue(Value("collector"))},
                  {"other", FieldValue(Value(int64_t{1}))}};
  EXPECT_EQ(Assemble(*a, "host:web\tstatus:404\tskip:1", fields), "host=tag; other=1; status=@16/3");
}

TEST_F(EventAssemblerTest, CollectorFieldsJoinParsedOnesInNameOrder) {
  // The collector's fields fall before, between, on and after the parsed names; the parser's field
  // stays where both have one.
  const auto a = Make({}, {}, L"ltsv");
  struct Case {
    const char* text;
    std::vector<std::string> collector;
    const char* expected;
  };
  const Case cases[] = {
      {"m:1\tp:2", {}, "m=@2/1; p=@6/1"},
      {"m:1\tp:2", {"a", "n", "z"}, "a=c; m=@2/1; n=c; p=@6/1; z=c"},
      {"m:1\tp:2", {"a", "b"}, "a=c; b=c; m=@2/1; p=@6/1"},
      {"m:1\tp:2", {"x", "y"}, "m=@2/1; p=@6/1; x=c; y=c"},
      {"m:1\tp:2", {"m", "p"}, "m=@2/1; p=@6/1"},
      {"m:1\tp:2", {"a", "m", "q"}, "a=c; m=@2/1; p=@6/1; q=c"},
      {"z:1", {"a", "b", "c", "d", "e", "f"}, "a=c; b=c; c=c; d=c; e=c; f=c; z=@2/1"},
  };
  for (const Case& c : cases) {
    FieldMap fields;
    for (const auto& name : c.collector) fields.emplace(name, FieldValue(Value("c")));
    EXPECT_EQ(Assemble(*a, c.text, fields), c.expected) << c.text;
  }
}

TEST_F(EventAssemblerTest, ParserIsNotRunOnEmptyText) {
  tqtest::LogCapture log;
  DebugLevelGuard level(1);
  const auto a = Make({}, {}, L"ltsv");
  EXPECT_EQ(Assemble(*a, "", {{"a", FieldValue(Value("1"))}}), "a=1");
  EXPECT_EQ(Assemble(*a, "", {}), "");
  EXPECT_EQ(log.Matching("Collector doesn't provide message text").size(), 2u);
}

// A source record: properties by index; counts the accessor's calls.
struct Record {
  std::map<int32_t, Value> raw, formatted;
  mutable std::map<std::pair<int32_t, bool>, int> calls;
  EventAssembler::SourceAccessor Accessor() const {
    return [this](int32_t i, bool f) {
      ++calls[{i, f}];
      const auto& m = f ? formatted : raw;
      auto it = m.find(i);
      return it == m.end() ? Value() : it->second;
    };
  }
};

const std::map<std::string, int32_t> kProps{{"eventid", 2}, {"level", 8}, {"text", 12}, {"userid", 7}, {"task", 9}};

TEST_F(EventAssemblerTest, SourceRecords) {
  Record r;
  r.raw = {{2, Value(int64_t{4624})}, {8, Value(int64_t{4})}, {12, Value("raw text")}};
  r.formatted = {{2, Value(int64_t{4624})}, {8, Value("Information")}, {12, Value("formatted text")}, {9, Value("T")}};
  struct Case {
    std::wstring whitelist;
    EventAssembler::TagList tags;
    EventAssembler::NameList excluded;
    std::string expected;  // fields | text, or "dropped"
  } cases[] = {
      // Filters see raw properties; the event gets formatted ones; text comes from the text property.
      {L"level == 4 and eventid == 4624 and text == \"raw text\"",
       {},
       {},
       "eventid=4624; level=Information; task=T | formatted text"},
      {L"level == \"Information\"", {}, {}, "dropped"},
      {L"userid == 1", {}, {}, "dropped"},  // the record lacks userid: undefined variable index 7
      {L"", {{"level", Value("tag")}}, {"task"}, "eventid=4624; level=tag | formatted text"},
  };
  for (const auto& c : cases) {
    r.calls.clear();
    const auto a = Make(c.tags, c.excluded, L"", c.whitelist, L"", kProps);
    Event::Ptr event = std::make_shared<Event>();
    const bool kept = a->AssembleEvent(r.Accessor(), event);
    EXPECT_EQ(kept, static_cast<bool>(event));
    EXPECT_EQ(kept ? Show(*event) + " | " + event->GetText() : "dropped", c.expected) << ToUtf8(c.whitelist);
    if (!c.tags.empty()) {
      // Properties that a tag or an exclusion replaces are never fetched.
      EXPECT_EQ(r.calls.count({8, true}), 0u);
      EXPECT_EQ(r.calls.count({9, true}), 0u);
    }
  }
}

TEST_F(EventAssemblerTest, SourceRecordWithParserTakesTheFormattedText) {
  Record r;
  r.raw = {{12, Value("raw")}};
  r.formatted = {{12, Value("k:v")}, {2, Value(int64_t{1})}};
  const auto a = Make({}, {}, L"ltsv", L"k == \"v\"", L"", kProps);
  Event::Ptr event = std::make_shared<Event>();
  ASSERT_TRUE(a->AssembleEvent(r.Accessor(), event));
  EXPECT_EQ(event->GetText(), "k:v");
  EXPECT_EQ(Show(*event), "eventid=1; k=@2/1");
  EXPECT_EQ(r.calls.at({12, true}), 1);  // fetched once, for the parser

  // A binary text property cannot become text: the error leaves and the event stays.
  r.formatted[12] = Value(Bytes{1});
  Event::Ptr kept = std::make_shared<Event>();
  EXPECT_THROW(a->AssembleEvent(r.Accessor(), kept), Value::BadConversion);
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace tqagent
