/*
 * Checks how log timestamps are recognised without a format, and how the timestamp value parser
 * turns a field's text into the event time. The first test passes raw text through DetectText,
 * which folds the time, the unread rest or the error into one string to compare. The later tests
 * go through ParserManager: they configure a tree of named parsers, then run an ltsv parser whose
 * field decoder hands the "timestamp" field on to a timestamp parser. ScopedTimeZone has to be in
 * place before any parsing, because texts without a zone or a year take these from the local zone
 * and the clock.
 */
#include <gtest/gtest.h>

#include "common/parsers/ParserManager.h"
#include "common/parsers/TimestampDetector.h"
#include "tests/common/parsers/ParserTestSupport.h"

using namespace tqagent;
using namespace tqtest;

namespace {

// "<UTC time> rest=<text left>", or "error: <text>".
std::string DetectText(const std::string& input) {
  std::string_view text = input;
  std::string error;
  // Detect moves the start of `text` past what it recognised, so what is left in the view
  // afterwards is the unread rest.
  const Time t = TimestampDetector::Detect(text, &error);
  if (t.is_not_a_date_time()) return "error: " + error;
  return FormatIsoTime(t) + " rest=<" + std::string(text) + ">";
}

}  // namespace

// The shape of the date decides which delimiters may stand before the time: a dash is refused
// after 2015-03-04 but accepted after 2015/03/04, and the two-digit year form 15-03-04 takes only
// 'T'.
TEST(TimestampDetector, RecognisedShapesAndRefusals) {
  // Local time is UTC; "now" is mid-June 2016, so a text without a year is of 2016.
  ScopedTimeZone zone("UTC0", UtcSeconds(2016, 6, 15, 12));
  struct Case {
    std::string text;
    std::string expected;
  };
  // A trailing year counts only if it lies within the accepted years and is delimited from what
  // follows. "2015: x" gives 2015 and leaves ": x", while "2015x", "1969" and "2100" stay in the
  // rest with their leading blank and the year falls back to 2016. A zone in the text is
  // subtracted to reach UTC, so 10:11:12 +0100 becomes 09:11:12.
  const Case cases[] = {
      {"2015-03-04 10:11:12", "2015-03-04T10:11:12 rest=<>"},
      {"2015-03-04T10:11:12 host", "2015-03-04T10:11:12 rest=< host>"},
      {"2015-03-04:10:11:12", "2015-03-04T10:11:12 rest=<>"},
      {"2015-03-04-10:11:12",
       "error: None of expected delimiters exists between date and time parts of the timestamp string. Expected "
       "delimiter(s) are: 'T :'"},
      {"2015-03-04", "error: Invalid timestamp received. Only date is available. Time is missing."},
      {"04/Mar/2015:10:11:12 +0100", "2015-03-04T09:11:12 rest=<>"},
      {"2037-01-01 00:00:00", "2037-01-01T00:00:00 rest=<>"},
      {"31/Dec/2099:23:59:59 +0000", "2099-12-31T23:59:59 rest=<>"},
      {"2100-01-01 00:00:00", "error: Cannot find date in the timestamp from this position."},
      {"04/03/2015 10:11:12", "2015-03-04T10:11:12 rest=<>"},
      {"2015/03/04-10:11:12", "2015-03-04T10:11:12 rest=<>"},
      {"04-Mar-2015 10:11:12", "2015-03-04T10:11:12 rest=<>"},
      {"04-03-2015 10:11:12", "2015-03-04T10:11:12 rest=<>"},
      {"15-03-04T10:11:12", "2015-03-04T10:11:12 rest=<>"},
      {"15-03-04 10:11:12",
       "error: None of expected delimiters exists between date and time parts of the timestamp string. Expected "
       "delimiter(s) are: 'T'"},
      // Named dates, with the trailing year or the reference year.
      {"Mar 4 10:11:12 2015", "2015-03-04T10:11:12 rest=<>"},
      {"Mar 4 10:11:12", "2016-03-04T10:11:12 rest=<>"},
      {"Mar  4 10:11:12 host sshd", "2016-03-04T10:11:12 rest=< host sshd>"},
      {"Mar 4 10:11:12 2015x", "2016-03-04T10:11:12 rest=< 2015x>"},
      {"Mar 4 10:11:12 1969", "2016-03-04T10:11:12 rest=< 1969>"},
      {"Mar 4 10:11:12 2099", "2099-03-04T10:11:12 rest=<>"},
      {"Mar 4 10:11:12 2100", "2016-03-04T10:11:12 rest=< 2100>"},
      {"Mar 4 10:11:12 2015: x", "2015-03-04T10:11:12 rest=<: x>"},
      {"Wed Mar 4 10:11:12 2015", "2015-03-04T10:11:12 rest=<>"},
      {"Mar 4 2015 10:11:12", "2015-03-04T10:11:12 rest=<>"},
      // Time forms: the longer ones first.
      {"2015-03-04 10:11:12.123+0100", "2015-03-04T09:11:12.123000 rest=<>"},
      {"2015-03-04 10:11:12.123 x", "2015-03-04T10:11:12.123000 rest=< x>"},
      {"2015-03-04 10:11:12,5", "2015-03-04T10:11:12.500000 rest=<>"},
      {"2015-03-04 10:11:12+01:00", "2015-03-04T09:11:12 rest=<>"},
      {"2015-03-04 10:11:12 UTC", "2015-03-04T10:11:12 rest=<>"},
      {"2015-03-04 10:11:12 PM", "2015-03-04T22:11:12 rest=<>"},
      {"2015-03-04 10:11:12 Z", "2015-03-04T10:11:12 rest=< Z>"},
      {"2015-03-04 10:11:12abc", "error: Timestamp should be delimited from the text."},
      {"2015-03-04 1:2:3", "error: Cannot find time of day in the timestamp from this position."},
      {"2015-02-30 10:11:12", "error: Day of month is not valid for year"},
      {"", "error: No timestamp was received."},
      {"hello 2015-03-04 10:11:12", "error: Cannot find date in the timestamp from this position."},
      {"<13>Mar 4 10:11:12", "error: Cannot find date in the timestamp from this position."},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectText(c.text), c.expected) << c.text;
}

