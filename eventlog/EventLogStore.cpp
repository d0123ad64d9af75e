/*
 * Keeps event-log records, channels and publishers in a database folder and turns records into XML
 * or JSON text. Command-style item text passes through ParseEventLogItem into typed fields, Write
 * stores those by type, ForEach loads them again, and EventLogItemText gives both output forms the
 * same value text. Times travel as 100-nanosecond counts since 1601, with the calendar helpers
 * converting at the edges. Changes to the database run in one immediate transaction each, and
 * changes to records or to a channel's enabled state then touch a marker file, after the commit,
 * so that a woken reader finds the new state.
 */
#include "eventlog/EventLogStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "eventlog/EventLogText.h"
#include "eventlog/SidGuid.h"
#include "eventlog/StoreDb.h"

namespace tqagent {

using namespace evtlog;

// A variable that is set but empty counts as unset. The environment is read anew on each call, so
// a store already open keeps the folder it was opened with.
std::string EventLogStoreDir() {
  const char* dir = std::getenv("TQ_EVENTLOG_DIR");
  return dir && *dir ? std::string(dir) : std::string("/var/lib/tq-eventlog");
}

// ---------------------------------------------------------------------------------------------
// Time

namespace {

constexpr uint64_t kUnixEpochFileTime = 116444736000000000ull;
// The two constants must agree: 134774 days * 86400 seconds * 10000000 ticks gives the
// 116444736000000000 above.
constexpr int64_t kDaysFrom1601To1970 = 134774;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year. January and
  // February therefore belong to the year before: 1970-01-01 becomes y 1969, era 4, yoe 369, doy
  // 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get a rounded-down era;
  // yoe then stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, using the same March-based year. Day 0 gives era 4, doe 135080,
// yoe 369, doy 306 and mp 10, hence day 1 of month 1; the month is at most 2, so the year goes up
// by one to 1970.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Reads exactly n decimal digits with no sign or blanks. It checks the length itself, so callers
// may pass a position near the end, and *value is left alone on failure. Callers ask for at most 4
// digits, so the int cannot overflow.
bool Digits(const std::string& s, size_t pos, size_t n, int* value) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *value = v;
  return true;
}

}  // namespace

uint64_t FileTimeNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // One tick is 100 ns, so a second is 10000000 ticks and the nanoseconds are divided by 100. The
  // clock is the wall clock and may step back; the order of records rests on their ids.
  return kUnixEpochFileTime + static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// Gives UTC with all seven fraction digits, so no tick is lost. For 116444736000000000 the seconds
// are 11644473600, the day number is 134774 - 134774 = 0, and the text is
// 1970-01-01T00:00:00.0000000Z.
std::string FileTimeToIso(uint64_t ft) {
  const uint64_t secs = ft / 10000000ull;
  const unsigned frac = static_cast<unsigned>(ft % 10000000ull);
  const int64_t days = static_cast<int64_t>(secs / 86400) - kDaysFrom1601To1970;
  const unsigned rest = static_cast<unsigned>(secs % 86400);
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%07uZ", static_cast<long long>(y), m, d, rest / 3600,
                rest % 3600 / 60, rest % 60, frac);
  return buf;
}

// Accepts a date and a time to the second, then an optional fraction and an optional zone; a text
// without a zone is read as UTC. *ft is written only on success, which lets ParseEventLogItem try
// another reading afterwards.
bool ParseIsoFileTime(const std::string& s, uint64_t* ft) {
  int y, mo, d, h, mi, sec;
  // The size test comes before the fixed positions are indexed, so a short text fails here without
  // being read past its end.
  if (!Digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &sec))
    return false;
  static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1601 || mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || h > 23 || mi > 59 || sec > 59) return false;
  // The table allows 29 days in February, so common years are refused here: 1900 fails as a
  // century not divisible by 400, while 2000 passes.
  if (mo == 2 && d == 29 && !(y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return false;
  size_t pos = 19;
  uint64_t frac = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the seventh are read but dropped, not rounded: .123456789 gives 1234567.
      // Shorter fractions are padded below, so .5 becomes 5000000 ticks.
      if (n < 7) frac = frac * 10 + static_cast<uint64_t>(s[pos] - '0');
      ++n;
      ++pos;
    }
    if (!n) return false;
    for (; n < 7; ++n) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size()) {
    if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      int oh, om;
      // The exact size is checked before s[pos + 3] is read, because Digits has vouched only for
      // the two hour digits.
      if (!Digits(s, pos + 1, 2, &oh) || s.size() != pos + 6 || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) ||
          oh > 23 || om > 59)
        return false;
      // The offset is what local time is ahead of UTC, so it is subtracted below: 12:00:00+02:00
      // has offset 7200 and is stored as 10:00:00 UTC.
      offset = (s[pos] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
      pos = s.size();
    }
  }
  // Anything left over fails here, such as text after a Z or after the fraction.
  if (pos != s.size()) return false;
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) + kDaysFrom1601To1970;
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  // A zone can push an accepted date before the start of 1601: 1601-01-01T00:00:00+01:00 comes to
  // -3600 seconds, which the unsigned result cannot hold.
  if (secs < 0) return false;
  *ft = static_cast<uint64_t>(secs) * 10000000ull + frac;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Items

