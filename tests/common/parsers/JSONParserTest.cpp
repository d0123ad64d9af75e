#include <gtest/gtest.h>

#include "common/parsers/ParserManager.h"
#include "tests/common/parsers/ParserTestSupport.h"

using namespace tqagent;
using namespace tqtest;

namespace {

class JSONParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tqtest::EnsureJsonParser();
    ParserManager::Configure(ParserTree({{L"loud", {{L"base_parser", L"json"}, {L"debug", L"yes"}}}}));
  }
};

}  // namespace

TEST_F(JSONParserTest, FlatteningTable) {
  struct Case {
    std::string text;
    std::string sent;
  };
  const std::string key70(70, 'k');
  const std::string key40(40, 'p');
  const Case cases[] = {
      {R"({"user":"bob","n":3,"ok":true})", "n=i:3[3]@18; ok=[true]@25; user=[bob]@9"},
      {R"({"a":{"b":{"c":1.5}}})", "a_b_c=[1.5]@15"},
      {R"({"s":"x\"y"})", R"(s="x"y"[x\"y]@6)"},
      {R"({"s":"\u00e9t\u00e9"})", "s=\"\u00e9t\u00e9\"[\\u00e9t\\u00e9]@6"},
      {R"(["a",["b","c"]])", "_0=[a]@2; _10=[b]@7; _11=[c]@11"},
      {R"({"m":[[1,2],[3,4]]})", "m00=i:1[1]@7; m01=i:2[2]@9; m10=i:3[3]@13; m11=i:4[4]@15"},
      {R"({"tags":["x","y"]})", "tags0=[x]@10; tags1=[y]@14"},
      {R"([{"a":1}])", "_0_a=i:1[1]@6"},
      {R"({"n":null,"f":false,"e":""})", "e=\"\"[]@25; f=[false]@14; n=[null]@5"},
      {"{ \"a\" :\t-7 ,\r\n \"b\" : [ 1.0e3 , \"z\" ] }\n", "a=i:-7[-7]@8; b0=[1.0e3]@23; b1=[z]@32"},
      {R"({"A-b":{"C":1},"1a":2})", "_1a=i:2[2]@20; a_b_c=i:1[1]@12"},
      {"{\"\u00c9t\u00e9\":\"\u00fc\",\"x\":\"\u00e4\"}", "x=[\u00e4]@16; \u00e9t\u00e9=[\u00fc]@8"},
      {R"({"text":"x","hostname":{"a":1},"event":{"type":1},"b":2})", "b=i:2[2]@54"},
      {"{\"" + key70 + "\":1,\"" + key40 + "\":{\"" + key40 + "\":2},\"c\":3}", "c=i:3[3]@170"},
      {R"({"a":{},"b":[],"c":[{}]})", ""},
      {R"("just a string")", ""},
      {"12", ""},
      {"{", ""},
      {R"({"a":1} trailing)", ""},
      {"", ""},
      // Names come sorted whatever their order; of one name given twice the last counts.
      {R"({"z":1,"y":2,"x":3,"w":4})", "w=i:4[4]@23; x=i:3[3]@17; y=i:2[2]@11; z=i:1[1]@5"},
      {R"({"a":1,"b":2,"a":3})", "a=i:3[3]@17; b=i:2[2]@11"},
      {R"({"ab":1,"aa":2,"a":3})", "a=i:3[3]@19; aa=i:2[2]@13; ab=i:1[1]@6"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunSent(L"json", c.text), c.sent) << c.text;
}

// An element after an object takes its text from where the reader found it.
TEST_F(JSONParserTest, ArrayElementsAfterObjectsKeepTheirOwnText) {
  EXPECT_EQ(RunSent(L"json", R"([{"a":1},2.5])"), "_0_a=i:1[1]@6; _1=[2.5]@9");
  EXPECT_EQ(RunSent(L"json", R"({"x":[{"a":[1,{"b":true}]}, 20 ,null,"s"]})"),
            "x0_a0=i:1[1]@12; x0_a1_b=[true]@19; x1=i:20[20]@28; x2=[null]@32; x3=[s]@38");
}

