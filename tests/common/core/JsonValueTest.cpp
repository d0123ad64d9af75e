/*
 * Parses short JSON texts and checks the kind and value that JsonToValue gives for scalars, and
 * the error text for objects and arrays.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <limits>

#include "common/core/JsonValue.h"

namespace tqagent {
namespace {

Value Convert(const char* json) {
  rapidjson::Document doc;
  doc.Parse(json);
  EXPECT_FALSE(doc.HasParseError()) << json;
  // The document ends with this call, so the returned Value must not point into its text.
  return JsonToValue(doc);
}

TEST(JsonToValue, Kinds) {
  struct Case {
    const char* json;
    Value expected;
  } cases[] = {
      {"null", Value()},
      {"false", Value(int64_t{0})},
      {"true", Value(int64_t{1})},
      {"5", Value(uint64_t{5})},
      {"0", Value(uint64_t{0})},
      {"-5", Value(int64_t{-5})},
      {"5.0", Value(5.0)},
      {"5e2", Value(500.0)},
      {"18446744073709551615", Value(std::numeric_limits<uint64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"\"web\"", Value("web")},
      {"\"ab\\u0000cd\"", Value("ab")},
      {"\"\\u00e9\"", Value("\xc3\xa9")},
  };
  for (const auto& c : cases) {
    const Value v = Convert(c.json);
    // The kind is checked by itself, since it depends on the spelling: 5 is unsigned, -5 signed
    // and 5.0 a double. 18446744073709551616 is one above the uint64_t maximum and becomes a
    // double.
    EXPECT_EQ(v.GetType(), c.expected.GetType()) << c.json;
    EXPECT_EQ(v, c.expected) << c.json;
  }
}

TEST(JsonToValue, Refusals) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {{"{\"a\":1}", "Object Type is not supported"}, {"[1]", "Array Type is not supported"}};
  for (const auto& c : cases) {
    try {
      Convert(c.json);
      // Reached only if nothing was thrown.
      ADD_FAILURE() << c.json;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace tqagent