namespace {

struct TypeName {
  const char* name;
  uint32_t type;
};
const TypeName kTypeNames[] = {
    {"string", kEvtVarTypeString},   {"ansistring", kEvtVarTypeAnsiString}, {"sbyte", kEvtVarTypeSByte},
    {"byte", kEvtVarTypeByte},       {"int16", kEvtVarTypeInt16},           {"uint16", kEvtVarTypeUInt16},
    {"int32", kEvtVarTypeInt32},     {"uint32", kEvtVarTypeUInt32},         {"int64", kEvtVarTypeInt64},
    {"uint64", kEvtVarTypeUInt64},   {"single", kEvtVarTypeSingle},         {"double", kEvtVarTypeDouble},
    {"boolean", kEvtVarTypeBoolean}, {"binary", kEvtVarTypeBinary},         {"guid", kEvtVarTypeGuid},
    {"sizet", kEvtVarTypeSizeT},     {"filetime", kEvtVarTypeFileTime},     {"systime", kEvtVarTypeSysTime},
    {"sid", kEvtVarTypeSid},         {"hexint32", kEvtVarTypeHexInt32},     {"hexint64", kEvtVarTypeHexInt64},
};

// Width in bits and signedness of the integer types; 0 for the others.
int IntegerBits(uint32_t type, bool* isSigned) {
  *isSigned = false;
  // The hex types count as unsigned and the size type is fixed at 64 bits, whatever the width of
  // size_t in the program. A result of 0 sends ParseEventLogItem on to its switch for the
  // non-integer types.
  switch (type) {
    case kEvtVarTypeSByte:
      *isSigned = true;
      return 8;
    case kEvtVarTypeByte:
      return 8;
    case kEvtVarTypeInt16:
      *isSigned = true;
      return 16;
    case kEvtVarTypeUInt16:
      return 16;
    case kEvtVarTypeInt32:
      *isSigned = true;
      return 32;
    case kEvtVarTypeUInt32:
    case kEvtVarTypeHexInt32:
      return 32;
    case kEvtVarTypeInt64:
      *isSigned = true;
      return 64;
    case kEvtVarTypeUInt64:
    case kEvtVarTypeSizeT:
    case kEvtVarTypeHexInt64:
      return 64;
    default:
      return 0;
  }
}

// Without a precision, to_chars writes the shortest text that reads back to the same value. A
// single must be narrowed first, or digits beyond its precision would show: 16777217 held as a
// double prints as 16777216. The result has no terminating 0, so the string is built from the end
// pointer.
std::string RealText(double v, bool single) {
  char buf[64];
  const auto res =
      single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v)) : std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

