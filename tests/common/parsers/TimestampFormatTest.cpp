/*
 * Checks TimestampFormat, which parses timestamps by a strptime-like format, from the format's own
 * errors to the UTC result. Normalize expands composite specifiers and refuses unknown ones,
 * Validate then asks for the parts a usable time needs, and Parse reads a text and moves its view
 * forward. Texts that lack a zone or a year are completed from LocalZoneOffset and ReferenceDate,
 * which cache what they read from the system. The tests therefore fix the zone and the clocks
 * through ScopedTimeZone before they parse. The last test follows a bad format through
 * ParserManager into the log.
 */
#include <gtest/gtest.h>

#include "common/parsers/BaseParser.h"
#include "common/parsers/ParserManager.h"
#include "common/parsers/TimestampFormat.h"
#include "tests/common/parsers/ParserTestSupport.h"

using namespace tqagent;
using namespace tqtest;

namespace {

// The UTC text of a parse, or "error: <text> @<format position> +<bytes consumed>".
std::string ParseText(const std::string& format, const std::string& input) {
  // Parse works on the normalized format, so the reported format position counts in the expanded
  // text and not in the one passed in.
  const TimestampFormat f = TimestampFormat::Normalize(format);
  std::string_view in = input;
  std::string error;
  size_t position = 0;
  // Parse shortens `in` from the front even when it fails; the difference in size is the number of
  // bytes consumed up to the error.
  const Time t = f.Parse(in, &error, &position);
  if (t.is_not_a_date_time()) {
    return "error: " + error + " @" + std::to_string(position) + " +" + std::to_string(input.size() - in.size());
  }
  return FormatIsoTime(t);
}

// \xC2\xB1 is the plus-minus sign in UTF-8. The literal is split so that no hex escape runs into
// the letters after it.
const char kZoneForms[] =
    "\n\t\n\tTimezone value in one of the following formats is expected:"
    "\n\t\xC2\xB1hh:mm\n\t\xC2\xB1hhmm\n\t\xC2\xB1hh\n\tUTC\n\tZ";

// Covers the message only; the caller appends the format position and the consumed bytes in the
// form ParseText prints them.
std::string ZoneError(const std::string& reason) {
  return "error: Unable to find timezone value in the input. " + reason + kZoneForms;
}

}  // namespace

