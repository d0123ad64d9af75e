/*
 * Checks which fields the syslog parser takes from a line, how message_decoder passes the message
 * on to another parser, and what is logged when a section or a line is refused. The tests fix the
 * zone to UTC and the clock to noon on 15 June 2015 before they configure, because a timestamp
 * without a year takes it from the clock. ParseInOrder shows fields as the parser produces them,
 * RunParser as the event's field map holds them.
 */
#include <gtest/gtest.h>

#include "common/parsers/ParserManager.h"
#include "common/parsers/ParserRegistry.h"
#include "common/parsers/SyslogParser.h"
#include "tests/common/parsers/ParserTestSupport.h"

using namespace tqagent;
using namespace tqtest;

namespace {

// The configured parser's parse step, in the order it produces the fields.
std::string ParseInOrder(const std::wstring& name, const std::string& text) {
  // Calls the parser's own Parse instead of Execute, which would return a map and lose the order.
  const auto executor = ParserManager::GetParser(name, L"");
  if (!executor) return "<none>";
  // The fields may hold views into text, so they are rendered before it goes out of scope.
  return RenderFields(executor->GetParser()->Parse(text.data(), text.size()));
}

}  // namespace

TEST(SyslogParser, AcceptedAndRefusedShapesWithADecoder) {
  ScopedTimeZone zone("UTC0", UtcSeconds(2015, 6, 15, 12));
  // The blanks around "auto" check that the option value is trimmed. The "upper" decoder returns
  // the whole message as one string, which shows exactly where the message begins.
  ParserManager::Configure(ParserTree({
      {L"sys", {{L"base_parser", L"syslog"}, {L"message_decoder", L" auto "}}},
      {L"shout", {{L"base_parser", L"syslog"}, {L"message_decoder", L"upper"}}},
  }));
  // The year comes from the fixed clock; cases that carry a year or an offset spell out their own
  // result.
  const std::string ts = "timestamp=2015-01-12T10:00:00";
  struct Case {
    std::wstring parser;
    std::string text;
    std::string fields;
  };
  // An explicit 2014 wins over the clock's year, and 10:11:12.5+01:00 becomes 09:11:12.500000 in
  // UTC. The built-in "syslog" has no decoder, so its fields end with appname even when the
  // message holds user=bob.
  const Case cases[] = {
      {L"sys", "Jan 12 10:00:00 web01 sshd[231]: Accepted key user=bob from=10.0.0.1",
       ts + ", appname=<sshd>, user=<bob>, from=<10.0.0.1>"},
      {L"sys", "Jan 12 10:00:00 web01 cron: job=done", ts + ", appname=<cron>, job=<done>"},
      // The decoder gets the message after the colon, its leading blank included.
      {L"shout", "Jan 12 10:00:00 web01 cron: job done", ts + ", appname=<cron>, =\" JOB DONE\""},
      {L"shout", "Jan 12 10:00:00 web01 app rest of it", ts + ", appname=<app>, =\"REST OF IT\""},
      {L"shout", "Jan 12 10:00:00 web01 sshd[231]:x", ts + ", appname=<sshd>, =\"X\""},
      // A bracket without a colon after it: no message to decode.
      {L"shout", "Jan 12 10:00:00 web01 sshd[231] no colon", ts + ", appname=<sshd>"},
      {L"sys", "Jan 12 10:00:00 2014 web01 app: a=1", "timestamp=2014-01-12T10:00:00, appname=<app>, a=<1>"},
      {L"sys", "2015-03-04T10:11:12.5+01:00 web01 app: a=1",
       "timestamp=2015-03-04T09:11:12.500000, appname=<app>, a=<1>"},
      {L"sys", "2037-01-01T00:00:00Z web01 app: a=1", "timestamp=2037-01-01T00:00:00, appname=<app>, a=<1>"},
      {L"sys", "2099-12-31T23:59:59Z web01 app: a=1", "timestamp=2099-12-31T23:59:59, appname=<app>, a=<1>"},
      {L"syslog", "Jan 12 10:00:00 web01 sshd[231]: user=bob", ts + ", appname=<sshd>"},
      // All or nothing.
      {L"sys", "Jan 12 10:00:00 web01", ""},
      {L"sys", "Jan 12 10:00:00 web01 sshd", ""},
      {L"sys", "Jan 12 10:00:00  web01 sshd: x", ""},
      {L"sys", "Jan 12 10:00:00 web01 :x", ""},
      {L"sys", "Jan 12 10:00:00 web01 [1]: x", ""},
      {L"sys", "<13>Jan 12 10:00:00 web01 sshd: x", ""},
      {L"sys", "1 2015-03-04T10:11:12Z web01 sshd 1 - - x", ""},
      {L"sys", "Jan 12 10:00:00web01 sshd: x", ""},
      {L"sys", "", ""},
  };
  // The event check after this loop counts positions from the start of the line: 16 characters of
  // timestamp and blank plus 6 for "web01 " put cron at 22, and the value done at 32.
  for (const auto& c : cases) EXPECT_EQ(ParseInOrder(c.parser, c.text), c.fields) << c.text;

  // The event keeps the application name as a position in its text.
  EXPECT_EQ(RunParser(L"sys", "Jan 12 10:00:00 web01 cron: job=done"),
            "appname=[cron]@22/4; job=[done]@32/4; timestamp=2015-01-12T10:00:00@0/0");
}