// Returns an empty string on success and otherwise a message for the user. The type may be a
// number or a name in any letter case. Only the type and the field that holds its value are set;
// the item's name and its userData flag stay as the caller left them.
std::string ParseEventLogItem(const std::string& typeText, const std::string& value, EventLogItem* item) {
  uint64_t number = 0;
  // 0 stands for no match after the name search, which works because valid types start at 1.
  uint32_t type = 0;
  if (ParseUnsigned(typeText, &number)) {
    if (number < 1 || number > 21) return "type must be 1..21: " + typeText;
    type = static_cast<uint32_t>(number);
  } else {
    for (const auto& t : kTypeNames)
      if (EqualsNoCase(typeText, t.name)) type = t.type;
    if (!type) return "unknown item type: " + typeText;
  }
  // Set before the value is checked, so an item whose value is refused already carries the new
  // type.
  item->type = type;
  bool isSigned = false;
  const int bits = IntegerBits(type, &isSigned);
  if (bits) {
    if (isSigned) {
      int64_t v = 0;
      if (!ParseSigned(value, &v)) return "not an integer: " + value;
      // For 8 bits this gives -128..127. The 64-bit limits are named directly because 1 << 63 does
      // not fit in int64_t.
      const int64_t max = bits == 64 ? INT64_MAX : (int64_t(1) << (bits - 1)) - 1;
      const int64_t min = bits == 64 ? INT64_MIN : -(int64_t(1) << (bits - 1));
      if (v < min || v > max) return "out of range for the type: " + value;
      // The value is kept sign-extended to 64 bits whatever its type: an sbyte of -1 has all 64
      // bits set, and EventLogItemText gets -1 back with a cast to int64_t.
      item->bits = static_cast<uint64_t>(v);
    } else {
      uint64_t v = 0;
      if (!ParseUnsigned(value, &v)) return "not an unsigned integer: " + value;
      // Any bit above the width means overflow: for a byte, 255 >> 8 is 0 and passes, while 256 >>
      // 8 is 1. Shifting by 64 would be undefined, hence the test of bits first.
      if (bits < 64 && v >> bits) return "out of range for the type: " + value;
      item->bits = v;
    }
    return std::string();
  }
  switch (type) {
    case kEvtVarTypeString:
    case kEvtVarTypeAnsiString:
      item->text = value;
      return std::string();
    case kEvtVarTypeSingle:
    case kEvtVarTypeDouble: {
      char* end = nullptr;
      const double v = std::strtod(value.c_str(), &end);
      // strtod stops at the end of an empty text without converting anything, so emptiness needs
      // its own test. The finite check refuses nan, inf and overflow such as 1e999.
      if (value.empty() || *end || !std::isfinite(v)) return "not a number: " + value;
      item->real = v;
      return std::string();
    }
    case kEvtVarTypeBoolean:
      if (value == "1" || EqualsNoCase(value, "true"))
        item->bits = 1;
      else if (value == "0" || EqualsNoCase(value, "false"))
        item->bits = 0;
      else
        return "not a boolean: " + value;
      return std::string();
    case kEvtVarTypeBinary: {
      if (value.size() % 2) return "binary needs an even number of hex digits: " + value;
      item->bytes.clear();
      for (size_t i = 0; i < value.size(); i += 2) {
        uint64_t b = 0;
        // Each pair gets a 0x prefix so that ParseUnsigned reads it as hexadecimal: 0aff gives the
        // bytes 0x0A and 0xFF. An empty value is valid and gives no bytes.
        const std::string pair = "0x" + value.substr(i, 2);
        // Both characters are tested first so that only digits reach the parser. The casts are
        // needed because isxdigit is undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(value[i])) ||
            !std::isxdigit(static_cast<unsigned char>(value[i + 1])) || !ParseUnsigned(pair, &b))
          return "not hex digits: " + value;
        item->bytes.push_back(static_cast<uint8_t>(b));
      }
      return std::string();
    }
    case kEvtVarTypeGuid: {
      EvtGuid g;
      if (!ParseGuid(value, &g)) return "not a GUID: " + value;
      // Formatting the parsed GUID again stores one uniform spelling, however the input was
      // written.
      item->text = FormatGuid(g);
      return std::string();
    }
    case kEvtVarTypeSid:
      if (!IsValidSid(value)) return "not a SID: " + value;
      item->text = value;
      return std::string();
    case kEvtVarTypeFileTime:
    case kEvtVarTypeSysTime:
      // The ISO form is tried first, then a plain tick count. A bare number cannot pass as ISO,
      // since that form needs a dash at the fifth character.
      if (!ParseIsoFileTime(value, &item->bits) && !ParseUnsigned(value, &item->bits)) return "not a time: " + value;
      return std::string();
    default:
      return "unsupported item type: " + typeText;
  }
}