// Error positions point at the specifier's letter or at the literal that failed. With "%F %H:%M",
// expanded to "%Y-%m-%d %H:%M", a bad month is reported at 4, the 'm'. Errors found after the last
// specifier, such as 30 February or a missing hour, carry the length of the expanded format
// instead.
TEST(TimestampFormat, SpecifiersReadTheirInputIntoUtc) {
  // Local time is UTC and "now" is mid-June 2015, so a text without a year is of 2015.
  ScopedTimeZone zone("UTC0", UtcSeconds(2015, 6, 15, 12));
  struct Case {
    std::string format;
    std::string input;
    std::string expected;
  };
  // Some results follow from plain arithmetic. "13:30 PM" adds twelve hours to 13 and so ends at
  // 01:30 on the next day. Two-digit years turn at 70: "70" is 1970 and "69" is 2069. Fractions
  // are cut to microseconds and not rounded, so ",1234567" gives .123456. Text after the end of
  // the format is ignored, as in "10:11 and more". An hour may have one digit but minutes may not,
  // so "9:05" is read and "9:5" fails.
  const Case cases[] = {
      {"%Y-%m-%d %H:%M:%S", "2015-03-04 10:11:12", "2015-03-04T10:11:12"},
      {"%D %T", "03/04/15 10:11:12", "2015-03-04T10:11:12"},
      {"%F %R", "2015-03-04 10:11 and more", "2015-03-04T10:11:00"},
      {"%F%t%H:%M%n", "2015-03-04\t10:11\n", "2015-03-04T10:11:00"},
      {"%d/%b/%Y:%H:%M:%S %z", "10/Oct/2000:13:55:36 -0700", "2000-10-10T20:55:36"},
      {"%a %h %e %T %Y", "wed MAR  4 10:11:12 2015", "2015-03-04T10:11:12"},
      {"%A, %B %d %Y %T", "WEDNESDAY, march 04 2015 10:11:12", "2015-03-04T10:11:12"},
      {"%F %I:%M:%S %p", "2015-03-04 12:30:00 AM", "2015-03-04T00:30:00"},
      {"%F %I:%M:%S %p", "2015-03-04 12:30:00 pm", "2015-03-04T12:30:00"},
      {"%F %I:%M:%S %p", "2015-03-04 01:30:00 PM", "2015-03-04T13:30:00"},
      {"%F %I:%M:%S %p", "2015-03-04 13:30:00 PM", "2015-03-05T01:30:00"},
      {"%m/%d %H:%M", "03/04 9:05", "2015-03-04T09:05:00"},
      {"%m/%d %H:%M", "03/04  9:05", "2015-03-04T09:05:00"},
      {"%m/%d %H:%M", "03/04 9:5", "error: Unable to find minutes in the timestamp. @10 +9"},
      {"%b %e %T", "Mar  4 10:11:12", "2015-03-04T10:11:12"},
      {"%y-%m-%d %H:%M", "70-01-02 10:00", "1970-01-02T10:00:00"},
      {"%y-%m-%d %H:%M", "69-01-02 10:00", "2069-01-02T10:00:00"},
      {"%Y-%m-%d %H:%M", "2037-01-02 10:00", "2037-01-02T10:00:00"},
      {"%Y-%m-%d %H:%M", "2099-12-31 23:59", "2099-12-31T23:59:00"},
      {"%Y-%m-%d %H:%M", "2100-01-01 00:00", "error: Invalid year '2100' is detected in the timestamp. @1 +4"},
      {"%Y-%m-%d %H:%M", "1969-12-31 23:59", "error: Invalid year '1969' is detected in the timestamp. @1 +4"},
      {"%Y-%m-%d %H:%M", "15-01-02 10:00", "error: Unable to find year in the timestamp. @1 +2"},
      {"%C%y-%m-%d %H:%M", "2015-03-04 10:11", "2015-03-04T10:11:00"},
      {"%F %H:%M %j %u %G", "2015-03-04 10:11 063 3 2015", "2015-03-04T10:11:00"},
      {"%F %H:%M %j", "2015-03-04 10:11 6x",
       "error: Non digital value detected in the timestamp for the specifier 'j'. @16 +18"},
      {"%F %T%f", "2015-03-04 10:11:12.5", "2015-03-04T10:11:12.500000"},
      {"%F %T%f", "2015-03-04 10:11:12,1234567", "2015-03-04T10:11:12.123456"},
      {"%F %T%f", "2015-03-04 10:11:12x5",
       "error: Dot or comma character is expected before fraction in the timestamp. @18 +19"},
      {"%F %T%f", "2015-03-04 10:11:12.x", "error: Failed to retrieve fractional seconds. @18 +20"},
      {"%s", "1425463872", "2015-03-04T10:11:12"},
      {"%s%f", "1425463872.25", "2015-03-04T10:11:12.250000"},
      {"%s", "142546387", "error: Failed to parse time represented in seconds. @1 +9"},
      {"%F %H:%M", "2015-13-04 10:11", "error: Invalid month number '13' detected in the timestamp. @4 +7"},
      {"%F %H:%M", "2015-3-04 10:11", "error: Unable to find month number in the timestamp. @4 +6"},
      {"%F %H:%M", "2015-03-32 10:11", "error: Invalid day number '32' detected in the timestamp. @7 +10"},
      {"%F %H:%M", "2015-03-00 10:11", "error: Invalid day number '0' detected in the timestamp. @7 +10"},
      {"%F %H:%M", "2015-03-xx 10:11", "error: Unable to find day number in the timestamp. @7 +8"},
      {"%F %H:%M", "2015-02-30 10:11", "error: Day of month is not valid for year @14 +16"},
      {"%F %H:%M", "2015-03-04 24:11", "error: Invalid value for hour '24' detected in the timestamp. @10 +13"},
      {"%F %H:%M", "2015-03-04 xx:11", "error: Unable to find hour in the timestamp. @10 +11"},
      {"%F %T", "2015-03-04 10:60:00", "error: Invalid value for minutes '60' detected in the timestamp. @13 +16"},
      {"%F %T", "2015-03-04 10:11:60", "error: Invalid value for seconds '60' detected in the log. @16 +19"},
      {"%F %T", "2015-03-04 10:11:1", "error: Unable to find seconds in the timestamp @16 +18"},
      {"%F %T", "2015-03-04 10:11",
       "error: Received timestamp and the format are inconsistent. Cannot evaluate all specifiers mentioned in the "
       "format. @14 +16"},
      {"%F %H:%M", "2015/03/04 10:11", "error: '-' was expected but '/' encountered instead. @3 +4"},
      {"%F %H:%M",
       "2015-03-04\xC3\xA9"
       "10:11",
       "error: ' ' was expected but '\xC3\xA9' encountered instead. @9 +10"},
      {"%b %d %H:%M", "Foo 04 10:11", "error: Unexpected month name detected in the timestamp. @1 +0"},
      {"%a %F %H:%M", "Xyz 2015-03-04 10:11", "error: Unknown weekday name detected in the timestamp. @1 +0"},
      {"%F %I:%M %p", "2015-03-04 10:11 XM", "error: Failed to retrieve time designation. @16 +17"},
      {"%F %I:%M %p", "2015-03-04 10:11 P", "error: Failed to retrieve time designation. @16 +17"},
      {"%%%F %H:%M", "%2015-03-04 10:11", "2015-03-04T10:11:00"},
      {"%%%F %H:%M", "x2015-03-04 10:11", "error: Timestamp is not consistent with format: '%' is expected. @1 +0"},
      // Parts the format did not name.
      {"%H:%M", "10:11", "error: Neither month name nor month number exists in the timestamp. @5 +5"},
      {"%m %H:%M", "03 10:11", "error: Day number is missing from the timestamp. @8 +8"},
      {"%m/%d", "03/04", "error: Hour is missing from the timestamp. @5 +5"},
      {"%m/%d %H", "03/04 10", "error: Minutes are missing from the timestamp. @8 +8"},
  };
  // Format and input are both printed on failure, since many cases share one of the two.
  for (const auto& c : cases) EXPECT_EQ(ParseText(c.format, c.input), c.expected) << c.format << " | " << c.input;
}

