// Recognises a timestamp of a common shape at the start of a text without being told its format:
// a date by the built-in date tables, one allowed separator, a time of day by the built-in time
// table, optionally a trailing year, then the end of the text or a delimiter.
// Threads: the tables are built once, on first use, and only read afterwards; Detect keeps its
// state on the stack, so any number of threads may detect at once.
// Never: raises for bad input; never looks before the start of the text it is given.
#pragma once

#include <bitset>
#include <string>
#include <string_view>
#include <vector>

#include "common/parsers/BaseParser.h"
#include "common/parsers/TimestampFormat.h"

namespace tqagent {

// A date format and the characters allowed between such a date and the time.
struct DateFormatRow {
  TimestampFormat format;
  std::string separators;
};

// Tried in order when the text starts with a digit.
const std::vector<DateFormatRow>& DateFormats();
// Tried in order when it starts with anything else (month or weekday names).
const std::vector<DateFormatRow>& NamedDateFormats();
// Tried in order after the date; the longer forms come first.
const std::vector<TimestampFormat>& TimeFormats();
// The bytes after which a timestamp may end (and before which one may begin): controls from bell
// to carriage return, the blank and the ASCII punctuation.
const std::bitset<256>& TimestampDelimiters();

class TimestampDetector {
 public:
  // The UTC time of the timestamp that starts `text`, which then starts right after it; or
  // not-a-date-time with `error` set when given (the text may then have moved past a date).
  static Time Detect(std::string_view& text, std::string* error = nullptr);
};

// Appends the field "timestamp" holding the time, taken from no span.
void AppendTimestampField(FieldList& list, const Time& time);

}  // namespace tqagent
