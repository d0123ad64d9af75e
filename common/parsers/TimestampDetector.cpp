/*
 * Finds a timestamp at the front of a text by trying fixed tables of formats. Detect picks a date
 * table by the first character, takes the first row that matches, demands one of that row's
 * separators, then tries the time rows the same way. A date without a year gets one from the text
 * after the time or from the reference date, and ComposeUtcTime turns the parts into UTC.
 */
#include "common/parsers/TimestampDetector.h"

#include "common/core/FieldNames.h"
#include "common/utils/StringUtils.h"

namespace tqagent {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

DateFormatRow Row(const char* format, const char* separators) {
  return DateFormatRow{TimestampFormat::Normalize(format), separators};
}

}  // namespace

const std::vector<DateFormatRow>& DateFormats() {
  static const std::vector<DateFormatRow> rows = {
      Row("%Y-%m-%d", "T :"), Row("%d/%b/%Y", " :-"), Row("%d/%m/%Y", " :-"), Row("%Y/%m/%d", "T :-"),
      Row("%d-%b-%Y", " :"),  Row("%d-%m-%Y", " :"),  Row("%y-%m-%d", "T"),
  };
  return rows;
}

const std::vector<DateFormatRow>& NamedDateFormats() {
  // Rows with a year precede their shorter twins, which would otherwise match "Jan 12 2024" and
  // leave the year where the time should start.
  static const std::vector<DateFormatRow> rows = {
      Row("%b %d %Y", " "),
      Row("%a %b %d %Y", " "),
      Row("%b %d", " "),
      Row("%a %b %d", " "),
  };
  return rows;
}

const std::vector<TimestampFormat>& TimeFormats() {
  // The bare time must stay last: it also matches the start of "10:20:30.5" and would leave the
  // fraction unread.
  static const std::vector<TimestampFormat> rows = {
      TimestampFormat::Normalize("%H:%M:%S%f%z"), TimestampFormat::Normalize("%H:%M:%S%f"),
      TimestampFormat::Normalize("%H:%M:%S%z"),   TimestampFormat::Normalize("%I:%M:%S %p"),
      TimestampFormat::Normalize("%H:%M:%S"),
  };
  return rows;
}

const std::bitset<256>& TimestampDelimiters() {
  static const std::bitset<256> set = MakeByteSet(
      "\a\b\t\n\f\v\r "
      "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
  return set;
}

Time TimestampDetector::Detect(std::string_view& text, std::string* error) {
  auto fail = [error](const char* message) {
    if (error) *error = message;
    return Time(boost::posix_time::not_a_date_time);
  };
  if (text.empty()) return fail("No timestamp was received.");

  DateParts date;
  const std::vector<DateFormatRow>& dateRows = IsDigit(text.front()) ? DateFormats() : NamedDateFormats();
  const DateFormatRow* dateRow = nullptr;
  for (const DateFormatRow& row : dateRows) {
    // A failed try may have filled some parts (a year above all): each try starts afresh.
    date = DateParts();
    TimeParts unused;
    std::string_view rest = text;
    if (row.format.Match(rest, date, unused)) {
      text = rest;
      dateRow = &row;
      break;
    }
  }
  if (dateRow == nullptr) return fail("Cannot find date in the timestamp from this position.");
  if (text.empty()) return fail("Invalid timestamp received. Only date is available. Time is missing.");
  if (dateRow->separators.find(text.front()) == std::string::npos) {
    if (error) {
      *error =
          "None of expected delimiters exists between date and time parts of the timestamp string. Expected "
          "delimiter(s) are: '" +
          dateRow->separators + "'";
    }
    return Time(boost::posix_time::not_a_date_time);
  }
  text.remove_prefix(1);

  TimeParts time;
  bool haveTime = false;
  for (const TimestampFormat& row : TimeFormats()) {
    time = TimeParts();
    // Set below zero so that the test after Match proves that this row really read the seconds.
    time.second = -1;
    std::string_view rest = text;
    if (row.Match(rest, date, time) && time.hour >= 0 && time.minute >= 0 && time.second >= 0) {
      text = rest;
      haveTime = true;
      break;
    }
  }
  if (!haveTime) return fail("Cannot find time of day in the timestamp from this position.");

  const std::bitset<256>& delimiters = TimestampDelimiters();
  if (date.year < 0) {
    // Takes the 2024 of "Jan 12 10:20:30 2024 web1". Digits that run on, as in " 20245", or a year
    // out of range stay in the text, whose leading blank then serves as the closing delimiter.
    if (text.size() > 4 && text[0] == ' ' && IsDigit(text[1]) && IsDigit(text[2]) && IsDigit(text[3]) &&
        IsDigit(text[4]) && (text.size() == 5 || delimiters[static_cast<unsigned char>(text[5])])) {
      const int year = (text[1] - '0') * 1000 + (text[2] - '0') * 100 + (text[3] - '0') * 10 + (text[4] - '0');
      if (year >= kFirstTextYear && year <= kLastTextYear) {
        date.year = year;
        text.remove_prefix(5);
      }
    }
    if (date.year < 0) date.year = YearFromReference(date.month, date.day);
  }
  // Refuses a time that runs into other text, such as "10:20:30abc".
  if (!text.empty() && !delimiters[static_cast<unsigned char>(text.front())]) {
    return fail("Timestamp should be delimited from the text.");
  }
  return ComposeUtcTime(date, time, error);
}

void AppendTimestampField(FieldList& list, const Time& time) {
  list.emplace_back(std::string(kFieldTimestamp), Value(time));
}

}  // namespace tqagent