// A parse leaves nothing behind for the next one on the thread: not after a refusal inside a nested
// member, nor after a line too long for the kept buffers.
TEST_F(JSONParserTest, EachParseStartsAfresh) {
  const std::string longValue(20000, 'v');
  struct Case {
    std::string text;
    std::string sent;
  };
  const Case cases[] = {
      {R"({"a":{"b":[1,{"c":)", ""},
      {R"({"d":1})", "d=i:1[1]@5"},
      {"{\"l\":{\"m\":\"" + longValue + "\"}}", "l_m=[" + longValue + "]@11"},
      {R"({"text":{"x":1},"e":2})", "e=i:2[2]@20"},
      {R"([2])", "_0=i:2[2]@1"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunSent(L"json", c.text), c.sent) << c.text.substr(0, 40);
}

TEST_F(JSONParserTest, IntegersAboveSignedRangeStayUnsigned) {
  EXPECT_EQ(RunSent(L"json", R"({"max":9223372036854775807,"big":18446744073709551615,"min":-9223372036854775808})"),
            "big=u:18446744073709551615[18446744073709551615]@33; max=i:9223372036854775807[9223372036854775807]@7; "
            "min=i:-9223372036854775808[-9223372036854775808]@60");
  // Beyond 64 bits the exact text stays, as for fractions.
  EXPECT_EQ(RunSent(L"json", R"({"huge":123456789012345678901234,"low":-9223372036854775809})"),
            "huge=[123456789012345678901234]@8; low=[-9223372036854775809]@39");
}

TEST_F(JSONParserTest, DeepNestingIsParsedWithoutExhaustingTheStack) {
  const size_t depth = 200000;
  // The deep number's name is far over the limit; the element after the deep array still counts.
  const std::string text = "[" + std::string(depth, '[') + "1" + std::string(depth, ']') + ",2]";
  const auto executor = ParserManager::GetParser(L"json", L"");
  ASSERT_TRUE(executor);
  const FieldMap fields = executor->Execute(text);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields.begin()->first, "_1");
  EXPECT_EQ(fields.begin()->second.startPosition, FieldValue::kNoPosition);  // beyond 16 bits: a copy
  EXPECT_EQ(fields.begin()->second.value, Value(int64_t{2}));
}

// Each array level adds a digit to the names below it. A value whose name passes 64 characters
// is left out with everything inside it; the values named within the limit stay as they were.
TEST_F(JSONParserTest, ArrayNamesEndAtTheFieldNameLimit) {
  // [0,[1,[2,...[79]...]]]: the number k is named by the prefix, k ones and a zero.
  std::string nested;
  for (int k = 0; k < 79; ++k) nested += "[" + std::to_string(k) + ",";
  nested += "[79" + std::string(80, ']');
  const std::string e30 = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    std::string text;
    std::string prefix;
    int kept;  // numbers 0 to kept - 1
  };
  const Case cases[] = {
      {nested, "_", 63},                              // "_", 62 ones and "0": 64 characters
      {"{\"" + e30 + "\":" + nested + "}", e30, 34},  // 30 two-byte characters, 33 ones and "0"
  };
  const auto executor = ParserManager::GetParser(L"json", L"");
  ASSERT_TRUE(executor);
  for (const auto& c : cases) {
    const FieldMap fields = executor->Execute(c.text);
    EXPECT_EQ(fields.size(), static_cast<size_t>(c.kept));
    for (int k = 0; k < c.kept; ++k) {
      const auto it = fields.find(c.prefix + std::string(static_cast<size_t>(k), '1') + "0");
      ASSERT_NE(it, fields.end()) << k;
      EXPECT_EQ(it->second.value, Value(int64_t{k}));
    }
  }
}

TEST_F(JSONParserTest, DiagnosticsOnlyWithDebug) {
  struct Case {
    std::string text;
    std::string warning;
  };
  const std::string longText = "[" + std::string(200, '1') + "x, 2]";
  const Case cases[] = {
      {"12", "Failed to parse: the input is neither JSON object nor JSON array."},
      {R"({"text":1})", "Skipping value with invalid field name: 'text' is not allowed to use as field name."},
      {"{\"a\":\r\n1,}",
       "Parser 'loud' error:\r\n"
       "    Failed to parse the input:\r\n"
       "    \"{\"a\":\\r\\n1,...\"\r\n" +
           std::string(16, ' ') + "^----- Missing a name for object member."},
      // Far to the right the hint's text stands before the caret, which is under the error.
      {longText, "    \"..." + std::string(159, '1') + "...\"\r\n" + std::string(167 - 46 - 6, ' ') +
                     "Missing a comma or ']' after an array element. -----^"},
  };
  for (const auto& c : cases) tqtest::ExpectRefusalWarnedOnlyWithDebug(L"json", L"loud", c.text, c.warning);
}