TEST(TimestampDetector, DelimitersAreControlsBlankAndPunctuation) {
  // The loop below names 34 members: seven controls, the blank and 26 punctuation characters. The
  // count of 40 also covers the members not named there, so a character added to or dropped from
  // the set shows up here.
  const auto& set = TimestampDelimiters();
  EXPECT_EQ(set.count(), 40u);
  for (char c : std::string("\a\b\t\n\f\v\r !\"#%',-./:;<=>?@[\\]^_`{|}~")) {
    EXPECT_TRUE(set[static_cast<unsigned char>(c)]) << static_cast<int>(c);
  }
  // The cast matters for \x80: where char is signed it is negative, and as an index it would land
  // far outside the set.
  for (char c : std::string("aZ09\x7f\x80")) EXPECT_FALSE(set[static_cast<unsigned char>(c)]) << c;
}

// The value parser as a field decoder: by detection, or by the user's format.
TEST(TimestampValueParser, DecodesAFieldIntoTheEventTime) {
  // POSIX zone strings count westward, so "XST-5:30" means local time is 5:30 ahead of UTC, and a
  // local 10:11:12 is expected as 04:41:12.
  ScopedTimeZone zone("XST-5:30", UtcSeconds(2016, 6, 15, 12));
  // The "by..." parsers exist to reach the timestamp parsers through a field. The blanks around
  // the format of "dotted" need not occur in the text, and a format of a single blank, as in
  // "still", leaves the parser detecting the shape by itself.
  ParserManager::Configure(ParserTree({
      {L"detect", {{L"base_parser", L"ltsv"}, {L"field_decoder", LR"({"timestamp":"timestamp"})"}}},
      {L"dotted", {{L"base_parser", L"timestamp"}, {L"format", L"  %d.%m.%Y %H:%M  "}}},
      {L"bydots", {{L"base_parser", L"ltsv"}, {L"field_decoder", LR"({"timestamp":"dotted"})"}}},
      // An empty format keeps what the parser was built from.
      {L"inherits", {{L"base_parser", L"dotted"}, {L"format", L""}}},
      {L"byinherit", {{L"base_parser", L"ltsv"}, {L"field_decoder", LR"({"timestamp":"inherits"})"}}},
      {L"still", {{L"base_parser", L"timestamp"}, {L"format", L" "}}},
      {L"bystill", {{L"base_parser", L"ltsv"}, {L"field_decoder", LR"({"timestamp":"still"})"}}},
  }));
  struct Case {
    std::wstring parser;
    std::string text;
    std::string fields;
  };
  // In the expected text, "@34/1" is the offset and length of the value in the input: ten bytes of
  // "timestamp:", 19 of time, a tab and "msg:" put x at 34. A decoded time no longer points into
  // the input and shows as @0/0.
  const Case cases[] = {
      {L"detect", "timestamp:2015-03-04 10:11:12\tmsg:x", "msg=[x]@34/1; timestamp=2015-03-04T04:41:12@0/0"},
      {L"detect", "timestamp:2015-03-04 10:11:12+0000\tmsg:x", "msg=[x]@39/1; timestamp=2015-03-04T10:11:12@0/0"},
      {L"detect", "timestamp:2037-01-01 00:00:00+0000", "timestamp=2037-01-01T00:00:00@0/0"},
      {L"detect", "timestamp:2099-12-31 23:59:59+0000", "timestamp=2099-12-31T23:59:59@0/0"},
      // Not a time: the text stays, and the executor takes no "timestamp" that is still text.
      {L"detect", "timestamp:yesterday\tmsg:x", "msg=[x]@24/1"},
      {L"bydots", "timestamp:04.03.2015 10:11\tmsg:x", "msg=[x]@31/1; timestamp=2015-03-04T04:41:00@0/0"},
      {L"bydots", "timestamp:2015-03-04 10:11:12\tmsg:x", "msg=[x]@34/1"},
      {L"bydots", "timestamp:01.01.2037 05:30", "timestamp=2037-01-01T00:00:00@0/0"},
      {L"bydots", "timestamp:31.12.2099 23:59", "timestamp=2099-12-31T18:29:00@0/0"},
      {L"byinherit", "timestamp:04.03.2015 10:11", "timestamp=2015-03-04T04:41:00@0/0"},
      {L"bystill", "timestamp:2015-03-04 10:11:12", "timestamp=2015-03-04T04:41:12@0/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunParser(c.parser, c.text), c.fields) << c.text;
}

TEST(TimestampValueParser, DebugWarnsWithCaretAtTheFirstByteNotConsumed) {
  ScopedTimeZone zone("UTC0", UtcSeconds(2016, 6, 15, 12));
  // "dotted" and "quiet" share one format and differ only in the debug option, so the same bad
  // text shows what that option adds to the log.
  ParserManager::Configure(ParserTree({
      {L"dotted", {{L"base_parser", L"timestamp"}, {L"format", L"%d.%m.%Y %H:%M"}, {L"debug", L"yes"}}},
      {L"bydots", {{L"base_parser", L"ltsv"}, {L"field_decoder", LR"({"timestamp":"dotted"})"}}},
      {L"quiet", {{L"base_parser", L"timestamp"}, {L"format", L"%d.%m.%Y %H:%M"}}},
      {L"byquiet", {{L"base_parser", L"ltsv"}, {L"field_decoder", LR"({"timestamp":"quiet"})"}}},
      {L"detecting", {{L"base_parser", L"timestamp"}, {L"debug", L"yes"}}},
      {L"bydetect", {{L"base_parser", L"ltsv"}, {L"field_decoder", LR"({"timestamp":"detecting"})"}}},
  }));
  {
    LogCapture log;
    // The two-digit year fails %Y here just as it does below, but without debug the failure must
    // stay out of the log.
    RunParser(L"byquiet", "timestamp:04.03.15 10:11");
    EXPECT_FALSE(log.Contains("Cannot parse timestamp.")) << log.Text();
  }
  {
    LogCapture log;
    RunParser(L"bydots", "timestamp:04.03.15 10:11");
    // Eight bytes read ("04.03." and the "15" of a four-digit year): the caret stands under the blank.
    EXPECT_TRUE(
        log.Contains("Cannot parse timestamp. \r\n    04.03.15 10:11\r\n            ^----- Unable to find "
                     "year in the timestamp."))
        << log.Text();
  }
  {
    LogCapture log;
    // Without a format the reason comes from detection, so it is the same wording that DetectText
    // returns for this text.
    RunParser(L"bydetect", "timestamp:2015-03-04 10:11:12abc");
    EXPECT_TRUE(log.Contains("Timestamp should be delimited from the text.")) << log.Text();
  }
}