// The text's offset is subtracted to reach UTC, which may change the day: 10:11:12 at +1400 is
// 20:11:12 on 3 March.
TEST(TimestampFormat, ZonesOfTheText) {
  ScopedTimeZone zone("UTC0", UtcSeconds(2015, 6, 15, 12));
  struct Case {
    std::string zone;
    std::string expected;
  };
  // The accepted cases reach from -12 to +14 hours, with 00, 30 or 45 as minutes; "+0510" is
  // refused for its minutes. Three digits are read as one for the hour and two for the minutes, so
  // "+530" equals "+0530". A lone sign means no offset. A blank may stand before "UTC" or a signed
  // offset, but not before "Z".
  const Case cases[] = {
      {"+0530", "2015-03-04T04:41:12"},
      {"+05:30", "2015-03-04T04:41:12"},
      {"+05", "2015-03-04T05:11:12"},
      {"+530", "2015-03-04T04:41:12"},
      {"-1200", "2015-03-04T22:11:12"},
      {"+1400", "2015-03-03T20:11:12"},
      {"-03:45", "2015-03-04T13:56:12"},
      {"Z", "2015-03-04T10:11:12"},
      {"UTC", "2015-03-04T10:11:12"},
      {" UTC", "2015-03-04T10:11:12"},
      {" +0100", "2015-03-04T09:11:12"},
      {"+", "2015-03-04T10:11:12"},
      {" Z", ZoneError("Neither positive, nor negative sign exists to represent timezone value.") + " @18 +20"},
      {"0100", ZoneError("Neither positive, nor negative sign exists to represent timezone value.") + " @18 +19"},
      {"+5", ZoneError("Invalid timezone which consists of one character is detected.") + " @18 +21"},
      {"+0510", ZoneError("Invalid minute value '10' extracted for the timezone.") + " @18 +24"},
      {"+1500", ZoneError("Invalid timezone '15' detected in the timestamp.") + " @18 +24"},
      {"-1300", ZoneError("Invalid timezone '-13' detected in the timestamp.") + " @18 +24"},
      {"+05:3", ZoneError("Failed to extract minutes after ':' character for the timezone.") + " @18 +24"},
  };
  for (const auto& c : cases) {
    // The zone is glued to the seconds, so a leading blank in a case is part of what %z has to
    // read.
    EXPECT_EQ(ParseText("%F %T%z", "2015-03-04 10:11:12" + c.zone), c.expected) << c.zone;
  }
}