// The XML and JSON writers both take their values from here, so a change of format shows in both.
// The type decides which field is read: text, bits, real or bytes.
std::string EventLogItemText(const EventLogItem& item) {
  switch (item.type) {
    case kEvtVarTypeString:
    case kEvtVarTypeAnsiString:
    case kEvtVarTypeGuid:
    case kEvtVarTypeSid:
      return item.text;
    case kEvtVarTypeSByte:
    case kEvtVarTypeInt16:
    case kEvtVarTypeInt32:
    case kEvtVarTypeInt64:
      return std::to_string(static_cast<int64_t>(item.bits));
    case kEvtVarTypeByte:
    case kEvtVarTypeUInt16:
    case kEvtVarTypeUInt32:
    case kEvtVarTypeUInt64:
    case kEvtVarTypeSizeT:
      return std::to_string(item.bits);
    case kEvtVarTypeHexInt32:
    case kEvtVarTypeHexInt64:
      return Hex(item.bits);
    case kEvtVarTypeSingle:
      return RealText(item.real, true);
    case kEvtVarTypeDouble:
      return RealText(item.real, false);
    case kEvtVarTypeBoolean:
      return item.bits ? "true" : "false";
    case kEvtVarTypeBinary: {
      std::string out;
      char buf[4];
      for (uint8_t b : item.bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
      }
      return out;
    }
    case kEvtVarTypeFileTime:
    case kEvtVarTypeSysTime:
      return FileTimeToIso(item.bits);
    default:
      return std::string();
  }
}

// ---------------------------------------------------------------------------------------------
// XML and JSON forms

namespace {

// Decides whether an item name can serve as an element name. Only ASCII letters, digits and a few
// signs pass, and the first character must be a letter or underscore: a-1 is accepted and 1a is
// not. Names beginning with xml in any case are refused because XML reserves them.
bool IsXmlName(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return false;
  }
  return name.size() < 3 || !EqualsNoCase(name.substr(0, 3), "xml");
}

// Starts with a blank so that calls can follow a tag name or each other directly. The attribute
// name is written unescaped and must already be well formed.
void Attr(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "='";
  AppendXmlEscaped(out, value, true);
  out += '\'';
}

void Element(std::string& out, const char* name, const std::string& value) {
  out += '<';
  out += name;
  out += '>';
  AppendXmlEscaped(out, value, false);
  out += "</";
  out += name;
  out += '>';
}

}  // namespace

// Optional attributes are left out when unset, yet their elements are still written, so a record
// without activity ids has an empty Correlation. Qualifiers that are present but 0 are written,
// because the test is on the optional and not on its value.
std::string EventLogRecordXml(const EventLogRecord& r) {
  std::string out = "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider";
  Attr(out, "Name", r.provider);
  if (r.providerGuid) Attr(out, "Guid", FormatGuid(*r.providerGuid));
  if (!r.eventSource.empty()) Attr(out, "EventSourceName", r.eventSource);
  out += "/><EventID";
  if (r.qualifiers) Attr(out, "Qualifiers", std::to_string(*r.qualifiers));
  out += '>' + std::to_string(r.eventId) + "</EventID>";
  Element(out, "Version", std::to_string(r.version));
  Element(out, "Level", std::to_string(r.level));
  Element(out, "Task", std::to_string(r.task));
  Element(out, "Opcode", std::to_string(r.opcode));
  Element(out, "Keywords", Hex(r.keywords));
  out += "<TimeCreated";
  Attr(out, "SystemTime", FileTimeToIso(r.timeCreated));
  out += "/>";
  Element(out, "EventRecordID", std::to_string(r.recordId));
  out += "<Correlation";
  if (r.activityId) Attr(out, "ActivityID", FormatGuid(*r.activityId));
  if (r.relatedActivityId) Attr(out, "RelatedActivityID", FormatGuid(*r.relatedActivityId));
  out += "/><Execution";
  Attr(out, "ProcessID", std::to_string(r.processId));
  Attr(out, "ThreadID", std::to_string(r.threadId));
  out += "/>";
  Element(out, "Channel", r.channel);
  Element(out, "Computer", r.computer);
  out += "<Security";
  if (!r.userSid.empty()) Attr(out, "UserID", r.userSid);
  out += "/></System>";
  bool anyEventData = false, anyUserData = false;
  // Items of both kinds may be mixed in one list, so this pass first finds which sections are
  // needed. Each section then takes its own items in list order, and one without items is left out
  // entirely.
  for (const auto& item : r.items) (item.userData ? anyUserData : anyEventData) = true;
  if (anyEventData) {
    out += "<EventData>";
    for (const auto& item : r.items) {
      if (item.userData) continue;
      out += "<Data";
      if (!item.name.empty()) Attr(out, "Name", item.name);
      out += '>';
      AppendXmlEscaped(out, EventLogItemText(item), false);
      out += "</Data>";
    }
    out += "</EventData>";
  }
  if (anyUserData) {
    out += "<UserData><EventXML>";
    for (const auto& item : r.items) {
      if (!item.userData) continue;
      // Here the item name becomes the tag itself, so one that is not a valid XML name, such as my
      // item, is replaced by Data.
      const std::string name = IsXmlName(item.name) ? item.name : "Data";
      Element(out, name.c_str(), EventLogItemText(item));
    }
    out += "</EventXML></UserData>";
  }
  out += "</Event>";
  return out;
}

