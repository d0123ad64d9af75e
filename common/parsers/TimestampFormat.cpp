/*
 * Matches timestamps at the front of a text against a format of '%' specifiers and turns the parts
 * into UTC time. Normalize rewrites a format into plain specifiers, Match walks it and the input
 * side by side, and Parse adds a missing year, checks the required parts and calls ComposeUtcTime.
 * The local zone offset and the reference date used to choose a year come from two process-wide
 * caches, renewed through the installed clock. Input that does not fit is reported by the return
 * value and an error text, a bad format by a ConfigError.
 */
#include "common/parsers/TimestampFormat.h"

#include <atomic>
#include <bitset>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <chrono>
#include <climits>
#include <stdexcept>

#include "common/parsers/BaseParser.h"
#include "common/utils/Logger.h"
#include "common/utils/Mutex.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// The letters that Normalize accepts after '%'. A letter added here also needs a case in Match or
// an entry in Expansion; otherwise the format is accepted and then fails in Match's default
// branch.
const char kSpecifiers[] = "aAbBCdDeFfgGhHIjmMnpRsStTuUVwWyYz";

const char* const kWeekdays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
// ReadName derives the month number from the position, so the order matters. The names must be in
// lower case, because only the input is lowered for the comparison, and their first three letters
// serve as the short form.
const char* const kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                               "july",    "august",   "september", "october", "november", "december"};

// Match puts this text at the very end of its timezone errors, and TimestampErrorForLog recognises
// it there by comparing the tail. Nothing may be appended after it.
const char kZoneForms[] =
    "\n\t\n\tTimezone value in one of the following formats is expected:"
    "\n\t\xC2\xB1hh:mm\n\t\xC2\xB1hhmm\n\t\xC2\xB1hh\n\tUTC\n\tZ";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// What a composite specifier stands for; null for a plain one.
const char* Expansion(char c) {
  // The results hold only plain specifiers and literals. Normalize appends them without scanning
  // them again, so an entry that named another composite would reach Match unexpanded.
  switch (c) {
    case 'D':
      return "%m/%d/%y";
    case 'F':
      return "%Y-%m-%d";
    case 'R':
      return "%H:%M";
    case 'T':
      return "%H:%M:%S";
    case 'h':
      return "%b";
    case 'n':
      return "\n";
    case 't':
      return "\t";
    default:
      return nullptr;
  }
}

// The bytes of the character that starts `text` (a UTF-8 sequence, or one byte).
std::string_view FirstChar(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  // Values below 0xC0 are ASCII or a stray continuation byte and are taken alone; higher lead
  // bytes announce two, three or four bytes. A sequence cut off by the end of the text comes back
  // shorter. The text must not be empty.
  size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return text.substr(0, n);
}

// Reads up to `width` digits; answers how many it read.
int ReadNumber(std::string_view& in, int width, int64_t& value) {
  // Finding fewer digits is not a failure here: callers that need a fixed width compare the count
  // with it, and 0 means no digit at all. With width 2, "1234" gives 12 and leaves "34". The
  // widest request is ten digits, well within int64_t.
  value = 0;
  int n = 0;
  while (n < width && n < static_cast<int>(in.size()) && IsDigit(in[n])) {
    value = value * 10 + (in[n] - '0');
    ++n;
  }
  in.remove_prefix(static_cast<size_t>(n));
  return n;
}

// One or two digits after an optional blank, which takes the place of the first digit.
int ReadPadded(std::string_view& in, int64_t& value) {
  // For "Jan  5" and the format "%b %d", the first blank matches the literal one and the second is
  // taken here, which leaves one digit to read. "15" has no blank and is read with both digits.
  int width = 2;
  if (!in.empty() && in.front() == ' ') {
    in.remove_prefix(1);
    width = 1;
  }
  return ReadNumber(in, width, value);
}

