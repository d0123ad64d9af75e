/*
 * Checks how a Value holds its kind and converts to other types, with the exact error text where a
 * conversion is refused. One table runs every sample through all seven conversions, and Try turns
 * both results and exceptions into strings so that they fit the same columns. Further tests cover
 * field spans, the one-line text for syslog headers and the clock.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <functional>

#include "common/core/Value.h"

using namespace tqagent;
using boost::posix_time::ptime;

namespace {

ptime T(const char* iso) { return boost::posix_time::from_iso_extended_string(iso); }

// The result of one conversion as text, or "!" and the error text.
std::string Try(const std::function<std::string()>& f) {
  try {
    return f();
  } catch (const Value::BadConversion& e) {
    return std::string("!") + e.what();
  } catch (const boost::bad_lexical_cast& e) {
    // A bad_lexical_cast means that the conversion exists but the text did not parse, whereas
    // BadConversion means that it is refused. A fixed word keeps the table independent of the
    // library's message.
    return "!lexical";
  }
}

}  // namespace

TEST(Value, TypeNamesAndKinds) {
  EXPECT_STREQ(Value::GetTypeName(2), "integer");
  EXPECT_STREQ(Value::GetTypeName(3), "unsigned");
  EXPECT_STREQ(Value::GetTypeName(7), "invalid");
  // Narrower integers widen to the 64-bit kind of the same signedness.
  EXPECT_EQ(Value(int32_t{-1}).GetType(), Value::Int64);
  EXPECT_EQ(Value(int32_t{-1}).ToInt64(), -1);
  EXPECT_EQ(Value(uint32_t{7}).GetType(), Value::UInt64);
  EXPECT_EQ(Value("x").GetType(), Value::String);
  EXPECT_EQ(Value(T("2020-01-01T00:00:00")).GetType(), Value::TimeType);
  EXPECT_EQ(Value(Bytes{1}).GetType(), Value::Binary);
  EXPECT_NE(Value(int64_t{1}), Value(uint64_t{1}));  // equal only with the same kind
}

TEST(Value, ConversionTable) {
  // One sample with the expected outcome of each conversion. The last two columns differ for
  // times, where ToString adds a "Z", and for binary, where the error texts differ.
  struct Row {
    Value v;
    std::string toDouble, toInt64, toUInt64, toTime, toBinary, toString, toPlain;
  };
  // Must format as the checks below do. std::to_string gives six decimals, so 0.1 is expected as
  // 0.100000 here, while ToString gives 17 significant digits: 0.10000000000000001.
  const auto d = [](double x) { return std::to_string(x); };
  // Between numbers the kind decides, not the value: unsigned 5 is refused as int64 although it
  // fits. Text is parsed, so "12" converts to all three number types. "-1" wraps to 2^64 - 1 as
  // uint64, because lexical_cast accepts a minus sign for unsigned types. 18446744073709551615 is
  // too large for int64 and fails as a parse error. Special times have names instead of digits,
  // and ToString puts the "Z" after those as well.
  const std::vector<Row> rows = {
      {Value(), "!Can't convert empty value to double", "!Can't convert empty value to int64",
       "!Can't convert empty value to uint64", "!Can't convert empty value to time",
       "!Can't convert empty value to binary", "", ""},
      {Value(0.5), d(0.5), "!Can't convert double value to int64", "!Can't convert double value to uint64",
       "!Can't convert double value to time", "!Can't convert double value to binary", "0.5", "0.5"},
      {Value(0.1), d(0.1), "!Can't convert double value to int64", "!Can't convert double value to uint64",
       "!Can't convert double value to time", "!Can't convert double value to binary", "0.10000000000000001",
       "0.10000000000000001"},
      {Value(int64_t{-42}), d(-42), "-42", "!Can't convert int64 value to uint64", "!Can't convert int64 value to time",
       "!Can't convert int64 value to binary", "-42", "-42"},
      {Value(uint64_t{5}), d(5), "!Can't convert uint64 value to int64", "5", "!Can't convert uint64 value to time",
       "!Can't convert uint64 value to binary", "5", "5"},
      {Value("12"), d(12), "12", "12", "!Can't convert string value to time", "!Can't convert string value to binary",
       "12", "12"},
      {Value("-1"), d(-1), "-1", "18446744073709551615", "!Can't convert string value to time",
       "!Can't convert string value to binary", "-1", "-1"},
      {Value("1e"), "!lexical", "!lexical", "!lexical", "!Can't convert string value to time",
       "!Can't convert string value to binary", "1e", "1e"},
      {Value("18446744073709551615"), d(18446744073709551615.0), "!lexical", "18446744073709551615",
       "!Can't convert string value to time", "!Can't convert string value to binary", "18446744073709551615",
       "18446744073709551615"},
      {Value(T("2016-08-01T12:34:56")), "!Can't convert time value to double", "!Can't convert time value to int64",
       "!Can't convert time value to uint64", "2016-08-01T12:34:56", "!Can't convert time value to binary",
       "2016-08-01T12:34:56Z", "2016-08-01T12:34:56"},
      {Value(T("2016-08-01T12:34:56.12")), "!Can't convert time value to double", "!Can't convert time value to int64",
       "!Can't convert time value to uint64", "2016-08-01T12:34:56.120000", "!Can't convert time value to binary",
       "2016-08-01T12:34:56.120000Z", "2016-08-01T12:34:56.120000"},
      {Value(ptime(boost::posix_time::not_a_date_time)), "!Can't convert time value to double",
       "!Can't convert time value to int64", "!Can't convert time value to uint64", "not-a-date-time",
       "!Can't convert time value to binary",
       "not-a-date-time"
       "Z",
       "not-a-date-time"},
      {Value(ptime(boost::posix_time::pos_infin)), "!Can't convert time value to double",
       "!Can't convert time value to int64", "!Can't convert time value to uint64", "+infinity",
       "!Can't convert time value to binary", "+infinityZ", "+infinity"},
      {Value(Bytes{1, 2}), "!Can't convert binary value to double", "!Can't convert binary value to int64",
       "!Can't convert binary value to uint64", "!Can't convert binary value to time", "2",
       "!Can't convert binary value to UTF8String", "!Can't convert binary value to string"},
  };
  for (const Row& r : rows) {
    // Names the failing row by kind and text, since one loop checks them all.
    SCOPED_TRACE(std::string(r.v.GetTypeName()) + " " + r.toString);
    EXPECT_EQ(Try([&] { return std::to_string(r.v.ToDouble()); }), r.toDouble);
    EXPECT_EQ(Try([&] { return std::to_string(r.v.ToInt64()); }), r.toInt64);
    EXPECT_EQ(Try([&] { return std::to_string(r.v.ToUInt64()); }), r.toUInt64);
    EXPECT_EQ(Try([&] { return FormatIsoTime(r.v.ToTime()); }), r.toTime);
    // Compares the size alone; the single row that succeeds holds two bytes.
    EXPECT_EQ(Try([&] { return std::to_string(r.v.ToBinary().size()); }), r.toBinary);
    EXPECT_EQ(Try([&] { return r.v.ToString(); }), r.toString);
    EXPECT_EQ(Try([&] { return r.v.ToPlainString(); }), r.toPlain);
  }
  // GetString reads text that is already stored and does not convert, so a number raises an error
  // here where ToString would format it.
  EXPECT_EQ(Try([] { return Value(int64_t{1}).GetString(); }), "!Value content is not a string");
  // Whole doubles lose their decimal point, so the text alone does not tell 1.0 from the integer
  // 1.
  EXPECT_EQ(Value(1.0).ToString(), "1");
  EXPECT_EQ(Value(INFINITY).ToString(), "inf");
  EXPECT_EQ(Value(-INFINITY).ToString(), "-inf");
  // Two UTF-8 bytes become one wide character.
  EXPECT_EQ(Value("\xC3\xA9").ToWString(), L"\u00E9");
}

TEST(Value, FieldValueWithoutSpan) {
  const FieldValue f(Value("x"));
  // A start of 0xFFFF is the mark for "no span". Length 0 cannot serve as that mark, because a
  // field may have matched empty text, as with the second value below.
  EXPECT_EQ(f.startPosition, 0xFFFF);
  EXPECT_EQ(f.length, 0);
  EXPECT_FALSE(f.HasSpan());
  const FieldValue spanned(Value(""), 3, 0);
  EXPECT_TRUE(spanned.HasSpan());  // a span of length 0 is still a span
}

TEST(Value, SyslogTextKeepsHeaderFieldsOnOneLine) {
  // The text is handled in UTF-16 units, each giving one byte. Printable units up to U+00FF keep
  // their value as Latin-1; control characters and larger units become a question mark, so no line
  // break can get into a header. That is also why one character beyond U+FFFF yields two question
  // marks. Times use the form with the "Z".
  const std::vector<std::pair<Value, std::string>> rows = {
      {Value("abc"), "abc"},
      {Value("\xC3\xA9"), "\xE9"},        // U+00E9 -> its Latin-1 byte
      {Value("\xC4\x8A"), "?"},           // U+010A would otherwise narrow to a line feed
      {Value("a\nb\rc"), "a?b?c"},        // control characters
      {Value("\xC2\x85x"), "?x"},         // C1 control U+0085
      {Value("\xE2\x82\xAC"), "?"},       // U+20AC
      {Value("\xF0\x9F\x98\x80"), "??"},  // beyond U+FFFF: two UTF-16 units
      {Value(int64_t{-7}), "-7"},
      {Value(T("2024-03-05T10:01:02")), "2024-03-05T10:01:02Z"},
  };
  for (const auto& [v, expected] : rows) EXPECT_EQ(ValueToSyslogText(v), expected) << v.ToPlainString();
  // Binary has no text form, so it raises an error instead of returning a placeholder.
  EXPECT_THROW(ValueToSyslogText(Value(Bytes{1})), Value::BadConversion);
}

TEST(Value, NowUtcFollowsTheSystemClock) {
  // The exact time cannot be predicted, so the result is held between two readings of the UTC
  // clock. A local time would fall outside them in any zone with an offset. The check relies on
  // the clock not being set back during the test.
  const Time before = boost::posix_time::microsec_clock::universal_time();
  const Time now = NowUtc();
  const Time after = boost::posix_time::microsec_clock::universal_time();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}