// Unset optional fields have no key at all, but event_data and user_data are both written, as
// empty arrays if need be. Item values are JSON strings even for numbers, with the numeric type
// beside them.
std::string EventLogRecordJson(const EventLogRecord& r) {
  std::string out = "{";
  auto key = [&](const char* k) {
    // Only the opening brace is in the text before the first key, so a size above 1 means a comma
    // is due.
    if (out.size() > 1) out += ',';
    AppendJsonString(out, k);
    out += ':';
  };
  auto str = [&](const char* k, const std::string& v) {
    key(k);
    AppendJsonString(out, v);
  };
  auto num = [&](const char* k, uint64_t v) {
    key(k);
    out += std::to_string(v);
  };
  str("channel", r.channel);
  num("record_id", r.recordId);
  str("provider", r.provider);
  if (r.providerGuid) str("provider_guid", FormatGuid(*r.providerGuid));
  if (!r.eventSource.empty()) str("event_source", r.eventSource);
  num("event_id", r.eventId);
  if (r.qualifiers) num("qualifiers", *r.qualifiers);
  num("version", r.version);
  num("level", r.level);
  num("task", r.task);
  num("opcode", r.opcode);
  str("keywords", Hex(r.keywords));
  str("time_created", FileTimeToIso(r.timeCreated));
  if (r.activityId) str("activity_id", FormatGuid(*r.activityId));
  if (r.relatedActivityId) str("related_activity_id", FormatGuid(*r.relatedActivityId));
  num("process_id", r.processId);
  num("thread_id", r.threadId);
  str("computer", r.computer);
  if (!r.userSid.empty()) str("user_sid", r.userSid);
  // One pass for each array: the first takes the items without userData, the second those with it.
  for (int user = 0; user < 2; ++user) {
    key(user ? "user_data" : "event_data");
    out += '[';
    bool first = true;
    for (const auto& item : r.items) {
      if (item.userData != (user == 1)) continue;
      if (!first) out += ',';
      first = false;
      out += "{\"name\":";
      AppendJsonString(out, item.name);
      out += ",\"type\":" + std::to_string(item.type) + ",\"value\":";
      AppendJsonString(out, EventLogItemText(item));
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------------------------
// The store

struct EventLogStore::Impl {
  std::string dir;
  Db db;
  // Declared after db because members are destroyed in reverse order: the prepared statements go
  // before the database they belong to.
  Stmt insertEvent;
  Stmt insertItem;

  Impl(const std::string& d, bool create) : dir(d), db(d, create) {}

  // Callers use it inside their transaction, so the row they get, last record id included, cannot
  // be changed by another writer before they act on it.
  ChannelRow Channel(const std::string& name) {
    ChannelRow row;
    if (!FindChannel(db, name, &row)) throw EventLogError(kEvtErrorChannelNotFound, "channel not found: " + name);
    return row;
  }

  // Readers wait for this file to change rather than for the database: WAL commits do not
  // reliably show up as changes of the database file.
  void Touch() {
    // Only the file's times change, as no content is written. A failure is ignored because the
    // data is already committed. O_NOFOLLOW refuses a symbolic link at this path, and O_NONBLOCK
    // keeps the open from hanging on a FIFO that has no reader.
    const std::string path = dir + "/" + kChangedFileName;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd >= 0) {
      futimens(fd, nullptr);
      close(fd);
    }
  }

  template <typename F>
  void InTransaction(F&& body) {
    // IMMEDIATE takes the write lock at once, so what the body reads still holds when it writes.
    // It stands outside the try because there is nothing to roll back if it fails. SQLite does not
    // nest BEGIN, so a body must not call another method that uses InTransaction.
    db.Exec("BEGIN IMMEDIATE");
    try {
      body();
      db.Exec("COMMIT");
    } catch (...) {
      // A failing rollback is swallowed so that the caller sees the first error, which the throw
      // below passes on. A failed COMMIT takes this path too.
      try {
        db.Exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  }
};

EventLogStore::EventLogStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not inline because destroying the unique_ptr needs the complete Impl.
EventLogStore::~EventLogStore() = default;

std::unique_ptr<EventLogStore> EventLogStore::Open(const std::string& dir, bool create) {
  if (dir.empty()) throw EventLogError(kEvtErrorStore, "no event-log store folder given");
  return std::unique_ptr<EventLogStore>(new EventLogStore(std::make_unique<Impl>(dir, create)));
}

const std::string& EventLogStore::dir() const { return impl_->dir; }

void EventLogStore::Init() {
  impl_->InTransaction([&] {
    Stmt s(impl_->db.handle(), "INSERT OR IGNORE INTO channels(name) VALUES(?1)");
    for (const char* name : {"Application", "System", "Security", "Setup"}) {
      s.Bind(1, std::string(name)).Step();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset must come before the next name.
      s.Reset();
    }
  });
}

void EventLogStore::AddChannel(const std::string& name, bool enabled, std::optional<uint64_t> maxRecords) {
  if (name.empty()) throw EventLogError(kEvtErrorInvalidParameter, "empty channel name");
  impl_->InTransaction([&] {
    ChannelRow row;
    if (FindChannel(impl_->db, name, &row))
      throw EventLogError(kEvtErrorAlreadyExists, "channel exists already: " + row.info.name);
    Stmt s(impl_->db.handle(), "INSERT INTO channels(name, enabled, max_records) VALUES(?1, ?2, ?3)");
    s.Bind(1, name).Bind(2, int64_t(enabled ? 1 : 0));
    // An unbound parameter is NULL in SQLite, so a channel without a limit stores NULL here and
    // Write does not trim it.
    if (maxRecords) s.Bind(3, static_cast<int64_t>(*maxRecords));
    s.Step();
  });
}

void EventLogStore::SetChannelEnabled(const std::string& name, bool enabled) {
  impl_->InTransaction([&] {
    const ChannelRow row = impl_->Channel(name);
    Stmt(impl_->db.handle(), "UPDATE channels SET enabled = ?1 WHERE id = ?2")
        .Bind(1, int64_t(enabled ? 1 : 0))
        .Bind(2, row.id)
        .Step();
  });
  impl_->Touch();
}

// Record numbering goes on after a clear because last_record_id is not changed: if 1..50 were
// removed, the next record gets 51. The generation counter goes up in the same transaction as the
// deletes.
void EventLogStore::ClearChannel(const std::string& name) {
  impl_->InTransaction([&] {
    const ChannelRow row = impl_->Channel(name);
    Stmt(impl_->db.handle(), "DELETE FROM events WHERE channel_id = ?1").Bind(1, row.id).Step();
    Stmt(impl_->db.handle(), "DELETE FROM event_items WHERE channel_id = ?1").Bind(1, row.id).Step();
    Stmt(impl_->db.handle(), "UPDATE channels SET generation = generation + 1 WHERE id = ?1").Bind(1, row.id).Step();
  });
  impl_->Touch();
}

std::vector<EventLogChannelInfo> EventLogStore::Channels() {
  std::vector<EventLogChannelInfo> out;
  for (auto& row : AllChannels(impl_->db)) out.push_back(std::move(row.info));
  return out;
}

// Registering a name again replaces the whole publisher: names missing from the new lists are gone
// afterwards. As it all happens in one transaction, readers never see the publisher half replaced.
void EventLogStore::AddPublisher(const EventLogPublisher& p) {
  if (p.name.empty()) throw EventLogError(kEvtErrorInvalidParameter, "empty publisher name");
  // A keyword entry holds a bit number of the 64-bit keyword mask, not the mask value.
  for (const auto& k : p.keywords)
    if (k.first > 63) throw EventLogError(kEvtErrorInvalidParameter, "keyword bit must be 0..63");
  impl_->InTransaction([&] {
    sqlite3* h = impl_->db.handle();
    Stmt find(h, "SELECT id FROM publishers WHERE name = ?1");
    find.Bind(1, p.name);
    if (find.Step()) {
      const int64_t old = find.Int(0);
      Stmt(h, "DELETE FROM publisher_names WHERE publisher_id = ?1").Bind(1, old).Step();
      Stmt(h, "DELETE FROM publishers WHERE id = ?1").Bind(1, old).Step();
    }
    Stmt add(h, "INSERT INTO publishers(name, guid) VALUES(?1, ?2)");
    add.Bind(1, p.name);
    if (p.guid) add.Bind(2, FormatGuid(*p.guid));
    add.Step();
    Stmt id(h, "SELECT id FROM publishers WHERE name = ?1");
    id.Bind(1, p.name).Step();
    const int64_t pid = id.Int(0);
    Stmt name(h, "INSERT OR REPLACE INTO publisher_names(publisher_id, kind, value, name) VALUES(?1, ?2, ?3, ?4)");
    // The position in this array is stored as the kind, 0 for messages up to 4 for keywords, so
    // reordering it would change the meaning of rows already stored.
    const std::vector<std::pair<uint32_t, std::string>>* lists[] = {&p.messages, &p.levels, &p.tasks, &p.opcodes,
                                                                    &p.keywords};
    for (int kind = 0; kind < 5; ++kind) {
      for (const auto& entry : *lists[kind]) {
        name.Bind(1, pid).Bind(2, int64_t(kind)).Bind(3, int64_t(entry.first)).Bind(4, entry.second).Step();
        name.Reset();
      }
    }
  });
}

// Writes repeat copies of one record with consecutive ids and returns the last id, or 0 at once
// when repeat is 0. The copies share one time and one computer name. An exception during the
// transaction leaves no copies behind.
uint64_t EventLogStore::Write(const EventLogRecord& r, uint32_t repeat, const std::function<void(uint64_t)>& onId) {
  if (repeat == 0) return 0;
  for (const auto& item : r.items)
    if (item.type < kEvtVarTypeString || item.type > kEvtVarTypeHexInt64)
      throw EventLogError(kEvtErrorInvalidParameter, "bad item type " + std::to_string(item.type));
  if (r.provider.empty()) throw EventLogError(kEvtErrorInvalidParameter, "empty provider name");
  Impl& impl = *impl_;
  sqlite3* h = impl.db.handle();
  uint64_t first = 0, last = 0;
  std::string computer = r.computer;
  if (computer.empty()) {
    char host[256] = {};
    // The buffer starts as zeros and its last byte is never offered, so the name is terminated
    // even when it is cut short.
    gethostname(host, sizeof host - 1);
    computer = host;
  }
  const uint64_t time = r.timeCreated ? r.timeCreated : FileTimeNow();
  auto optGuid = [](Stmt& s, int i, const std::optional<EvtGuid>& g) {
    if (g)
      s.Bind(i, FormatGuid(*g));
    else
      s.BindNull(i);
  };
  std::optional<EvtGuid> providerGuid = r.providerGuid;
  impl.InTransaction([&] {
    const ChannelRow channel = impl.Channel(r.channel);
    if (!providerGuid) {
      // Records of a registered publisher carry its GUID.
      PublisherMeta meta;
      if (LoadPublisher(impl.db, r.provider, &meta)) providerGuid = meta.guid;
    }
    // Checked under the write lock, so a channel cannot be disabled between this test and the
    // inserts.
    if (!channel.info.enabled) throw EventLogError(kEvtErrorAccessDenied, "channel is disabled: " + channel.info.name);
    if (!impl.insertEvent.Prepared()) {  // once per store object, reused for every record
      impl.insertEvent = Stmt(h,
                              "INSERT INTO events(channel_id, record_id, provider, provider_guid, event_source, "
                              "event_id, qualifiers, version, level, task, opcode, keywords, time_created, "
                              "activity_id, related_activity_id, process_id, thread_id, computer, user_sid) "
                              "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19)");
      impl.insertItem = Stmt(h,
                             "INSERT INTO event_items(channel_id, record_id, seq, user_data, name, type, value) "
                             "VALUES(?1,?2,?3,?4,?5,?6,?7)");
    }
    Stmt& ev = impl.insertEvent;
    Stmt& it = impl.insertItem;
    // Ids continue from the channel's counter: with 10 stored and repeat 3, the new ids are 11..13
    // and the counter becomes 13 below.
    first = channel.info.lastRecordId + 1;
    last = channel.info.lastRecordId + repeat;
    for (uint64_t id = first; id <= last; ++id) {
      // Resetting before binding also clears the state left by an earlier call that threw halfway.
      ev.Reset();
      ev.Bind(1, channel.id).Bind(2, static_cast<int64_t>(id)).Bind(3, r.provider);
      optGuid(ev, 4, providerGuid);
      if (r.eventSource.empty())
        ev.BindNull(5);
      else
        ev.Bind(5, r.eventSource);
      ev.Bind(6, int64_t(r.eventId));
      if (r.qualifiers) ev.Bind(7, int64_t(*r.qualifiers));
      ev.Bind(8, int64_t(r.version)).Bind(9, int64_t(r.level)).Bind(10, int64_t(r.task)).Bind(11, int64_t(r.opcode));
      // SQLite integers are signed, so 64-bit values are stored by bit pattern: keywords with the
      // top bit set become negative, and a cast back restores them.
      ev.Bind(12, static_cast<int64_t>(r.keywords)).Bind(13, static_cast<int64_t>(time));
      optGuid(ev, 14, r.activityId);
      optGuid(ev, 15, r.relatedActivityId);
      ev.Bind(16, int64_t(r.processId)).Bind(17, int64_t(r.threadId)).Bind(18, computer);
      if (r.userSid.empty())
        ev.BindNull(19);
      else
        ev.Bind(19, r.userSid);
      ev.Step();
      int64_t seq = 0;
      for (const auto& item : r.items) {
        it.Reset();
        it.Bind(1, channel.id).Bind(2, static_cast<int64_t>(id)).Bind(3, seq++).Bind(4, int64_t(item.userData ? 1 : 0));
        it.Bind(5, item.name).Bind(6, int64_t(item.type));
        // The column used for the value follows the type: text, floating point, blob, or for the
        // rest the 64-bit pattern. It must match the field that ParseEventLogItem fills for that
        // type.
        switch (item.type) {
          case kEvtVarTypeString:
          case kEvtVarTypeAnsiString:
          case kEvtVarTypeGuid:
          case kEvtVarTypeSid:
            it.Bind(7, item.text);
            break;
          case kEvtVarTypeSingle:
          case kEvtVarTypeDouble:
            it.Bind(7, item.real);
            break;
          case kEvtVarTypeBinary:
            it.BindBlob(7, item.bytes);
            break;
          default:
            it.Bind(7, static_cast<int64_t>(item.bits));
        }
        it.Step();
      }
    }
    ev.Reset();
    it.Reset();
    Stmt(h, "UPDATE channels SET last_record_id = ?1 WHERE id = ?2")
        .Bind(1, static_cast<int64_t>(last))
        .Bind(2, channel.id)
        .Step();
    // The limit works on ids and not on a row count: with last 13 and a limit of 10, ids up to 3
    // go and 4..13 stay. Items have their own delete, with the same bound.
    if (channel.info.maxRecords && last > *channel.info.maxRecords) {
      // The oldest records make room, as an event log that overwrites as needed does.
      const int64_t keepAfter = static_cast<int64_t>(last - *channel.info.maxRecords);
      Stmt(h, "DELETE FROM events WHERE channel_id = ?1 AND record_id <= ?2")
          .Bind(1, channel.id)
          .Bind(2, keepAfter)
          .Step();
      Stmt(h, "DELETE FROM event_items WHERE channel_id = ?1 AND record_id <= ?2")
          .Bind(1, channel.id)
          .Bind(2, keepAfter)
          .Step();
    }
  });
  impl.Touch();
  // The callbacks run after the commit, so they never report an id that is rolled back later, and
  // one that throws does not undo the write.
  if (onId)
    for (uint64_t id = first; id <= last; ++id) onId(id);
  return last;
}

// Goes channel by channel, not in time order across channels, and applies afterId to each one
// separately. An empty name means all channels that exist at the start; an unknown name throws.
void EventLogStore::ForEach(const std::string& channel, uint64_t afterId,
                            const std::function<void(const EventLogRecord&)>& visit) {
  std::vector<ChannelRow> channels;
  if (channel.empty())
    channels = AllChannels(impl_->db);
  else
    channels.push_back(impl_->Channel(channel));
  RecordLoader loader(impl_->db);
  std::vector<EventLogRecord> batch;
  for (const auto& row : channels) {
    uint64_t after = afterId;
    while (true) {
      batch.clear();
      if (!loader.Load(row, after, 1000, batch)) break;
      // The reference is valid only during the call, because the batch is cleared for the next
      // load; a visitor must copy what it wants to keep.
      for (const auto& r : batch) visit(r);
      // The next load starts after the last id seen, so gaps in the ids and old records trimmed
      // meanwhile do not make it skip any. This relies on a true result from Load meaning a batch
      // that is not empty.
      after = batch.back().recordId;
    }
  }
}

}  // namespace tqagent
