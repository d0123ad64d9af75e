/*
 * Checks the CLF parser at three depths: matching a line against a format, compiling a format
 * option, and running through ParserManager. The first two use ClfWithFormat, which clones the
 * registered "clf" parser, feeds it options from a map and returns the clone or lets the
 * ConfigError out. The manager tests configure a tree of named parsers and run them by name,
 * comparing spans and captured log text. Names such as "web" or "loud" come from that tree, so
 * Configure has to run before RunParser uses them.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/parsers/CLFParser.h"
#include "common/parsers/ParserManager.h"
#include "common/parsers/ParserRegistry.h"
#include "tests/common/parsers/ParserTestSupport.h"

using namespace tqagent;
using namespace tqtest;

namespace {

// Other tests depend on the byte offsets in this line: the user starts at 12, the request at 48
// and the size at 81. Changing its text means changing the spans expected in ThroughTheManager
// too.
const std::string kDefaultLine =
    "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET /apache_pb.gif HTTP/1.0\" 200 2326";
// Fields stand in the order of the format. The time is in UTC, so 13:55:36 at -0700 becomes
// 20:55:36. Angle brackets mark text taken from the line as it is, while plain quotes, as in the
// decoded requests below, mark text that was rebuilt.
const std::string kDefaultFields =
    "remote_host=<127.0.0.1>, remote_log_name=<->, remote_auth_user=<frank>, timestamp=2000-10-10T20:55:36, "
    "request=<GET /apache_pb.gif HTTP/1.0>, status_code=200, response_size=2326";

// The options of one parser section, without the manager (so a refusal can be looked at whole).
class SectionOptions : public BaseParser::Configurator {
 public:
  explicit SectionOptions(std::map<std::wstring, std::wstring> options) : options_(std::move(options)) {}
  // An absent option returns false and leaves value untouched, so a parser configured from a map
  // with just "format" sees its other options as not set.
  bool GetOption(const std::wstring& name, std::wstring& value) override {
    const auto at = options_.find(name);
    if (at == options_.end()) return false;
    value = at->second;
    return true;
  }
  // Throws a plain runtime_error, which the ConfigError handlers in these tests do not catch. A
  // configuration step that asks for another parser therefore shows up as a test failure and is
  // not mistaken for a refused format.
  BaseParser::Ptr GetParser(const std::wstring&) override { throw std::runtime_error("no parsers here"); }

 private:
  std::map<std::wstring, std::wstring> options_;
};

// Works on a clone, because configuring the registered parser itself would change what later tests
// find under "clf". The cast to CLFParser gives the tests its getters. A ConfigError from
// Configure passes through to the caller, which RefusedFormats relies on.
std::shared_ptr<CLFParser> ClfWithFormat(const std::wstring& format) {
  auto parser = std::dynamic_pointer_cast<CLFParser>(ParserRegistry::Find(L"clf")->Clone());
  SectionOptions options(std::map<std::wstring, std::wstring>{{L"format", format}});
  parser->Configure(options);
  return parser;
}

// The parse step of the built-in (empty format) or of a parser with that format, fields in order.
std::string Parse(const std::wstring& format, const std::string& line) {
  // An empty format picks the registered parser without configuring it, so an empty option value
  // cannot be tried through this helper. Nothing from the manager is involved, which is why
  // repeated names stay visible: "%f %F" yields file_name twice.
  const auto parser =
      format.empty() ? std::dynamic_pointer_cast<CLFParser>(ParserRegistry::Find(L"clf")) : ClfWithFormat(format);
  return RenderFields(parser->Parse(line.data(), line.size()));
}

}  // namespace

// Matching walks the format and the line together. A mismatch drops the whole line, including
// fields already read: "%h \"%r\"" on "h " yields nothing, though the host was there. Text left
// over after the end of the format does no harm, so "%h" on "a b c" yields host "a".
TEST(CLFParser, MatchTable) {
  // Times written without an offset are read in the local zone, so the zone has to be fixed for
  // 2015-03-04 10:11:12 to come out as 10:11:12 on any machine.
  ScopedTimeZone zone("UTC0", UtcSeconds(2015, 6, 15, 12));
  struct Case {
    std::wstring format;  // empty: the built-in "clf"
    std::string line;
    // An empty string means that no field came out, which is how a refused line looks here. The
    // reason for a refusal is checked in DebugWarningsShowInputAndFormat.
    std::string fields;
  };
  // Holds blanks, a semicolon and parentheses, so it shows that a quoted value runs to the closing
  // quote and not to the first blank.
  const std::string ua = "Mozilla/5.0 (X11; Linux x86_64)";
  // Epoch counts have a fixed width: %{msec}t takes 13 digits. 1425463872250 gives 10:11:12.250,
  // 12 digits are refused, and of 14 digits the last stays unread, which passes at the end of the
  // format but fails when "|" has to follow. Numbers above the int range are capped, so 3000000000
  // becomes 2147483647. An unnamed %i or %C is skipped and may be empty, so "%i %h" on " a" gives
  // the host, whereas "%h %l" on " b" is refused because a host needs a value.
  const Case cases[] = {
      // The default format.
      {L"", kDefaultLine, kDefaultFields},
      {L"", kDefaultLine + "\r\n", kDefaultFields},
      {L"", kDefaultLine + " \"http://ref/\" \"" + ua + "\"", kDefaultFields},
      {L"", "127.0.0.1 \t - frank [10/Oct/2000:13:55:36 -0700]   \"GET /apache_pb.gif HTTP/1.0\" 200 2326",
       kDefaultFields},
      {L"", "10.0.0.1 - - [10/Oct/2000:13:55:36 +0000] \"GET / HTTP/1.1\" 304 -",
       "remote_host=<10.0.0.1>, remote_log_name=<->, remote_auth_user=<->, timestamp=2000-10-10T13:55:36, "
       "request=<GET / HTTP/1.1>, status_code=304, response_size=<->"},
      {L"", "h - - 2015-03-04 10:11:12 \"-\" 3000000000 0",
       "remote_host=<h>, remote_log_name=<->, remote_auth_user=<->, timestamp=2015-03-04T10:11:12, request=<->, "
       "status_code=2147483647, response_size=0"},
      {L"", "h - - [2015-03-04 10:11:12] \"\" 400 0",
       "remote_host=<h>, remote_log_name=<->, remote_auth_user=<->, timestamp=2015-03-04T10:11:12, status_code=400, "
       "response_size=0"},
      // Requests: the listed methods only, URL-decoded.
      {L"", "h - - [2015-03-04 10:11:12] \"FOO / HTTP/1.0\" 200 1", ""},
      {L"", "h - - [2015-03-04 10:11:12] \"get / HTTP/1.0\" 200 1", ""},
      {L"", "h - - [2015-03-04 10:11:12] \"PATCH /a%20b?x=%C3%A9 HTTP/1.1\" 200 1",
       "remote_host=<h>, remote_log_name=<->, remote_auth_user=<->, timestamp=2015-03-04T10:11:12, "
       "request=\"PATCH /a b?x=\xC3\xA9 HTTP/1.1\", status_code=200, response_size=1"},
      // Bytes that are not UTF-8, a partial pair and a zero byte stay as written.
      {L"\"%r\"", "\"GET /a%FF HTTP/1.1\"", "request=<GET /a%FF HTTP/1.1>"},
      {L"\"%r\"", "\"GET /a%C3 HTTP/1.1\"", "request=<GET /a%C3 HTTP/1.1>"},
      {L"\"%r\"", "\"GET /a%4g HTTP/1.1\"", "request=<GET /a%4g HTTP/1.1>"},
      {L"\"%r\"", "\"GET /a%4g%41 HTTP/1.1\"", "request=\"GET /a%4gA HTTP/1.1\""},
      {L"\"%r\"", "\"GET /a%00 HTTP/1.1\"", "request=<GET /a%00 HTTP/1.1>"},
      {L"\"%r\"", "\"GET /a%%41 HTTP/1.1\"", "request=\"GET /a%A HTTP/1.1\""},
      {L"\"%r\"", "\"GET /a% HTTP/1.1\"", "request=<GET /a% HTTP/1.1>"},
      {L"\"%r\"", "\"GET /a HTTP/1.1", ""},
      {L"\"%r\"", "\"GET /a\"", ""},
      {L"\"%r\"", "\"GET\"", ""},
      {L"\"%r\"", "\"GET /a \"", "request=<GET /a >"},
      {L"%r", "GET /a HTTP/1.1", "request=<GET /a HTTP/1.1>"},
      {L"%h \"%r\"", "h ", ""},
      // Too short: the text ends inside a literal or before a value.
      {L"", "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200", ""},
      {L"", "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 ", ""},
      {L"", "127.0.0.1 - frank", ""},
      // Times: brackets optional but closed, detection, formats, epoch counts.
      {L"", "h - - [10/Oct/2000:13:55:36 -0700 \"GET / HTTP/1.0\" 200 1", ""},
      {L"", "h - - [ \"GET / HTTP/1.0\" 200 1", ""},
      {L"", "h - - yesterday \"GET / HTTP/1.0\" 200 1", ""},
      {L"", "h - - [01/Jan/2037:00:00:00 +0000] \"GET / HTTP/1.0\" 200 1",
       "remote_host=<h>, remote_log_name=<->, remote_auth_user=<->, timestamp=2037-01-01T00:00:00, "
       "request=<GET / HTTP/1.0>, status_code=200, response_size=1"},
      {L"", "h - - [31/Dec/2099:23:59:59 +0000] \"GET / HTTP/1.0\" 200 1",
       "remote_host=<h>, remote_log_name=<->, remote_auth_user=<->, timestamp=2099-12-31T23:59:59, "
       "request=<GET / HTTP/1.0>, status_code=200, response_size=1"},
      {L"%{msec}t %h", "1425463872250 a", "timestamp=2015-03-04T10:11:12.250000, remote_host=<a>"},
      {L"%{msec}t %h", "142546387225 a", ""},
      {L"%{msec}t", "14254638722501", "timestamp=2015-03-04T10:11:12.250000"},
      {L"%{msec}t|%h", "14254638722501|a", ""},
      {L"[%{usec}t] %h", "[1425463872250001] a", "timestamp=2015-03-04T10:11:12.250001, remote_host=<a>"},
      {L"%{usec}t %h", "142546387225000 a", ""},
      {L"%{sec}t %h", "1425463872 a", "timestamp=2015-03-04T10:11:12, remote_host=<a>"},
      {L"%{%d/%b/%Y:%H:%M:%S}t %{%z}t %h", "10/Oct/2000:13:55:36 -0700 a",
       "timestamp=2000-10-10T20:55:36, remote_host=<a>"},
      {L"%{%Y-%m-%d %H:%M:%S}t.%{msec_frac}t %h", "2015-03-04 10:11:12.25 a",
       "timestamp=2015-03-04T10:11:12.250000, remote_host=<a>"},
      {L"%{u}t %h", "Wed Mar  4 10:11:12.5 2015 a", "timestamp=2015-03-04T10:11:12.500000, remote_host=<a>"},
      {L"%{cu}t %h", "2015-03-04 10:11:12,5 a", "timestamp=2015-03-04T10:11:12.500000, remote_host=<a>"},
      {L"%h [%{begin:%d.%m.%Y %H:%M}t]", "a [04.03.2015 10:11]", "remote_host=<a>, timestamp=2015-03-04T10:11:00"},
      {L"%h %{end:%d.%m.%Y %H:%M}t]", "a 04.03.2015 10:11]", "remote_host=<a>, timestamp=2015-03-04T10:11:00"},
      {L"%h %{%d.%m.%Y %H:%M}t", "a 04.03.2015", ""},
      {L"%h %{%d.%m.%Y %H:%M}t", "a 01.01.2037 00:00", "remote_host=<a>, timestamp=2037-01-01T00:00:00"},
      {L"%h %{%d.%m.%Y %H:%M}t", "a 31.12.2099 23:59", "remote_host=<a>, timestamp=2099-12-31T23:59:00"},
      // Directives of text, numbers and names.
      {L"%a %A %E %f %F %H %L %m %R %v %V %X %u %l %h",
       "1.1.1.1 2.2.2.2 err /f /F HTTP/1.1 id GET h s s2 + user log host",
       "remote_ip=<1.1.1.1>, local_ip=<2.2.2.2>, error_status=<err>, file_name=</f>, file_name=</F>, "
       "request_protocol=<HTTP/1.1>, request_log_id=<id>, request_method=<GET>, response_handler=<h>, "
       "server_name=<s>, self_referential_server_name=<s2>, connection_status=<+>, remote_auth_user=<user>, "
       "remote_log_name=<log>, remote_host=<host>"},
      {L"%b %B %D %I %k %O %S %T %>s", "1 2 3 4 5 6 7 8 9",
       "response_size=1, response_size=2, request_time_mcs=3, received_bytes=4, keepalive_request_count=5, "
       "sent_bytes=6, transferred_size=7, request_time_sec=8, status_code=9"},
      {L"%s %b", "- -", "status_code=<->, response_size=<->"},
      {L"%s %b", "200 x", ""},
      {L"%s %b", "2147483648 00012", "status_code=2147483647, response_size=12"},
      {L"%p %{local}p %{remote}p %{canonical}p %{}p", "80 8080 443 81 82",
       "server_port=80, local_server_port=8080, remote_server_port=443, server_port=81, server_port=82"},
      {L"%P %{pid}P %{tid}P %{hextid}P", "1 2 3 4f", "process_id=<1>, process_id=<2>, thread_id=<3>, thread_id=<4f>"},
      {L"%h \"%{User-Agent}i\" %{Cookie}C %{X-Env}e %{Note}n %{Out}o %{Ssl.Var}x %{}i|",
       "a \"" + ua + "\" c=1 prod n o v skipped|",
       "remote_host=<a>, user_agent=<" + ua + ">, cookie=<c=1>, x_env=<prod>, note=<n>, out=<o>, ssl_var=<v>"},
      {L"%h %i %C %l", "a skipped skipped b", "remote_host=<a>, remote_log_name=<b>"},
      {L"%i %h", " a", "remote_host=<a>"},
      {L"%h \"%{Referer}i\"", "a \"\"", ""},
      {L"%h %l", " b", ""},
      // %U and %q.
      {L"%U%q", "/a?b=1", "requested_url=</a>, query_string=<?b=1>"},
      {L"%U%q", "/a", "requested_url=</a>"},
      {L"%U%q %s", "/a?b=%41 200", "requested_url=</a>, query_string=\"?b=A\", status_code=200"},
      {L"%U%q %s", "/a 200", "requested_url=</a>, status_code=200"},
      {L"%U %s", "/a?b=1 200", ""},
      {L"%U:%s", "/a:200", "requested_url=</a>, status_code=200"},
      {L"%U", "?x", ""},
      // Literals: escapes, percent signs, blanks, the rest of the line.
      {L"%h\\t%l", "a\t\t b", "remote_host=<a>, remote_log_name=<b>"},
      {L"%h  %l", "a  b", "remote_host=<a>, remote_log_name=<b>"},
      {L"%h  %l", "a b", ""},
      {L"%h\\ %l", "a    b", "remote_host=<a>, remote_log_name=<b>"},
      {L"\\\"%h\\\"", "\"a\"", "remote_host=<a>"},
      {L"\\%h", "\\a", "remote_host=<a>"},
      {L"%h%% %s", "a% 200", "remote_host=<a>, status_code=200"},
      {L"%h %M", "a the rest of it \"x\"", "remote_host=<a>, log_message=<the rest of it \"x\">"},
      {L"%h %M %l", "a ", "remote_host=<a>"},
      {L"%h", "a b c", "remote_host=<a>"},
      {L"%h", "", ""},
      {L"%h", "\r\n", ""},
  };
  // EXPECT_EQ lets the loop go on after a failing row, so one run shows each row that broke.
  for (const auto& c : cases) {
    // The format is narrowed character by character for the failure message, which is enough
    // because the formats in the table are plain ASCII.
    EXPECT_EQ(Parse(c.format, c.line), c.fields) << std::string(c.format.begin(), c.format.end()) << " on " << c.line;
  }
}

// Configuring turns the option into a shorter format plus side lists. Outer blanks and backslash
// escapes go away, "%>s" becomes "%s", and "%{Name}i" shrinks to "%{i" while its name moves to a
// list. Matching has to take names in the order of the "%{" directives, so the order of that list
// matters.
TEST(CLFParser, CompiledFormatNamesAndTime) {
  struct Case {
    std::wstring format;
    // The opening brace without a closing one marks a directive whose name is kept in the list. An
    // empty name needs no entry, so "%{}i" compiles to plain "%i".
    std::string compiled;
    // The names joined by blanks, in format order. They are already field names: "User-Agent"
    // becomes user_agent, and the "tid" of %{tid}P becomes thread_id.
    std::string names;
    // The text is empty when times are detected, and also for a lone %{msec}t, which the mode
    // describes by itself.
    std::string timeText;
    CLFParser::TimeMode mode;
  };
  using M = CLFParser::TimeMode;
  // Neighbouring time directives merge into one "%{t", and the text between them joins the time
  // format: "%{%d/%b/%Y:%H:%M:%S}t %{%z}t" gives "%d/%b/%Y:%H:%M:%S %z". A fraction directive
  // becomes %f and swallows the dot before it, so "%{%H:%M:%S}t.%{usec_frac}t" gives "%H:%M:%S%f".
  // Other literal text ends the merge: the " z" after the time in a later row stays in the
  // compiled format. Two separate %{msec}t are accepted because both define the same time.
  const Case cases[] = {
      {L"%h %l %u %t \"%r\" %>s %b", "%h %l %u %t \"%r\" %s %b", "", "", M::Detect},
      {L"  %h \\\"%{User-Agent}i\\\"\t", "%h \"%{i\"", "user_agent", "", M::Detect},
      {L"%{}i %{local}p %{tid}P", "%i %{p %{P", "local_server_port thread_id", "", M::Detect},
      {L"[%{%d/%b/%Y:%H:%M:%S}t %{%z}t] %h", "[%{t] %h", "", "%d/%b/%Y:%H:%M:%S %z", M::Format},
      {L"%{%H:%M:%S}t.%{usec_frac}t %{%d.%m.%Y}t x", "%{t x", "", "%H:%M:%S%f %d.%m.%Y", M::Format},
      {L"%{sec}t%{msec}t", "%{t", "", "%s", M::EpochMillis},
      {L"%{msec}t %h %{msec}t", "%{t %h %{t", "", "", M::EpochMillis},
      {L"%{%d.%m.%Y %H:%M}t%t %{%S}t %h", "%{t %h", "", "%d.%m.%Y %H:%Mt %S", M::Format},
      {L"%{%d.%m.%Y %H:%M}t z %h", "%{t z %h", "", "%d.%m.%Y %H:%M", M::Format},
      {L"%t %{%d.%m.%Y %H:%M}t", "%t %{t", "", "%d.%m.%Y %H:%M", M::Format},
      {L"%h%%", "%h%%", "", "", M::Detect},
      {L"%U%q", "%U%q", "", "", M::Detect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format.begin(), c.format.end()));
    // A format that is wrongly refused is reported with its message and hint, and the remaining
    // rows still run.
    try {
      const auto parser = ClfWithFormat(c.format);
      EXPECT_EQ(parser->GetFormat(), c.compiled);
      std::string names;
      // The separator goes in front of each name but the first, so the result has no trailing
      // blank to upset the comparison.
      for (const auto& n : parser->GetNames()) names += (names.empty() ? "" : " ") + n;
      EXPECT_EQ(names, c.names);
      EXPECT_EQ(parser->GetTimeFormatText(), c.timeText);
      EXPECT_EQ(parser->GetTimeMode(), c.mode);
    } catch (const BaseParser::ConfigError& e) {
      ADD_FAILURE() << e.what() << " " << std::string(e.GetHint().begin(), e.GetHint().end());
    }
  }
  // A derived format starts from nothing: names and time of the base format do not carry over.
  const auto base = ClfWithFormat(L"%{Host}i %{%d.%m.%Y %H:%M}t");
  // The clone starts with the compiled state of base, so Configure has to clear the name list and
  // the time format before it compiles "%h". Otherwise leftovers from the base would still show in
  // the getters below.
  auto derived = std::dynamic_pointer_cast<CLFParser>(base->Clone());
  SectionOptions options(std::map<std::wstring, std::wstring>{{L"format", L"%h"}});
  derived->Configure(options);
  EXPECT_TRUE(derived->GetNames().empty());
  EXPECT_EQ(derived->GetTimeFormatText(), "");
  EXPECT_EQ(derived->GetTimeMode(), CLFParser::TimeMode::Detect);
  // A clone without a format of its own keeps the base's.
  EXPECT_EQ(std::dynamic_pointer_cast<CLFParser>(base->Clone())->GetFormat(), base->GetFormat());
}

// A refusal carries its parts separately: lead, option name, message, position and hint. The
// manager joins them into the log text, as ThroughTheManager shows, so a change to one part also
// changes what users read.
TEST(CLFParser, RefusedFormats) {
  struct Case {
    std::wstring format;
    std::wstring lead;
    std::string message;
    // A zero-based index into the format. In "%h%l" the second percent sign is at 2, and an error
    // at the end points one past the last character, so "%h %>" gives 5. For an unsupported time
    // specifier the index counts inside the braces: the Q of "%d.%m.%Y %H:%Q" is at 13, although
    // it is at 15 in the whole option. Rows without a hint have position 0.
    int position;
    std::wstring hint;
  };
  const std::wstring errorIn = L"Error in ";
  const Case cases[] = {
      {L"  ", L"Invalid ", " empty value is not allowed.", 0, L""},
      {L"%", errorIn, "Invalid CLF format:", 1, L"Format specifier is expected after '%' sign."},
      {L"%h %>", errorIn, "Invalid CLF format:", 5, L"Format specifier is expected after '%' sign."},
      {L"%h%l", errorIn, "Invalid CLF format:", 2, L"Delimiter is expected before '%' sign."},
      {L"%U%>q", errorIn, "Invalid CLF format:", 2, L"Delimiter is expected before '%' sign."},
      {L"%{Host}i%h", errorIn, "Invalid CLF format:", 8, L"Delimiter is expected before '%' sign."},
      {L"%{%H:%M %d.%m}t%h", errorIn, "Invalid CLF format:", 15, L"Delimiter is expected before '%' sign."},
      {L"%h %{x", errorIn, "Invalid CLF format:", 4, L"Cannot find closing } character in the format."},
      {L"%h %{x}", errorIn, "Invalid CLF format:", 7, L"Expected format specifier after '}' symbol."},
      {L"%Z", errorIn, "Invalid log format:", 1, L"Invalid or unsupported format specifier 'Z'."},
      {L"%h % x", errorIn, "Invalid log format:", 4, L"Format specifier is missing."},
      {L"%{x} h", errorIn, "Invalid log format:", 4, L"Format specifier is missing."},
      {L"%{x}h", errorIn, "Invalid log format:", 4, L"Named fields are not supported with format specifier 'h'."},
      {L"%{foo}p", L"Invalid CLF format ", "", 2, L"'foo' is invalid format for server port number"},
      {L"%{foo}P", L"Invalid CLF format ", "", 2, L"'foo' is invalid format for process ID or thread ID"},
      {L"%{%d.%m.%Y %H:%M}t %h %t", L"Invalid CLF format ", "", 23,
       L"Timestamp formats which are scattered in the CLF format are not supported."},
      {L"%{%d.%m.%Y %H:%M}t %h %{%H:%M}t", errorIn, "Defined format is not supported:", 22,
       L"Timestamp is already defined before which is different from this definition."},
      {L"%{%d.%m.%Y %H:%M}t %", errorIn, "Invalid timestamp format in CLF format:", 20,
       L"Format specifier is expected after '%' sign."},
      {L"%{%d.%m.%Y %H:%M}t %{x", errorIn, "Invalid timestamp format in CLF format:", 20,
       L"Cannot find closing } character in the format."},
      {L"%{%d.%m.%Y %H:%M}t %{x}", errorIn, "Invalid timestamp format in CLF format:", 23,
       L"No format specifier after closing } character in the format."},
      {L"%{%Y-%m-%d}t", L"Cannot find hour specifier for ", "Cannot parse timestamps with such format.", 0, L""},
      {L"%{%d.%m.%Y %H:%Q}t", L"Invalid timestamp format for ", "Cannot parse timestamps with such format:", 13,
       L"Format specifier 'Q' is not supported."},
      {L"%{}t", L"Cannot find month specifier for ", "Cannot parse timestamps with such format.", 0, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format.begin(), c.format.end()));
    try {
      // The call has to throw. Reaching the next line means that the format was accepted, and that
      // is the failure.
      ClfWithFormat(c.format);
      ADD_FAILURE() << "accepted";
    } catch (const BaseParser::ConfigError& e) {
      EXPECT_EQ(e.GetLead(), c.lead);
      EXPECT_EQ(e.GetOption(), L"format");
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.GetPosition(), c.position);
      EXPECT_EQ(e.GetHint(), c.hint);
    }
  }
  // A field name that no field may take.
  EXPECT_THROW(ClfWithFormat(L"%{Text}i"), BaseParser::ConfigError);
}

// Runs the parser as configured sections use it. In the results, fields are sorted by name and
// "@12/5" means offset 12, length 5. The timestamp has no span and shows 0/0.
TEST(CLFParser, ThroughTheManager) {
  ScopedTimeZone zone("UTC0", UtcSeconds(2015, 6, 15, 12));
  // Has to exist before Configure, since the complaint about "bad" is logged while the sections
  // are read.
  LogCapture log;
  // "child" has no format of its own and takes the one of "web", then drops the host field. "bad"
  // is refused for its missing delimiter, and the other two sections are still defined.
  ParserManager::Configure(ParserTree({
      {L"web", {{L"base_parser", L"clf"}, {L"format", L" %h \"%r\" %{Host}i "}}},
      {L"child", {{L"base_parser", L"web"}, {L"exclude_fields", L"host"}}},
      {L"bad", {{L"base_parser", L"clf"}, {L"format", L"%h%l"}}},
  }));
  // Positions of spans inside the text; a decoded request keeps the span of the raw text.
  EXPECT_EQ(RunParser(L"clf", kDefaultLine),
            "remote_auth_user=[frank]@12/5; remote_host=[127.0.0.1]@0/9; remote_log_name=[-]@10/1; "
            "request=[GET /apache_pb.gif HTTP/1.0]@48/27; response_size=2326@81/4; status_code=200@77/3; "
            "timestamp=2000-10-10T20:55:36@0/0");
  // The raw request "GET /%7Ex HTTP/1.1" starts at 3, after the opening quote, and is 18 bytes
  // long. Its decoded value has 16 because "%7E" turns into "~", so the length of the value and
  // that of the span differ.
  EXPECT_EQ(RunParser(L"web", "a \"GET /%7Ex HTTP/1.1\" example.org"),
            "host=[example.org]@23/11; remote_host=[a]@0/1; request=\"GET /~x HTTP/1.1\"@3/18");
  EXPECT_EQ(RunParser(L"child", "a \"GET /%7Ex HTTP/1.1\" example.org"),
            "remote_host=[a]@0/1; request=\"GET /~x HTTP/1.1\"@3/18");
  EXPECT_EQ(RunParser(L"bad", "a b"), "<none>");
  // The caret is indented by six blanks: four for the margin and two for position 2 of the refused
  // format.
  EXPECT_TRUE(
      log.Contains("Error in configuration option 'format' in section [parser|bad]: Invalid CLF format:\r\n"
                   "    %h%l\r\n"
                   "      ^----- Delimiter is expected before '%' sign."))
      << log.Text();
}

// Warnings about a line appear with the debug option on. They quote the input without its line end
// and place a caret under the point where matching stopped.
TEST(CLFParser, DebugWarningsShowInputAndFormat) {
  ScopedTimeZone zone("UTC0", UtcSeconds(2015, 6, 15, 12));
  ParserManager::Configure(ParserTree({
      {L"quiet", {{L"base_parser", L"clf"}}},
      {L"loud", {{L"base_parser", L"clf"}, {L"debug", L"yes"}}},
      {L"timed", {{L"base_parser", L"clf"}, {L"debug", L"yes"}, {L"format", L"%h [%{%d.%m.%Y %H:%M}t]"}}},
      {L"named", {{L"base_parser", L"clf"}, {L"debug", L"yes"}, {L"format", L"%h \"%{Referer}i\""}}},
  }));
  {
    // The inner scope ends this capture before the loop below opens its own.
    LogCapture log;
    EXPECT_EQ(RunParser(L"quiet", "h - - [x] \"GET / HTTP/1.0\" 200 1"), "");
    // Text beyond the format costs no fields: the result equals that of the line without " extra",
    // and without debug it passes silently.
    EXPECT_EQ(RunParser(L"quiet", kDefaultLine + " extra"), RunParser(L"clf", kDefaultLine));
    EXPECT_FALSE(log.Contains("<warng>")) << log.Text();
  }
  struct Case {
    std::wstring parser;
    std::string line;
    std::string warning;
  };
  // The warning shows the compiled format, so the configured "%>s" appears as "%s" and caret
  // positions count in this shorter text.
  const std::string defaultFormat = "\"%h %l %u %t \"%r\" %s %b\"";
  // Caret columns are four blanks of margin, one quote and the offset. The first input is 44
  // characters without its line end, hence 49; the format stops at offset 16, the blank before
  // "%s", hence 21. In "timed" the "x" is at offset 15, hence 20: the hour was read as "1" and a
  // colon had to follow.
  const Case cases[] = {
      {L"loud", "h - - [2015-03-04 10:11:12] \"GET / HTTP/1.0\"\r\n",
       "Parser 'loud' error:\r\n    Failed to parse the following input:\r\n"
       "    \"h - - [2015-03-04 10:11:12] \"GET / HTTP/1.0\"\"\r\n" +
           std::string(49, ' ') +
           "^----- character sequence ' ' was expected but 'end of log' encountered instead.\r\n"
           "    The above input does not match the expected format:\r\n    " +
           defaultFormat + "\r\n" + std::string(21, ' ') + "^----- cannot continue matching starting from here."},
      {L"loud", "h - - [x] \"GET / HTTP/1.0\" 200 1",
       "Parser 'loud' error: Failed to extract value for the field 'timestamp':\r\n"
       "    Failed to parse the following input:\r\n"
       "    \"h - - [x] \"GET / HTTP/1.0\" 200 1\"\r\n" +
           std::string(12, ' ') +
           "^----- Cannot parse timestamp\r\n"
           "    Timestamp of the above input does not match the expected timestamp format: \r\n"},
      {L"timed", "h [04.03.2015 1x:00]",
       "Parser 'timed' error: Failed to extract value for the field 'timestamp':\r\n"
       "    Failed to parse the following input:\r\n"
       "    \"h [04.03.2015 1x:00]\"\r\n" +
           std::string(20, ' ') +
           "^----- ':' was expected but 'x' encountered instead.\r\n"
           "    Timestamp of the above input does not match the expected timestamp format: %d.%m.%Y %H:%M\r\n" +
           std::string(41, ' ') + "cannot continue matching starting from here. -----^"},
      {L"loud", "h - - [2015-03-04 10:11:12] \"FOO / HTTP/1.0\" 200 1",
       "^----- Cannot parse the request. Invalid method specified in the request. Inconsistent data is detected for "
       "the format specifier 'r'. Failed to extract value for the field 'request'"},
      {L"loud", "h - - [2015-03-04 10:11:12] \"GET / HTTP/1.0\" x 1",
       "^----- Value was expected to exist in this position for format specifier 's'. Failed to extract value for "
       "the field 'status_code'"},
      {L"named", "h \"\"",
       "^----- Value was expected to exist in this position for format specifier 'i'. Failed to extract value for "
       "the field 'referer'"},
      {L"named", "h \"",
       "^----- Incomplete log received. Cannot continue parsing process. Inconsistent data is detected for the "
       "format specifier 'i'. Failed to extract value for the field 'referer'"},
      {L"loud", kDefaultLine + " \"-\"",
       "Parser 'loud' could not completely parse the log. Log entry contains more fields than specified in the "
       "format:\t" +
           defaultFormat + "\r\n    \"" + kDefaultLine + " \"-\"\"\r\n" + std::string(27, ' ') +
           "This part of log did not pass through the defined format. -----^"},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so that a warning from an earlier line cannot satisfy the check
    // for this one.
    LogCapture log;
    const std::string fields = RunParser(c.parser, c.line);
    // Looks for a part of the log, so rows may give just the end of a message and leave out the
    // quoted input.
    EXPECT_TRUE(log.Contains(c.warning)) << c.line << "\n" << log.Text();
    EXPECT_TRUE(log.Contains("<warng>")) << log.Text();
  }
}