// `lowerWord` must already be in lower case. Only ASCII letters of the input are folded, so the
// result does not depend on the locale.
bool StartsWithNoCase(std::string_view in, std::string_view lowerWord) {
  if (in.size() < lowerWord.size()) return false;
  for (size_t i = 0; i < lowerWord.size(); ++i) {
    if (LowerAscii(in[i]) != lowerWord[i]) return false;
  }
  return true;
}

// The 1-based index of the name that starts the input, whole or by its first three letters.
template <size_t N>
int ReadName(std::string_view& in, const char* const (&names)[N], bool abbreviated) {
  // The short form takes exactly three letters: "March" read with %b gives 3 and leaves "ch" for
  // the rest of the format, while "Mar" read with %B gives 0. On a miss the input stays where it
  // was.
  for (size_t i = 0; i < N; ++i) {
    const std::string_view word = abbreviated ? std::string_view(names[i], 3) : std::string_view(names[i]);
    if (StartsWithNoCase(in, word)) {
      in.remove_prefix(word.size());
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

// Gregorian date of a day count from 1970-01-01.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  // The shift counts days from 0000-03-01, so that a leap day comes last in its counted year. An
  // era is 400 years or 146097 days; doe, yoe and doy are the day of the era, the year of the era
  // and the day of the year that begins in March. For z = 1 the sum 719469 gives era 4, doe
  // 135081, yoe 369, doy 307 and mp 10: 2 January, in the year 369 + 1600 + 1 = 1970.
  z += 719468;
  // Subtracting 146096 first makes the division round down for negative counts instead of towards
  // zero.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March as 0, so 10 and 11 are January and February. These belong to the
  // next calendar year, hence the 1 added below.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// A zone: "Z", or an optional blank and then "UTC" or a signed offset.
bool ReadZone(std::string_view& in, int& offset, std::string* reason) {
  if (!in.empty() && in.front() == 'Z') {
    in.remove_prefix(1);
    offset = 0;
    return true;
  }
  // The blank is consumed before a zone is known to follow, so a failed call may leave the input
  // moved.
  if (!in.empty() && in.front() == ' ') in.remove_prefix(1);
  if (in.size() >= 3 && in.compare(0, 3, "UTC") == 0) {
    in.remove_prefix(3);
    offset = 0;
    return true;
  }
  if (in.empty() || (in.front() != '+' && in.front() != '-')) {
    if (reason) *reason = "Neither positive, nor negative sign exists to represent timezone value.";
    return false;
  }
  const int sign = in.front() == '-' ? -1 : 1;
  in.remove_prefix(1);
  int64_t number = 0;
  // Up to four digits are taken at once. "0530" arrives whole as 530 and is split below into 530 /
  // 100 = 5 hours and 530 % 100 = 30 minutes; in "05:30" the colon stops the read after two digits
  // and the minutes are read separately.
  const int n = ReadNumber(in, 4, number);
  int64_t hours = 0;
  int64_t minutes = 0;
  if (n == 1) {
    if (reason) *reason = "Invalid timezone which consists of one character is detected.";
    return false;
  }
  if (n == 2) {
    hours = number;
    if (!in.empty() && in.front() == ':') {
      in.remove_prefix(1);
      if (ReadNumber(in, 2, minutes) != 2) {
        if (reason) *reason = "Failed to extract minutes after ':' character for the timezone.";
        return false;
      }
    }
  } else {
    hours = number / 100;
    minutes = number % 100;
  }
  const int64_t signedHours = sign * hours;
  if (signedHours < -12 || signedHours > 14) {
    if (reason) *reason = "Invalid timezone '" + std::to_string(signedHours) + "' detected in the timestamp.";
    return false;
  }
  // Only offsets on a quarter of an hour are accepted.
  if (minutes != 0 && minutes != 15 && minutes != 30 && minutes != 45) {
    if (reason) *reason = "Invalid minute value '" + std::to_string(minutes) + "' extracted for the timezone.";
    return false;
  }
  // The sign is applied to the minutes on their own, since "-00:30" has zero hours that cannot
  // carry it. "-03:30" gives -30 - 180 = -210 minutes.
  offset = static_cast<int>(sign * minutes + signedHours * 60);
  return true;
}

BaseParser::ConfigError FormatError(std::string_view text, size_t bytePos, const std::wstring& hint) {
  // Counts characters, not bytes, by converting the part before the error: a two-byte character
  // ahead of it adds one to the position.
  const auto position = static_cast<int>(FromUtf8(text.substr(0, bytePos)).size());
  return BaseParser::ConfigError(L"Invalid timestamp format for ", L"format",
                                 "Cannot parse timestamps with such format:", FromUtf8(text), position, hint);
}

// ---------------------------------------------------------------------------------------------
// A value renewed at most once per period. Readers take no lock: the value and the steady time it
// was computed at are atomics, the value stored before its stamp, so a reader that sees a fresh
// stamp sees its value (or a newer one). The mutex only keeps two renewals from running at once.
class RenewedValue {
 public:
  explicit RenewedValue(int64_t periodNs) : periodNs_(periodNs) {}

  template <class Compute>
  int64_t Get(const TimestampClock& clock, Compute compute) {
    const int64_t now = clock.SteadyNs();
    // The acquire load pairs with the release store of the stamp below, which is why the value
    // itself can be read relaxed.
    if (IsFresh(stamp_.load(std::memory_order_acquire), now)) return value_.load(std::memory_order_relaxed);
    MutexLock lock(&renewal_);
    // Checked again because another thread may have finished a renewal while this one waited for
    // the lock.
    if (IsFresh(stamp_.load(std::memory_order_acquire), now)) return value_.load(std::memory_order_relaxed);
    // If `compute` throws, neither atomic has changed, so a later call simply tries again.
    const int64_t value = compute(clock);
    value_.store(value, std::memory_order_relaxed);
    stamp_.store(now, std::memory_order_release);
    return value;
  }

  // Makes the next Get compute afresh. The lock lets a running renewal finish first; without it,
  // that renewal could store its stamp over kNever and bring the old value back.
  void Forget() {
    MutexLock lock(&renewal_);
    stamp_.store(kNever, std::memory_order_release);
  }

 private:
  static constexpr int64_t kNever = INT64_MIN;

  // kNever is tested by itself, and first, because subtracting INT64_MIN from the present time
  // would overflow. A stamp later than `now` counts as stale.
  bool IsFresh(int64_t stamp, int64_t now) const { return stamp != kNever && now >= stamp && now - stamp < periodNs_; }

  const int64_t periodNs_;
  Mutex renewal_;
  std::atomic<int64_t> value_{0};
  std::atomic<int64_t> stamp_{kNever};
};

// How long a zone offset is reused: one second. A changed TZ or a daylight saving switch is
// therefore picked up after about that time.
constexpr int64_t kZoneOffsetPeriodNs = 1000000000LL;
constexpr int64_t kReferenceDatePeriodNs = 60 * kZoneOffsetPeriodNs;
constexpr time_t kOneDaySeconds = 86400;

// Null selects the system clock. The pointer is not owned, so an installed clock must stay alive
// for as long as a thread may use it.
std::atomic<const TimestampClock*> g_installedClock{nullptr};

const TimestampClock& CurrentClock() {
  if (const TimestampClock* clock = g_installedClock.load(std::memory_order_acquire)) return *clock;
  static const TimestampClock system;
  return system;
}

RenewedValue& ZoneOffsetCache() {
  static RenewedValue cache(kZoneOffsetPeriodNs);
  return cache;
}

RenewedValue& ReferenceDateCache() {
  static RenewedValue cache(kReferenceDatePeriodNs);
  return cache;
}

struct tm LocalTime(time_t when) {
  // Reads TZ again when it changed, so that the caches follow it.
  tzset();
  struct tm local {};
  if (localtime_r(&when, &local) == nullptr) throw std::runtime_error("could not convert calendar time to local time");
  return local;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
TimestampFormat TimestampFormat::Normalize(std::string_view text) {
  // One pass turns "%D %T" into "%m/%d/%y %H:%M:%S". Validate and Match rely on this form and know
  // no composite specifiers.
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 1 == text.size()) {
      throw FormatError(text, text.size(), L"Timestamp format specifier was expected after '%' character.");
    }
    const char c = text[++i];
    if (c == '%') {
      // Kept as one unit, so that "%%T" stays a percent sign and a T.
      out += "%%";
      continue;
    }
    if (c == '\0' || std::string_view(kSpecifiers).find(c) == std::string_view::npos) {
      throw FormatError(text, i, L"Format specifier '" + FromUtf8(FirstChar(text.substr(i))) + L"' is not supported.");
    }
    if (const char* expansion = Expansion(c)) {
      out += expansion;
    } else {
      out += '%';
      out += c;
    }
  }
  return TimestampFormat(std::move(out));
}

void TimestampFormat::Validate() const {
  // The specifiers the format uses; "%%" is a literal and names none.
  std::bitset<256> used;
  for (size_t i = 0; i + 1 < text_.size(); ++i) {
    if (text_[i] == '%') used.set(static_cast<unsigned char>(text_[++i]));
  }
  auto uses = [&used](char c) { return c != '%' && used[static_cast<unsigned char>(c)]; };
  auto fail = [](const wchar_t* lead) {
    return BaseParser::ConfigError(lead, L"format", "Cannot parse timestamps with such format.");
  };
  // Seconds since the epoch carry both date and time, so %s needs no other specifier. In other
  // formats the year and the seconds may be absent: Parse chooses a year itself and makes no check
  // for seconds.
  if (uses('s')) return;
  if (!uses('b') && !uses('B') && !uses('m')) throw fail(L"Cannot find month specifier for ");
  if (!uses('d') && !uses('e')) throw fail(L"Cannot find day number specifier for ");
  if ((uses('H') || uses('I')) && !uses('M')) throw fail(L"Cannot find minute specifier for ");
  if (!uses('H') && !uses('I')) throw fail(L"Cannot find hour specifier for ");
}

bool TimestampFormat::Match(std::string_view& in, DateParts& date, TimeParts& time, std::string* error,
                            size_t* position) const {
  // The input advances and the parts are filled while matching, even if a later specifier fails. A
  // caller that tries several formats must give each one a copy of the text and fresh parts, as
  // Detect does. Input left over after the format is not an error; input that ends before the
  // format is.
  const std::string& f = text_;
  // Texts are built only for callers that asked for them: detection tries many formats per line.
  auto fail = [&](size_t at, auto&& text) {
    if (error) *error = text();
    if (position) *position = at;
    return false;
  };
  size_t i = 0;
  while (i < f.size()) {
    if (in.empty()) {
      return fail(i, [] {
        return std::string(
            "Received timestamp and the format are inconsistent. Cannot evaluate all specifiers mentioned in the "
            "format.");
      });
    }
    if (f[i] != '%' || i + 1 == f.size()) {
      const char expected = f[i++];
      if (in.front() != expected) {
        return fail(i, [&] {
          return "'" + std::string(1, expected) + "' was expected but '" + std::string(FirstChar(in)) +
                 "' encountered instead.";
        });
      }
      in.remove_prefix(1);
      continue;
    }
    // An index into the normalized text, which differs from the configured one once a composite
    // has been expanded.
    const size_t at = i + 1;
    const char c = f[at];
    i += 2;
    int64_t v = 0;
    switch (c) {
      case '%':
        if (in.front() != '%') {
          return fail(at, [] { return std::string("Timestamp is not consistent with format: '%' is expected."); });
        }
        in.remove_prefix(1);
        break;
      case 'a':
      case 'A':
        // The name must be a weekday but is not compared with the date.
        if (ReadName(in, kWeekdays, c == 'a') == 0) {
          return fail(at, [] { return std::string("Unknown weekday name detected in the timestamp."); });
        }
        break;
      case 'b':
      case 'B': {
        const int month = ReadName(in, kMonths, c == 'b');
        if (month == 0) return fail(at, [] { return std::string("Unexpected month name detected in the timestamp."); });
        date.month = month;
        break;
      }
      case 'C':
      case 'g':
      case 'G':
      case 'j':
      case 'u':
      case 'U':
      case 'V':
      case 'w':
      case 'W': {
        // These numbers must have exactly this many digits and are then dropped; they influence
        // neither the date nor the time.
        const int width = c == 'G' ? 4 : c == 'j' ? 3 : (c == 'u' || c == 'w') ? 1 : 2;
        if (ReadNumber(in, width, v) != width) {
          return fail(at, [c] {
            return "Non digital value detected in the timestamp for the specifier '" + std::string(1, c) + "'.";
          });
        }
        break;
      }
      case 'd':
      case 'e':
        if (ReadPadded(in, v) == 0)
          return fail(at, [] { return std::string("Unable to find day number in the timestamp."); });
        // Only the general range is checked here, because the month may not be known yet. 30
        // February passes and is refused later by ComposeUtcTime.
        if (v < 1 || v > 31) {
          return fail(at, [v] { return "Invalid day number '" + std::to_string(v) + "' detected in the timestamp."; });
        }
        date.day = static_cast<int>(v);
        break;
      case 'H':
      case 'I':
        if (ReadPadded(in, v) == 0)
          return fail(at, [] { return std::string("Unable to find hour in the timestamp."); });
        if (v > 23) {
          return fail(at,
                      [v] { return "Invalid value for hour '" + std::to_string(v) + "' detected in the timestamp."; });
        }
        time.hour = static_cast<int>(v);
        break;
      case 'm':
        if (ReadNumber(in, 2, v) != 2) {
          return fail(at, [] { return std::string("Unable to find month number in the timestamp."); });
        }
        if (v < 1 || v > 12) {
          return fail(at,
                      [v] { return "Invalid month number '" + std::to_string(v) + "' detected in the timestamp."; });
        }
        date.month = static_cast<int>(v);
        break;
      case 'M':
        if (ReadNumber(in, 2, v) != 2)
          return fail(at, [] { return std::string("Unable to find minutes in the timestamp."); });
        if (v > 59) {
          return fail(
              at, [v] { return "Invalid value for minutes '" + std::to_string(v) + "' detected in the timestamp."; });
        }
        time.minute = static_cast<int>(v);
        break;
      case 'S':
        if (ReadNumber(in, 2, v) != 2)
          return fail(at, [] { return std::string("Unable to find seconds in the timestamp"); });
        if (v > 59) {
          return fail(at, [v] { return "Invalid value for seconds '" + std::to_string(v) + "' detected in the log."; });
        }
        time.second = static_cast<int>(v);
        break;
      case 'y': {
        if (ReadNumber(in, 2, v) != 2) {
          return fail(at, [] { return std::string("Non digital value detected in the timestamp for the year."); });
        }
        // 1970 to 2069: every two-digit year lies within the years a text may name.
        date.year = static_cast<int>(v < 70 ? 2000 + v : 1900 + v);
        break;
      }
      case 'Y':
        if (ReadNumber(in, 4, v) != 4)
          return fail(at, [] { return std::string("Unable to find year in the timestamp."); });
        if (v < kFirstTextYear || v > kLastTextYear) {
          return fail(at, [v] { return "Invalid year '" + std::to_string(v) + "' is detected in the timestamp."; });
        }
        date.year = static_cast<int>(v);
        break;
      case 'p':
        if (in.size() >= 2 && (in.compare(0, 2, "AM") == 0 || in.compare(0, 2, "am") == 0)) {
          time.designator = 'A';
        } else if (in.size() >= 2 && (in.compare(0, 2, "PM") == 0 || in.compare(0, 2, "pm") == 0)) {
          time.designator = 'P';
        } else {
          return fail(at, [] { return std::string("Failed to retrieve time designation."); });
        }
        in.remove_prefix(2);
        break;
      case 'f': {
        if (in.front() != '.' && in.front() != ',') {
          return fail(
              at, [] { return std::string("Dot or comma character is expected before fraction in the timestamp."); });
        }
        in.remove_prefix(1);
        const int n = ReadNumber(in, 6, v);
        if (n == 0) return fail(at, [] { return std::string("Failed to retrieve fractional seconds."); });
        // Scales the digits to microseconds: ".5" becomes 500000. Digits after the sixth are
        // skipped below without rounding, so ".1234567" gives 123456.
        for (int k = n; k < 6; ++k) v *= 10;
        while (!in.empty() && IsDigit(in.front())) in.remove_prefix(1);
        time.microseconds = static_cast<int>(v);
        break;
      }
      case 's': {
        // Ten digits reach 2286: wider than 32 bits.
        if (ReadNumber(in, 10, v) != 10) {
          return fail(at, [] { return std::string("Failed to parse time represented in seconds."); });
        }
        // 1700000000 is day 19675 with 80000 seconds left, which is 2023-11-14 22:13:20. The value
        // is already UTC, so the zone is fixed at zero to keep ComposeUtcTime from subtracting the
        // local offset, and a designator read earlier is cleared.
        CivilFromDays(v / 86400, date.year, date.month, date.day);
        const int64_t secondOfDay = v % 86400;
        time.hour = static_cast<int>(secondOfDay / 3600);
        time.minute = static_cast<int>(secondOfDay / 60 % 60);
        time.second = static_cast<int>(secondOfDay % 60);
        time.zoneOffset = 0;
        time.zoneIsLocal = false;
        time.designator = 0;
        break;
      }
      case 'z': {
        std::string reason;
        int offset = 0;
        // The reason is collected only if the caller wants an error text. The list of forms has to
        // stay last in the message for TimestampErrorForLog.
        if (!ReadZone(in, offset, error ? &reason : nullptr)) {
          return fail(at, [&] { return "Unable to find timezone value in the input. " + reason + kZoneForms; });
        }
        time.zoneOffset = offset;
        time.zoneIsLocal = false;
        break;
      }
      default:
        // Normalize lets no other specifier through.
        return fail(at, [c] { return "Format specifier '" + std::string(1, c) + "' is not supported."; });
    }
  }
  // Done after the loop so that %p may stand before or after the hour. 12 AM becomes 0, 12 PM
  // stays 12 and 2 PM becomes 14.
  if (time.designator == 'A' && time.hour == 12) {
    time.hour = 0;
  } else if (time.designator == 'P' && time.hour >= 0 && time.hour != 12) {
    time.hour += 12;
  }
  return true;
}

Time TimestampFormat::Parse(std::string_view& input, std::string* error, size_t* position) const {
  DateParts date;
  TimeParts time;
  if (!Match(input, date, time, error, position)) return Time(boost::posix_time::not_a_date_time);
  auto missing = [&](const char* text) {
    if (error) *error = text;
    if (position) *position = text_.size();
    return Time(boost::posix_time::not_a_date_time);
  };
  // Comes before the month check, which is harmless: a month of 0 merely yields the reference year
  // and is then reported as missing.
  if (date.year < 0) date.year = YearFromReference(date.month, date.day);
  if (date.month == 0) return missing("Neither month name nor month number exists in the timestamp.");
  if (date.day == 0) return missing("Day number is missing from the timestamp.");
  if (time.hour < 0) return missing("Hour is missing from the timestamp.");
  if (time.minute < 0) return missing("Minutes are missing from the timestamp.");
  const Time result = ComposeUtcTime(date, time, error);
  // A date that does not exist belongs to no single specifier, so the position is the end of the
  // format.
  if (result.is_not_a_date_time() && position) *position = text_.size();
  return result;
}

// ---------------------------------------------------------------------------------------------
int YearFromReference(int month, int day) {
  // The reference is tomorrow's local date, so a timestamp one day ahead still gets the current
  // year. If today is 10 March 2024, "Mar 11" is placed in 2024 and "Mar 12" in 2023. On 31
  // December 2024 the reference is 1 January 2025: "Jan 1" then means 2025 and "Dec 31" 2024.
  const CalendarDate reference = ReferenceDate();
  const bool later = month > reference.month || (month == reference.month && day > reference.day);
  return later ? reference.year - 1 : reference.year;
}

Time ComposeUtcTime(const DateParts& date, const TimeParts& time, std::string* error) {
  try {
    // Boost raises its errors for a bad year, month or day as kinds of std::out_of_range, which
    // the handler below turns into not-a-date-time.
    const boost::gregorian::date day(static_cast<unsigned short>(date.year), static_cast<unsigned short>(date.month),
                                     static_cast<unsigned short>(date.day));
    const int offset = time.zoneIsLocal ? LocalZoneOffset() : time.zoneOffset;
    // Offsets count minutes east of UTC and are therefore subtracted. For 00:30 at +02:00 the
    // minutes are 30 - 120 = -90, and adding the negative duration moves the result to 22:30 on
    // the day before.
    return Time(day, boost::posix_time::hours(time.hour) + boost::posix_time::minutes(time.minute - offset) +
                         boost::posix_time::seconds(time.second) + boost::posix_time::microseconds(time.microseconds));
  } catch (const std::out_of_range& e) {
    if (error) *error = e.what();
    return Time(boost::posix_time::not_a_date_time);
  }
}

std::wstring TimestampErrorForLog(const std::string& error) {
  const std::string_view forms(kZoneForms);
  // The size is compared first, since the unsigned subtraction would wrap for an error shorter
  // than the list.
  const bool listed =
      error.size() >= forms.size() && error.compare(error.size() - forms.size(), forms.size(), forms) == 0;
  if (!listed) return FromUtf8(error);
  std::wstring text = FromUtf8(std::string_view(error).substr(0, error.size() - forms.size()));
  // Only the newlines of the known list are replaced; the text before it, which may quote the
  // input, keeps its own characters.
  for (wchar_t c : FromUtf8(forms)) text += c == L'\n' ? Logger::kLineBreak : c;
  return text;
}

int LocalZoneOffset() {
  const auto minutes = ZoneOffsetCache().Get(CurrentClock(), [](const TimestampClock& clock) {
    // tm_gmtoff is in seconds east of UTC: 19800 becomes 330 minutes.
    return static_cast<int64_t>(LocalTime(clock.WallSeconds()).tm_gmtoff / 60);
  });
  return static_cast<int>(minutes);
}

CalendarDate ReferenceDate() {
  const int64_t packed = ReferenceDateCache().Get(CurrentClock(), [](const TimestampClock& clock) {
    const struct tm local = LocalTime(clock.WallSeconds() + kOneDaySeconds);
    // The whole date is packed into one number because the cache holds a single atomic value, so a
    // reader cannot mix the parts of two dates. 1 January 2025 becomes 20250101 and is taken apart
    // again below.
    return static_cast<int64_t>(local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
  });
  CalendarDate date;
  date.year = static_cast<int>(packed / 10000);
  date.month = static_cast<int>(packed / 100 % 100);
  date.day = static_cast<int>(packed % 100);
  return date;
}

TimestampClock::~TimestampClock() = default;

int64_t TimestampClock::SteadyNs() const {
  // A monotonic clock, so setting the system time neither ages nor revives the cached values.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

time_t TimestampClock::WallSeconds() const { return ::time(nullptr); }

void SetTimestampClock(const TimestampClock* clock) {
  // The clock is stored before the caches are emptied. In the reverse order, a call between the
  // steps could fill them again from the previous clock.
  g_installedClock.store(clock, std::memory_order_release);
  ZoneOffsetCache().Forget();
  ReferenceDateCache().Forget();
}

}  // namespace tqagent
