// Reads date-and-time texts by strftime-like formats ("%Y-%m-%d %H:%M:%S") and turns them into UTC,
// with the two process-wide caches that conversion needs: the machine's zone offset and the
// reference date that supplies a missing year.
// Threads: a format is an immutable value; Match and Parse keep their state in the caller's parts,
// so any number of threads may share one. The caches are read without a lock and locked only to
// renew them (at most once a second and once a minute).
// Never: raises for bad input text (only Normalize and Validate raise, for bad formats).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "common/core/Value.h"

namespace tqagent {

// The years a four-digit year in a text may name, whatever reads it.
constexpr int kFirstTextYear = 1970;
constexpr int kLastTextYear = 2099;

struct DateParts {
  int year = -1;  // -1: unknown
  int month = 0;  // 1..12, 0: unknown
  int day = 0;    // 1..31, 0: unknown
};

struct TimeParts {
  int hour = -1;  // -1: unknown
  int minute = -1;
  int second = 0;
  int microseconds = 0;
  int zoneOffset = 0;  // minutes east of UTC, when the zone is not local
  bool zoneIsLocal = true;
  char designator = 0;  // 'A', 'P' or none
};

class TimestampFormat {
 public:
  // The empty format: to its owners, "no format given".
  TimestampFormat() = default;

  // Checks the specifiers and expands the composite ones (%D %F %R %T %h %n %t); "%%" is a literal
  // percent sign and never part of a composite. Raises BaseParser::ConfigError for option `format`.
  static TimestampFormat Normalize(std::string_view text);

  // For user formats: raises BaseParser::ConfigError when the format cannot give a complete time.
  void Validate() const;

  // Walks format and input together, advancing the input past what was read (also on failure).
  // `error` and `position` (an index in the format) are set on failure when given; detection
  // passes neither and gets no texts built.
  bool Match(std::string_view& input, DateParts& date, TimeParts& time, std::string* error = nullptr,
             size_t* position = nullptr) const;

  // The UTC time of the text, or not-a-date-time with `error` set. Input left after the format is
  // not examined. Raises only when the local time cannot be read.
  Time Parse(std::string_view& input, std::string* error = nullptr, size_t* position = nullptr) const;

  const std::string& Text() const { return text_; }
  bool IsEmpty() const { return text_.empty(); }

 private:
  explicit TimestampFormat(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// An error text of Match or Parse as a record shows it: the list of zone forms that follows the missing
// zone's text keeps its lines; every other line end is the input's.
std::wstring TimestampErrorForLog(const std::string& error);

// Local time minus UTC, in minutes, as of at most a second ago.
int LocalZoneOffset();

struct CalendarDate {
  int year = 0;
  int month = 0;
  int day = 0;
};

// The local date one day ahead of now, as of at most a minute ago: a text without a year whose
// month and day lie after it belongs to the previous year.
CalendarDate ReferenceDate();

// The year of a date read without one, by the reference date.
int YearFromReference(int month, int day);

// The UTC time of complete parts: the local offset applies when the zone is local. An impossible
// date gives not-a-date-time with the date library's text in `error`.
Time ComposeUtcTime(const DateParts& date, const TimeParts& time, std::string* error);

// The time sources of the two caches. The defaults read the system; tests substitute their own so
// that no test waits for a cache to age.
class TimestampClock {
 public:
  virtual ~TimestampClock();
  // Monotonic nanoseconds: how old a cached value is.
  virtual int64_t SteadyNs() const;
  // Seconds since the epoch: the moment whose local time the caches read.
  virtual time_t WallSeconds() const;
};

// Installs a clock (null: the system's) and forgets both cached values. The clock must outlive its
// installation; meant for tests, while no parsing runs.
void SetTimestampClock(const TimestampClock* clock);

}  // namespace tqagent