TEST(SyslogParser, DecoderOptionAndInheritance) {
  ScopedTimeZone zone("UTC0", UtcSeconds(2015, 6, 15, 12));
  // Must exist before Configure, since the records checked below are written before either bad
  // section is looked up.
  LogCapture log;
  ParserManager::Configure(ParserTree({
      {L"sys", {{L"base_parser", L"syslog"}, {L"message_decoder", L"auto"}}},
      {L"child", {{L"base_parser", L"sys"}}},
      {L"empty", {{L"base_parser", L"syslog"}, {L"message_decoder", L"  "}}},
      {L"unknown", {{L"base_parser", L"syslog"}, {L"message_decoder", L"nope"}}},
  }));
  // The child sets no decoder of its own; the field a can only come from the one it inherits.
  EXPECT_EQ(ParseInOrder(L"child", "Jan 12 10:00:00 web01 cron: a=1"),
            "timestamp=2015-01-12T10:00:00, appname=<cron>, a=<1>");
  // A value of blanks alone counts as empty once trimmed, and is refused rather than taken as no
  // decoder.
  EXPECT_TRUE(
      log.Contains("Invalid configuration option 'message_decoder' in section [parser|empty]:  empty value "
                   "is not allowed."))
      << log.Text();
  EXPECT_TRUE(log.Contains("Unknown parser 'nope'. Cannot find parser definition section [parser|nope]")) << log.Text();
  EXPECT_EQ(RunParser(L"empty", "Jan 12 10:00:00 web01 cron: a=1"), "<none>");
  EXPECT_EQ(RunParser(L"unknown", "Jan 12 10:00:00 web01 cron: a=1"), "<none>");
}

TEST(SyslogParser, DebugWarnsWhereTheLineFails) {
  ScopedTimeZone zone("UTC0", UtcSeconds(2015, 6, 15, 12));
  ParserManager::Configure(ParserTree({{L"dbg", {{L"base_parser", L"syslog"}, {L"debug", L"yes"}}}}));
  struct Case {
    std::string text;
    std::string hint;
  };
  // Each line gets one step further than the one before. A name that ends the line is not
  // accepted: web01 needs something after it to count as the hostname, and so does sshd as the
  // application name.
  const Case cases[] = {
      {"<13>Jan 12 10:00:00 web01 sshd: x", "Cannot find date in the timestamp from this position."},
      {"Jan 12 10:00:00 web01", "Failed to find hostname in the log."},
      {"Jan 12 10:00:00 web01 sshd", "Failed to find application name in the log."},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so a hint logged for an earlier line cannot satisfy this one.
    LogCapture log;
    EXPECT_EQ(RunParser(L"dbg", c.text), "") << c.text;
    EXPECT_TRUE(
        log.Contains("Parser 'dbg' error:\r\n    Failed to parse the following input:\r\n    \"" + c.text + "\"\r\n"))
        << log.Text();
    EXPECT_TRUE(log.Contains(c.hint)) << log.Text();
  }
  // Starts after the debug runs, whose errors would otherwise be found here. The same kind of line
  // without debug is refused silently.
  LogCapture quiet;
  EXPECT_EQ(RunParser(L"syslog", "Jan 12 10:00:00 web01"), "");
  EXPECT_FALSE(quiet.Contains("error:")) << quiet.Text();
}
