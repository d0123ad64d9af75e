/*
 * Converts the typed content of a Value to numbers, times, bytes and text, and supplies the UTC
 * clock and epoch that times are built on. Each conversion accepts a few kinds and ends in Refuse
 * for the others. The text forms build on each other: ToPlainString does the formatting, ToString
 * adds the zone mark to times, and ToWString and ValueToSyslogText start from ToString.
 */
#include "common/core/Value.h"

#include <boost/lexical_cast.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// Kind words of the conversion messages (the type names differ for the integers).
const char* const kConversionWords[] = {"empty", "double", "int64", "uint64", "string", "time", "binary"};

template <typename T>
void AppendInteger(std::string& out, T v) {
  // The longest results, -9223372036854775808 and 18446744073709551615, take 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Advances the caller's pointer past the digits, so calls and separators can simply follow one
// another.
void AppendDigits(char*& p, unsigned v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  p += width;
}

}  // namespace

const char* Value::GetTypeName(int type) {
  static const char* const names[] = {"empty", "double", "integer", "unsigned", "string", "time", "binary"};
  // Any int may be passed; one outside the table gives "invalid" and is not used as an index.
  return type >= 0 && type <= Binary ? names[type] : "invalid";
}

void Value::Refuse(const char* target) const {
  // The word is picked by the variant's index, so the table must keep the order of its
  // alternatives. This always throws, which is why callers return nothing after it.
  throw BadConversion(std::string("Can't convert ") + kConversionWords[data_.index()] + " value to " + target);
}

double Value::ToDouble() const {
  switch (GetType()) {
    case Double:
      return std::get<double>(data_);
    case Int64:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(std::get<int64_t>(data_));
    case UInt64:
      return static_cast<double>(std::get<uint64_t>(data_));
    case String:
      // The whole string must be a number, so "12 " fails, and with boost::bad_lexical_cast, not
      // through Refuse.
      return boost::lexical_cast<double>(std::get<std::string>(data_));
    default:
      Refuse("double");
  }
}

// Unsigned and double values are refused even when they would fit, so there is no silent wrap or
// rounding; ToUInt64 is as strict with signed ones.
int64_t Value::ToInt64() const {
  switch (GetType()) {
    case Int64:
      return std::get<int64_t>(data_);
    case String:
      return boost::lexical_cast<int64_t>(std::get<std::string>(data_));
    default:
      Refuse("int64");
  }
}

uint64_t Value::ToUInt64() const {
  switch (GetType()) {
    case UInt64:
      return std::get<uint64_t>(data_);
    case String:
      return boost::lexical_cast<uint64_t>(std::get<std::string>(data_));
    default:
      Refuse("uint64");
  }
}

Time Value::ToTime() const {
  if (const Time* t = std::get_if<Time>(&data_)) return *t;
  Refuse("time");
}

Bytes Value::ToBinary() const {
  if (const Bytes* b = std::get_if<Bytes>(&data_)) return *b;
  Refuse("binary");
}

// Returns a reference into this value, which must outlive its use and not be changed meanwhile.
const std::string& Value::GetString() const {
  if (const std::string* s = std::get_if<std::string>(&data_)) return *s;
  throw BadConversion("Value content is not a string");
}

// No zone mark is added here. Special values have no calendar date, so they must return before the
// date is split up.
std::string FormatIsoTime(const Time& t) {
  if (t.is_special()) {
    if (t.is_neg_infinity()) return "-infinity";
    if (t.is_pos_infinity()) return "+infinity";
    return "not-a-date-time";
  }
  const auto ymd = t.date().year_month_day();
  const auto tod = t.time_of_day();
  char buf[32];
  char* p = buf;
  AppendDigits(p, static_cast<unsigned>(ymd.year), 4);
  *p++ = '-';
  AppendDigits(p, ymd.month.as_number(), 2);
  *p++ = '-';
  AppendDigits(p, ymd.day.as_number(), 2);
  *p++ = 'T';
  AppendDigits(p, static_cast<unsigned>(tod.hours()), 2);
  *p++ = ':';
  AppendDigits(p, static_cast<unsigned>(tod.minutes()), 2);
  *p++ = ':';
  AppendDigits(p, static_cast<unsigned>(tod.seconds()), 2);
  const auto micros = static_cast<unsigned>(tod.fractional_seconds());
  if (micros != 0) {
    *p++ = '.';
    AppendDigits(p, micros, 6);
  }
  return std::string(buf, p);
}

std::string Value::ToPlainString() const {
  std::string out;
  switch (GetType()) {
    case Empty:
      break;
    case Double: {
      char buf[40];
      // 17 significant digits are enough for any double to be read back exactly, at the price of
      // texts such as 0.10000000000000001 for 0.1.
      const int n = std::snprintf(buf, sizeof buf, "%.*g", 17, std::get<double>(data_));
      out.assign(buf, static_cast<size_t>(n));
      break;
    }
    case Int64:
      AppendInteger(out, std::get<int64_t>(data_));
      break;
    case UInt64:
      AppendInteger(out, std::get<uint64_t>(data_));
      break;
    case String:
      out = std::get<std::string>(data_);
      break;
    case TimeType:
      out = FormatIsoTime(std::get<Time>(data_));
      break;
    case Binary:
      throw BadConversion("Can't convert binary value to string");
  }
  return out;
}

std::string Value::ToString() const {
  switch (GetType()) {
    case TimeType:
      return FormatIsoTime(std::get<Time>(data_)) + "Z";
    case Binary:
      throw BadConversion("Can't convert binary value to UTF8String");
    default:
      return ToPlainString();
  }
}

std::wstring Value::ToWString() const { return FromUtf8(ToString()); }

const Time& UnixEpoch() {
  // Built on the first call, so it is ready even for code that runs during static initialization.
  static const Time epoch(boost::gregorian::date(1970, 1, 1));
  return epoch;
}

Time NowUtc() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // The division drops what is below a microsecond: 1999 ns count as 1.
  return UnixEpoch() + boost::posix_time::seconds(ts.tv_sec) + boost::posix_time::microseconds(ts.tv_nsec / 1000);
}

std::string ValueToSyslogText(const Value& value) {
  if (const std::string* s = value.StringPtr()) {
    bool plain = true;
    for (unsigned char c : *s) {
      if (c < 0x20 || c >= 0x7F) {
        plain = false;
        break;
      }
    }
    // Printable ASCII would come out unchanged, so it skips the trip through wide characters.
    if (plain) return *s;
  }
  // A binary value ends here with the BadConversion of ToString.
  const std::wstring wide = FromUtf8(value.ToString());
  std::string out;
  out.reserve(wide.size());
  for (wchar_t wc : wide) {
    const uint32_t c = static_cast<uint32_t>(wc);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c > 0xFF) {
      out.push_back('?');
      if (c > 0xFFFF) out.push_back('?');  // two UTF-16 units
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace tqagent