// The seconds since the epoch in ten digits reach 2286; a 32-bit reading stopped at 2038.
TEST(TimestampFormat, EpochSecondsBeyondThirtyTwoBits) {
  ScopedTimeZone zone("UTC0", UtcSeconds(2015, 6, 15, 12));
  // 2147483648 is 2^31, the first value a signed 32-bit integer cannot hold.
  EXPECT_EQ(ParseText("%s", "2147483648"), "2038-01-19T03:14:08");
  // The upper year limit of %Y does not apply to %s: the year 2100 is refused when written as a
  // year but accepted as seconds.
  EXPECT_EQ(ParseText("%s", "4102444800"), "2100-01-01T00:00:00");
  EXPECT_EQ(ParseText("%s", "9999999999"), "2286-11-20T17:46:39");
  // Epoch seconds are UTC, whatever the local zone.
  zone.Reset("XST-5:30", UtcSeconds(2015, 6, 15, 12));
  // Had the local offset been applied, the result would be 5:30 earlier, 04:41:12.
  EXPECT_EQ(ParseText("%s", "1425463872"), "2015-03-04T10:11:12");
}

// "%%" is a literal percent sign even before a letter that names a composite specifier.
TEST(TimestampFormat, LiteralPercentIsNotExpandedWithTheLetterAfterIt) {
  ScopedTimeZone zone("UTC0", UtcSeconds(2015, 6, 15, 12));
  struct Case {
    std::string format;
    std::string normalized;
  };
  // The format has to be read in pairs from the left. "%%%T" is a literal "%%" followed by %T, and
  // in "%%D%%n%D" only the last D is a specifier and expands to %m/%d/%y. Searching for "%T" or
  // "%D" alone would also hit the second percent sign of a literal.
  const Case cases[] = {
      {"%%T %F %R", "%%T %Y-%m-%d %H:%M"},
      {"%%D%%n%D", "%%D%%n%m/%d/%y"},
      {"%%%T", "%%%H:%M:%S"},
      {"%T%%", "%H:%M:%S%%"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimestampFormat::Normalize(c.format).Text(), c.normalized) << c.format;
  // The text itself begins with "%T": the literal percent sign matches '%' and the T after it is
  // matched as an ordinary letter.
  EXPECT_EQ(ParseText("%%T %F %R", "%T 2015-03-04 10:11"), "2015-03-04T10:11:00");
}

// A bad specifier is refused while normalizing, before any text is parsed. The exception carries
// the pieces from which the log message is later put together.
TEST(TimestampFormat, NormalizeRefusesBadSpecifiersWithPositionAndHint) {
  struct Case {
    std::string format;
    int position;
    std::wstring hint;
  };
  // The position counts characters, not bytes: in the third case the second accented letter starts
  // at byte 3 but is reported at 2. When the specifier is missing at the end, the position is the
  // length of the format, so "%%%" gives 3.
  const Case cases[] = {
      {"%Y-%m-%d %", 10, L"Timestamp format specifier was expected after '%' character."},
      {"%Q", 1, L"Format specifier 'Q' is not supported."},
      {"\xC3\xA9%\xC3\xA9", 2, L"Format specifier '\u00e9' is not supported."},
      {"%%%", 3, L"Timestamp format specifier was expected after '%' character."},
  };
  for (const auto& c : cases) {
    try {
      TimestampFormat::Normalize(c.format);
      // Reached only if Normalize did not throw.
      ADD_FAILURE() << c.format;
    } catch (const BaseParser::ConfigError& e) {
      // The lead ends in "for " because the name of the option and its section follow it in the
      // finished message.
      EXPECT_EQ(e.GetLead(), L"Invalid timestamp format for ") << c.format;
      EXPECT_EQ(e.GetOption(), L"format");
      EXPECT_STREQ(e.what(), "Cannot parse timestamps with such format:");
      EXPECT_EQ(e.GetPosition(), c.position) << c.format;
      EXPECT_EQ(e.GetHint(), c.hint) << c.format;
    }
  }
  // An empty format is no error; it passes Normalize and can be told apart by IsEmpty.
  EXPECT_TRUE(TimestampFormat::Normalize("").IsEmpty());
}

// These formats all pass Normalize, as every specifier is known. Validate looks at what they leave
// out, which would otherwise only show when a text is parsed.
TEST(TimestampFormat, ValidateAsksForMonthDayHourAndMinute) {
  struct Case {
    std::string format;
    std::wstring lead;  // empty: accepted
  };
  const Case cases[] = {
      {"%D %T", L""},
      {"%s", L""},
      {"%b %e %I:%M", L""},
      {"%Y-%m-%d", L"Cannot find hour specifier for "},
      {"%d %H:%M", L"Cannot find month specifier for "},
      {"%m %H:%M", L"Cannot find day number specifier for "},
      {"%m/%d %H", L"Cannot find minute specifier for "},
      // A literal "%%d" names no day.
      {"%%d %m %H:%M", L"Cannot find day number specifier for "},
  };
  for (const auto& c : cases) {
    try {
      TimestampFormat::Normalize(c.format).Validate();
      // Runs only when nothing was thrown, so a case that expects a lead fails here; an unexpected
      // exception fails on the empty lead in the handler.
      EXPECT_EQ(c.lead, L"") << c.format;
    } catch (const BaseParser::ConfigError& e) {
      EXPECT_EQ(e.GetLead(), c.lead) << c.format;
      EXPECT_EQ(e.GetOption(), L"format");
      // This text ends in a period where the one from Normalize ends in a colon, since no excerpt
      // of the format with a caret follows it.
      EXPECT_STREQ(e.what(), "Cannot parse timestamps with such format.");
    }
  }
}

TEST(TimestampFormat, TextsWithoutZoneTakeTheLocalOffsetOfNow) {
  struct Case {
    const char* tz;
    time_t now;
    // Minutes to subtract from local time to reach UTC, positive east of Greenwich: "XST-5:30" is
    // 330 and "YST+3:30" is -210.
    int offset;
    std::string text;
    std::string expected;
  };
  const time_t winter = UtcSeconds(2015, 1, 15, 12);
  const time_t summer = UtcSeconds(2015, 7, 15, 12);
  // One hour ahead of UTC, two in summer, which runs from the last Sunday of March to the last
  // Sunday of October.
  const char* const central = "CET-1CEST,M3.5.0,M10.5.0/3";
  // The last two cases pair a date in one half of the year with a clock in the other. A July noon
  // read in winter loses 60 minutes and becomes 11:00, although 120 minutes apply on that date.
  const Case cases[] = {
      {"XST-5:30", winter, 330, "2015-03-04 10:11:12", "2015-03-04T04:41:12"},
      {"YST+3:30", winter, -210, "2015-03-04 10:11:12", "2015-03-04T13:41:12"},
      {"YST+3:30", winter, -210, "2015-03-04 23:59:00", "2015-03-05T03:29:00"},
      // Today's offset, whatever the date of the text.
      {central, winter, 60, "2015-07-01 12:00:00", "2015-07-01T11:00:00"},
      {central, summer, 120, "2015-01-01 12:00:00", "2015-01-01T10:00:00"},
  };
  ScopedTimeZone zone("UTC0", winter);
  for (const auto& c : cases) {
    // The offset is cached, so each case relies on Reset making the new zone count at once.
    zone.Reset(c.tz, c.now);
    EXPECT_EQ(LocalZoneOffset(), c.offset) << c.tz;
    EXPECT_EQ(ParseText("%F %T", c.text), c.expected) << c.tz << " " << c.text;
    // A zone in the text wins over the local one.
    EXPECT_EQ(ParseText("%F %T%z", "2015-03-04 10:11:12+0100"), "2015-03-04T09:11:12") << c.tz;
  }
}

// The reference date is the local date one day ahead: a text without a year whose month and day
// lie after it is of the previous year.
TEST(TimestampFormat, YearOfATextWithoutOneFollowsTheReferenceDate) {
  struct Case {
    time_t now;
    std::string text;
    int year;
  };
  // On 1 January 2016 the reference date is 2 January: "Jan 02" is not after it and stays in 2016,
  // while "Jan 03" is after it and becomes 2015. On 29 December 2015 the reference is the 30th, so
  // "Dec 31" goes back to 2014. On 28 February 2016 the reference is the 29th, which keeps the
  // leap day in 2016.
  const Case cases[] = {
      {UtcSeconds(2016, 1, 1, 10), "Dec 31 23:59:59", 2015},   {UtcSeconds(2016, 1, 1, 10), "Jan 03 10:00:00", 2015},
      {UtcSeconds(2016, 1, 1, 10), "Jan 02 10:00:00", 2016},   {UtcSeconds(2016, 1, 1, 10), "Jan 01 10:00:00", 2016},
      {UtcSeconds(2015, 12, 31, 10), "Dec 31 23:59:59", 2015}, {UtcSeconds(2015, 12, 30, 10), "Dec 31 23:59:59", 2015},
      {UtcSeconds(2015, 12, 29, 10), "Dec 31 23:59:59", 2014}, {UtcSeconds(2016, 2, 28, 10), "Feb 29 10:00:00", 2016},
  };
  ScopedTimeZone zone("UTC0", 0);
  for (const auto& c : cases) {
    zone.Reset("UTC0", c.now);
    const std::string got = ParseText("%b %d %H:%M:%S", c.text);
    // The first four characters of the ISO text are the year. A failed parse yields "erro" here,
    // and the full result in the message then shows why.
    EXPECT_EQ(got.substr(0, 4), std::to_string(c.year)) << c.text << " read on " << c.now << ": " << got;
  }
}

// Both caches answer from their kept value within their period (1 s, 60 s) and read again after it.
TEST(TimestampFormat, CachesRenewAfterTheirPeriodsOnly) {
  // Local time is 17:30 on 30 December, so the reference date starts out as the 31st.
  ScopedTimeZone zone("XST-5:30", UtcSeconds(2015, 12, 30, 12));
  // The periods are measured on the steady clock. The first reads below happen at 1000 ns, and the
  // later steps add up from there.
  zone.clock.steadyNs = 1000;
  EXPECT_EQ(LocalZoneOffset(), 330);
  EXPECT_EQ(ReferenceDate().day, 31);

  // The system changes under the caches, which do not look yet.
  setenv("TZ", "YST+3:30", 1);
  // Two days later it is 08:30 on 1 January 2016 in the new zone, which makes 2 January the
  // reference date once it is read again. The steady clock stops one nanosecond short of a full
  // second.
  zone.clock.wall += 2 * 86400;
  zone.clock.steadyNs += 999999999;
  EXPECT_EQ(LocalZoneOffset(), 330);
  EXPECT_EQ(ReferenceDate().day, 31);

  // Exactly one second has passed: the offset is renewed, while the date has 59 seconds to go.
  zone.clock.steadyNs += 1;
  EXPECT_EQ(LocalZoneOffset(), -210);
  EXPECT_EQ(ReferenceDate().day, 31);

  // Brings the total to one nanosecond under 60 seconds; the next step completes the minute.
  zone.clock.steadyNs += 59000000000LL - 1;
  EXPECT_EQ(ReferenceDate().day, 31);
  zone.clock.steadyNs += 1;
  const CalendarDate date = ReferenceDate();
  EXPECT_EQ(date.year, 2016);
  EXPECT_EQ(date.month, 1);
  EXPECT_EQ(date.day, 2);
}

// Configuration errors are logged and not thrown out of Configure. One call reports both parsers,
// so the first bad format does not hide the second.
TEST(TimestampFormat, BadFormatIsReportedWithCaretAndDisablesTheParser) {
  LogCapture log;
  ParserManager::Configure(ParserTree({{L"ts", {{L"base_parser", L"timestamp"}, {L"format", L"%d.%m.%Y %Q"}}},
                                       {L"hourless", {{L"base_parser", L"timestamp"}, {L"format", L"%Y-%m-%d"}}}}));
  // The message joins the exception's parts in order: the lead, the option with its section, the
  // what() text and then the quoted format.
  EXPECT_TRUE(
      log.Contains("Invalid timestamp format for configuration option 'format' in section [parser|ts]: "
                   "Cannot parse timestamps with such format:\r\n    %d.%m.%Y %Q\r\n"))
      << log.Text();
  EXPECT_TRUE(log.Contains("Format specifier 'Q' is not supported.")) << log.Text();
  EXPECT_TRUE(
      log.Contains("Cannot find hour specifier for configuration option 'format' in section "
                   "[parser|hourless]: Cannot parse timestamps with such format."))
      << log.Text();
  EXPECT_TRUE(log.Contains("Disabling the following parsers: 'ts'")) << log.Text();
}
