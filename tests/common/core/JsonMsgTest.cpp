#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/core/JsonMsg.h"
#include "common/utils/Utf8.h"

using namespace tqagent;

namespace {

boost::posix_time::ptime T(const char* iso) { return boost::posix_time::from_iso_extended_string(iso); }

std::string One(const Value& v) {
  JsonMsg msg;
  msg.Root().SetObject();
  msg.AddMember(msg.Root(), "v", v);
  return msg.ToString();
}

}  // namespace

TEST(JsonMsg, WireFormOfEachKind) {
  const std::vector<std::pair<Value, std::string>> rows = {
      {Value(T("1970-01-01T00:00:01.0015")), "1001"},
      {Value(T("1969-12-31T23:59:59.999999")), "0"},  // truncated toward zero
      {Value(T("1969-12-31T23:59:58.5")), "-1500"},
      {Value(Bytes{0x01, 0x7F, 0x80, 0xFF}), "[1,127,-128,-1]"},
      {Value(Bytes{}), "[]"},
      {Value(UINT64_MAX), "18446744073709551615"},
      {Value(INT64_MIN), "-9223372036854775808"},
      {Value(0.1), "0.1"},
      {Value(-2.5e300), "-2.5e300"},
      {Value(std::nan("")), "null"},  // JSON cannot spell it; the text must stay whole
      {Value(INFINITY), "null"},
      {Value("a\nb\"c\\d/\x01\x1F\t\xC3\xA9"), "\"a\\nb\\\"c\\\\d/\\u0001\\u001F\\t\xC3\xA9\""},
      {Value(""), "\"\""},
      {Value(), "null"},
  };
  for (const auto& [v, json] : rows) EXPECT_EQ(One(v), "{\"v\":" + json + "}") << json;
}

// Every byte that is not part of a UTF-8 sequence goes out as U+FFFD, so that no character is lost
// and a character counted in the original is one character in the JSON text.
TEST(JsonMsg, StringsGoOutAsUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"\xBDg", fffd + "g"},                     // a character's tail at the start
      {"a\xC3(", "a" + fffd + "("},              // lead without continuation
      {"\xEF\xBF\xBD\xBDx", fffd + fffd + "x"},  // a stray continuation after a character
      {"25 \xB0"
       "C",
       "25 " + fffd + "C"},                             // a Latin-1 symbol after an ASCII character
      {"\xED\xA0\x80x", fffd + fffd + fffd + "x"},      // surrogate
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"x\xE2\x82", "x" + fffd + fffd},                 // cut at the end
      {"\xFF\xFE", fffd + fffd},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // already UTF-8: as it is
  };
  for (const auto& [in, out] : rows) {
    EXPECT_EQ(One(Value(in)), "{\"v\":\"" + out + "\"}") << out;
    JsonMsg msg;
    msg.Root().SetObject();
    msg.AddMember(msg.Root(), "t", in);
    const std::string text = msg.ToString();
    EXPECT_EQ(text, "{\"t\":\"" + out + "\"}") << out;
    EXPECT_TRUE(IsValidUtf8(text)) << out;
  }
}

TEST(JsonMsg, ContainersAndOrder) {
  JsonMsg msg;
  EXPECT_EQ(msg.ToString(), "null");
  JsonValue& root = msg.Root();
  root.SetObject();
  JsonValue& list = msg.AddArray(root, "list");
  JsonValue& first = msg.AddObject(list, "ignored");
  msg.AddMember(first, "k", "v");
  msg.AddArray(list, "ignored too");
  msg.AddMember(root, "b", Value(int64_t{1}));
  msg.AddMember(root, "b", std::string("again"));  // duplicates are kept, in order
  msg.AddObject(root, "o");
  EXPECT_EQ(msg.ToString(), "{\"list\":[{\"k\":\"v\"},[]],\"b\":1,\"b\":\"again\",\"o\":{}}");

  msg.Clear();
  EXPECT_EQ(msg.ToString(), "null");
  msg.Root().SetArray();
  for (int i = 0; i < 2000; ++i) msg.AddMember(msg.AddObject(msg.Root(), ""), "n", Value(int64_t{i}));
  EXPECT_EQ(msg.Root().Size(), 2000u);
  msg.Clear();  // beyond the first block and back
  EXPECT_EQ(msg.ToString(), "null");
}
