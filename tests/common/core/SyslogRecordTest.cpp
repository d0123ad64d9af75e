/*
 * Checks the exact text of syslog records in the RFC 5424 layout: header, structured data, then
 * message. Most tests change one example record and compare the line that WriteSyslogRecord
 * appends to a string; the stream overload must give the same text. Absent parts are written as
 * "-", and names are cleaned and cut to their length limits.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <sstream>

#include "common/core/SyslogRecord.h"

using namespace tqagent;

namespace {

boost::posix_time::ptime T(const char* iso) { return boost::posix_time::from_iso_extended_string(iso); }

std::string Line(const SyslogRecord& r) {
  std::string out;
  WriteSyslogRecord(out, r);
  return out;
}

SyslogRecord Example() {
  SyslogRecord r;
  r.facility = 1;
  r.severity = 6;
  r.timestamp = T("2024-03-05T10:01:02");
  r.hostname = "H";
  r.appName = "A";
  r.message = "T";
  return r;
}

}  // namespace

TEST(SyslogRecord, HeaderAndMessage) {
  // The priority is facility * 8 + severity, here 1 * 8 + 6 = 14. The three bytes before the text
  // are the UTF-8 byte order mark.
  EXPECT_EQ(Line(Example()), "<14>1 2024-03-05T10:01:02Z H A - - - \xEF\xBB\xBFT\n");
  // 191 is 23 * 8 + 7, the defaults of a new record. With an empty message both the mark and the
  // space before it are left out.
  EXPECT_EQ(Line(SyslogRecord()), "<191>1 - - - - - -\n");

  SyslogRecord r = Example();
  r.timestamp = T("2024-03-05T10:01:02.0005");
  r.message = "line1\nline2";  // sent as it is
  // A fraction is written with six digits, so .0005 becomes .000500; whole seconds get none.
  EXPECT_EQ(Line(r), "<14>1 2024-03-05T10:01:02.000500Z H A - - - \xEF\xBB\xBFline1\nline2\n");

  r = Example();
  r.timestamp = boost::posix_time::ptime();
  r.message.clear();
  EXPECT_EQ(Line(r), "<14>1 - H A - - -\n");

  r = Example();
  r.hostname = std::string(300, 'h');
  r.appName = "a b\xC3\xA9";
  r.procId = std::string(130, 'p');
  r.msgId = std::string(40, 'm');
  // Replacement works per byte: the space gives one underscore, the two-byte letter gives two.
  EXPECT_EQ(Line(r), "<14>1 2024-03-05T10:01:02Z " + std::string(255, 'h') + " a_b__ " + std::string(128, 'p') + " " +
                         std::string(32, 'm') + " - \xEF\xBB\xBFT\n");

  std::ostringstream stream;
  WriteSyslogRecord(stream, Example());
  EXPECT_EQ(stream.str(), Line(Example()));
}

TEST(SyslogRecord, StructuredData) {
  SyslogRecord r = Example();
  r.message.clear();
  // Names and values follow different rules: a forbidden character in a name becomes an
  // underscore, while quote, backslash and closing bracket in a value get a backslash in front.
  r.sdParams = {{"k", "v"}, {"a]b", "x\"y\\z"}};
  EXPECT_EQ(Line(r), "<14>1 2024-03-05T10:01:02Z H A - - [tqagent@4259 k=\"v\" a_b=\"x\\\"y\\\\z\"]\n");

  r.sdParams = {{std::string(40, 'n'), "]"}, {"", "skipped"}, {"a=\"b c", "\xC3\xA9\n"}};
  EXPECT_EQ(Line(r), "<14>1 2024-03-05T10:01:02Z H A - - [tqagent@4259 " + std::string(32, 'n') +
                         "=\"\\]\" a__b_c=\"\xC3\xA9\n\"]\n");

  r.sdParams = {{"", "only empty names"}};
  // The element itself stays even when all its parameters were skipped.
  EXPECT_EQ(Line(r), "<14>1 2024-03-05T10:01:02Z H A - - [tqagent@4259]\n");
}

TEST(SyslogRecord, ClearedRecordWritesLikeANewOne) {
  // The sender reuses one record for every event: nothing of the previous event may leak into the next.
  SyslogRecord r = Example();
  // Example leaves these three at their defaults, so they are filled here to give Clear something
  // to reset.
  r.procId = "P";
  r.msgId = "M";
  r.sdParams.emplace_back("filepath", "/var/log/a.log");
  r.Clear();
  EXPECT_EQ(Line(r), Line(SyslogRecord()));
}
