// The agent program in the console, from a watched log file to a syslog receiver on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/syslog/SyslogConnection.h"
#include "common/utils/HostName.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/CertMaker.h"
#include "tests/support/Delivery.h"
#include "tests/support/SyslogSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using tqtest::SyslogSink;
namespace fs = std::filesystem;
using tqtest::AppendLines;
using tqtest::MessageTexts;
using tqtest::NumberedTexts;
using tqtest::WaitFor;

namespace {

const std::string kBom = "\xEF\xBB\xBF";

void Append(const fs::path& path, const std::string& bytes) { tqtest::AppendFile(path, bytes); }

// A header field as the syslog line carries it: at most `max` bytes, each outside 33..126 as "_", "-" when empty.
std::string HeaderField(const std::string& value, size_t max) {
  std::string out = value.substr(0, max);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126) c = '_';
  }
  return out.empty() ? "-" : out;
}

class SyslogEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs_);
    Append(log_, "");
  }

  std::string AgentLog() const { return agent_.Log(); }
  std::string LogTail() const { return agent_.LogTail(); }

  void WriteConfig(const std::string& server, const std::string& filelog = "") {
    tqtest::WriteFile(data_ / "tqagent.ini",
                      "[logging]\ndebug_level = 2\n[server]\nproto = syslog\n"
                      "hostname = 127.0.0.1\n" +
                          server + "[filelog|web]\ndirectory = " + logs_.string() + "\ninclude = app.log\n" + filelog);
  }
  void WritePlainConfig(const SyslogSink& sink, const std::string& filelog = "") {
    WriteConfig("port = " + std::to_string(sink.port()) + "\nssl = no\n", filelog);
  }

  void Start() { ASSERT_TRUE(agent_.Start()); }

  // Stops as a service manager would; answers how long the agent took to end.
  std::chrono::milliseconds Stop() {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(agent_.StopBySignal(), 0) << agent_.Output();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  }

  // Waits for the expected lines, stops the agent (so that late repeats would have arrived) and compares.
  void StopAndExpectExactly(const SyslogSink& sink, const std::vector<std::string>& expected) {
    EXPECT_TRUE(sink.WaitForLines(expected.size(), 30s)) << sink.LineCount() << " of " << expected.size() << "\n"
                                                         << LogTail();
    Stop();
    EXPECT_EQ(MessageTexts(sink.Lines()), expected);
  }

  tqtest::TempDir tmp_;
  tqtest::AgentProcess agent_{TQWINSVC_PATH, tmp_.path()};
  const fs::path data_ = agent_.DataDir();
  const fs::path logs_ = tmp_ / "logs";
  const fs::path log_ = logs_ / "app.log";
};

// The structured-data parameters of a received line without "filepath", as "name=value; ...", by
// the log file the line came from.
std::map<std::string, std::string> ParamsByFile(const std::vector<std::string>& lines) {
  static const std::regex param(R"re(([^ =\]"]+)="((?:[^"\\]|\\.)*)")re");
  std::map<std::string, std::string> out;
  for (const auto& line : lines) {
    const size_t begin = line.find("[tqagent@4259 ");
    const size_t end = line.find("] " + kBom);
    if (begin == std::string::npos || end == std::string::npos) continue;
    const std::string element = line.substr(begin, end - begin);
    std::string file;
    std::string params;
    for (std::sregex_iterator m(element.begin(), element.end(), param), last; m != last; ++m) {
      if ((*m)[1] == "filepath") {
        file = fs::path((*m)[2].str()).filename().string();
        continue;
      }
      if (!params.empty()) params += "; ";
      params += (*m)[1].str() + "=" + (*m)[2].str();
    }
    out[file] = params;
  }
  return out;
}

}  // namespace

TEST_F(SyslogEndToEnd, TcpLinesArriveOnceInOrderAsRfc5424) {
  SyslogSink sink;
  // A tag gives a second parameter after "filepath", with a backslash the value must double.
  WritePlainConfig(sink, "tags = {\"zone\": \"eu\\\\west\"}\n");
  Start();
  const auto before = std::chrono::system_clock::now();
  const std::vector<std::string> texts = NumberedTexts("tcp line ", 0, 50);
  AppendLines(log_, texts);
  ASSERT_TRUE(sink.WaitForLines(texts.size(), 30s)) << LogTail();
  const auto after = std::chrono::system_clock::now();
  StopAndExpectExactly(sink, texts);

  // facility 1 (user) * 8 + severity 6 (informational), version 1, the collection time in UTC, the host
  // name, no application name, process id or message id, then the parameters in the order of their names.
  const std::string line = sink.Lines().front();
  const std::regex shape(R"(<14>1 (\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d{6})?Z (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  const auto stamp = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_GE(stamp, std::chrono::time_point_cast<std::chrono::seconds>(before) - 1s) << line;
  EXPECT_LE(stamp, after) << line;
  if (m[7].matched) {
    EXPECT_NE(m[7].str(), ".000000");
  }
  EXPECT_EQ(m[8].str(), HeaderField(tqagent::ResolveHostName(), 255) + " - - - [tqagent@4259 filepath=\"" +
                            log_.string() + "\" zone=\"eu\\\\west\"] " + kBom + "tcp line 0");
}

TEST_F(SyslogEndToEnd, TlsWithOwnAuthorityDeliversLines) {
  const tqtest::TestCert ca = tqtest::MakeCa("Test Syslog CA");
  const tqtest::TestCert leaf = tqtest::MakeLoopbackLeaf(ca);
  const fs::path caFile = tmp_ / "ca.pem";
  ca.SaveCert(caFile);
  SyslogSink::Options options;
  options.tls = true;
  options.certPem = leaf.certPem;
  options.keyPem = leaf.keyPem;
  SyslogSink sink(options);
  WriteConfig("port = " + std::to_string(sink.port()) + "\nssl = yes\nssl_ca_path = " + caFile.string() + "\n");
  Start();
  const std::vector<std::string> texts = NumberedTexts("tls line ", 0, 20);
  AppendLines(log_, texts);
  StopAndExpectExactly(sink, texts);
  EXPECT_GE(sink.Handshakes(), 1);
  // The accepted certificate is pinned for the host in the data folder.
  EXPECT_EQ(tqtest::ReadFile(data_ / "cert" / "127.0.0.1.crt"), leaf.certPem);
}

TEST_F(SyslogEndToEnd, EveryLineOnceAcrossARestart) {
  SyslogSink sink;
  WritePlainConfig(sink);
  Start();
  std::vector<std::string> expected = NumberedTexts("first ", 0, 3000);
  AppendLines(log_, expected);
  // Stopped while lines are still on their way.
  ASSERT_TRUE(sink.WaitForLines(1, 30s)) << LogTail();
  Stop();
  const std::vector<std::string> stopped = NumberedTexts("while stopped ", 0, 20);
  AppendLines(log_, stopped);
  expected.insert(expected.end(), stopped.begin(), stopped.end());
  Start();
  const std::vector<std::string> second = NumberedTexts("second ", 0, 20);
  AppendLines(log_, second);
  expected.insert(expected.end(), second.begin(), second.end());
  StopAndExpectExactly(sink, expected);
  EXPECT_GE(sink.Connections(), 2);
}

// A live edit that does not parse (here one byte that is not UTF-8, in a comment) is reported, and the
// agent goes on with the configuration it runs: the same file read, the same receiver.
TEST_F(SyslogEndToEnd, EditThatDoesNotParseKeepsTheRunningConfiguration) {
  SyslogSink sink;
  WritePlainConfig(sink);
  Start();
  std::vector<std::string> expected = NumberedTexts("before ", 0, 3);
  AppendLines(log_, expected);
  ASSERT_TRUE(sink.WaitForLines(expected.size(), 30s)) << LogTail();
  const std::string effective = tqtest::ReadFile(data_ / "tqagent-effective.ini");

  tqtest::WriteFile(tmp_ / "edited.ini", tqtest::ReadFile(data_ / "tqagent.ini") + "; caf\xE9\n");
  fs::rename(tmp_ / "edited.ini", data_ / "tqagent.ini");
  ASSERT_TRUE(WaitFor([&] { return AgentLog().find("Keeping the current configuration") != std::string::npos; }, 30s))
      << LogTail();
  EXPECT_NE(AgentLog().find("Cannot parse config from " + (data_ / "tqagent.ini").string() + ". "), std::string::npos);
  const std::vector<std::string> after = NumberedTexts("after ", 0, 3);
  AppendLines(log_, after);
  expected.insert(expected.end(), after.begin(), after.end());
  StopAndExpectExactly(sink, expected);
  EXPECT_EQ(tqtest::ReadFile(data_ / "tqagent-effective.ini"), effective);
}

TEST_F(SyslogEndToEnd, EveryLineOnceWhenTheReceiverClosesTheConnection) {
  // Each connection is closed by the receiver after its third line.
  SyslogSink::Options options;
  options.mode = SyslogSink::Mode::CloseAfterLines;
  options.closeAfter = 3;
  SyslogSink sink(options);
  WritePlainConfig(sink);
  Start();
  std::vector<std::string> expected;
  for (int round = 0; round < 4; ++round) {
    const std::vector<std::string> batch = NumberedTexts("round " + std::to_string(round) + " line ", 0, 5);
    AppendLines(log_, batch);
    expected.insert(expected.end(), batch.begin(), batch.end());
    ASSERT_TRUE(sink.WaitForLines(expected.size(), 30s)) << LogTail();
    ASSERT_TRUE(sink.WaitForConnections(round + 2, 30s)) << LogTail();
  }
  StopAndExpectExactly(sink, expected);
  EXPECT_EQ(sink.PartialLines(), 0);
  // The agent connected anew at once: each closed connection had delivered, so there was no back-off.
  EXPECT_EQ(AgentLog().find("Postpone connection by "), std::string::npos) << LogTail();
}

TEST_F(SyslogEndToEnd, StopsPromptlyAgainstAReceiverThatStoppedReading) {
  SyslogSink::Options options;
  options.mode = SyslogSink::Mode::StopReading;
  options.receiveBuffer = 4096;
  SyslogSink sink(options);
  WritePlainConfig(sink);
  Start();
  ASSERT_TRUE(sink.WaitForConnections(1, 30s));
  // Lines until the socket is full: the kernel's send buffer may grow to megabytes, so the connection
  // passing its high watermark once proves nothing. Full is: held in SENDING, and no write completes.
  const std::string filler(4000, 'x');
  const std::string stateText = "Connection state changed to ";
  bool full = false;
  size_t completions = 0;
  int stalledPolls = 0;
  // The first chunk covers the largest send buffer the kernel gives; later ones add a megabyte each.
  size_t sendBufferMax = 4u << 20;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> sendBufferMax >> sendBufferMax >> sendBufferMax;
  for (int chunk = 0; chunk < 24 && !full; ++chunk) {
    const size_t lines = chunk == 0 ? sendBufferMax / filler.size() + 250 : 250;
    std::string bytes;
    for (size_t i = 0; i < lines; ++i)
      bytes += "stalled " + std::to_string(chunk) + "." + std::to_string(i) + " " + filler + "\n";
    Append(log_, bytes);
    for (int i = 0; i < 6 && !full; ++i) {
      std::this_thread::sleep_for(250ms);
      const std::string text = AgentLog();
      const size_t last = text.rfind(stateText);
      const size_t now = tqtest::CountOf(text, "HandleWrite");
      const bool stalled =
          last != std::string::npos && text.compare(last + stateText.size(), 7, "SENDING") == 0 && now == completions;
      stalledPolls = stalled ? stalledPolls + 1 : 0;
      full = stalledPolls >= 2;
      completions = now;
    }
  }
  ASSERT_TRUE(full) << LogTail();
  const auto took = Stop();
  // The outstanding write is given up after the drain time; nothing else may hold the stop, nor wait twice.
  const auto drain = tqagent::SyslogTimeouts().drain;
  EXPECT_LT(took, 2 * drain) << LogTail();
  // A stall is seen only as time without progress: a starved agent, or a send buffer that the kernel
  // still grew, may yet complete the write, which then ends the connection without the drain.
  const std::string text = AgentLog();
  const bool drained = text.find("Outstanding write did not complete within " + std::to_string(drain.count()) +
                                 " ms while disconnecting. Closing connection.") != std::string::npos;
  const bool completed = text.find("HandleWrite state = DISCONNECTING, closing connection") != std::string::npos;
  EXPECT_TRUE(drained || completed) << LogTail();
}

// Parsed fields reach the receiver: the event time from the line (read in the agent's zone, UTC+5:30)
// in the header, the syslog parser's application name as the header's, every other field as a
// parameter.
TEST_F(SyslogEndToEnd, ParsedFieldsAndEventTimeOnTheWire) {
  agent_.SetEnv("TZ", "XST-5:30");
  SyslogSink sink;
  const fs::path sysLog = logs_ / "sys.log";
  const fs::path ltsvLog = logs_ / "ltsv.log";
  auto section = [&](const std::string& name, const fs::path& file, const std::string& parser) {
    return "[filelog|" + name + "]\ndirectory = " + logs_.string() + "\ninclude = " + file.filename().string() +
           "\nparser = " + parser + "\n";
  };
  WritePlainConfig(sink, "parser = auto\n" + section("sys", sysLog, "sys") + section("ltsv", ltsvLog, "stamped") +
                             "[parser|sys]\nbase_parser = syslog\nmessage_decoder = auto\n"
                             "[parser|stamped]\nbase_parser = ltsv\nfield_decoder = {\"timestamp\":\"timestamp\"}\n");
  for (const fs::path& p : {sysLog, ltsvLog}) Append(p, "");
  Start();
  const std::string autoText = "user=bob 2015-03-04 10:11:12 action=login";
  const std::string sysText = "Mar  4 10:11:12 2015 web01 sshd[231]: Accepted key user=alice";
  const std::string ltsvText = "timestamp:2015-03-04 10:11:12.250\tstatus:200\tpath:/a \"b\"";
  Append(log_, autoText + "\n");
  Append(sysLog, sysText + "\n");
  Append(ltsvLog, ltsvText + "\n");
  ASSERT_TRUE(sink.WaitForLines(3, 30s)) << LogTail();
  Stop();

  const std::string host = HeaderField(tqagent::ResolveHostName(), 255);
  std::vector<std::string> expected = {
      "<14>1 2015-03-04T04:41:12Z " + host + " - - - [tqagent@4259 action=\"login\" filepath=\"" + log_.string() +
          "\" user=\"bob\"] " + kBom + autoText,
      "<14>1 2015-03-04T04:41:12Z " + host + " sshd - - [tqagent@4259 filepath=\"" + sysLog.string() +
          "\" user=\"alice\"] " + kBom + sysText,
      "<14>1 2015-03-04T04:41:12.250000Z " + host + " - - - [tqagent@4259 filepath=\"" + ltsvLog.string() +
          "\" path=\"/a \\\"b\\\"\" status=\"200\"] " + kBom + ltsvText,
  };
  std::vector<std::string> lines = sink.Lines();
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

TEST_F(SyslogEndToEnd, EachParserGivesItsFieldsToTheEventsItSends) {
  SyslogSink sink;
  agent_.SetEnv("QUENZA_AGENT_JSONPARSER_FEATURE", "1");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"cols.csv", "cols"}, {"doc.json", "doc"}, {"head.rx", "head"}};
  std::string sections = "parser = pairs\n";
  for (const auto& [file, parser] : files) {
    Append(logs_ / file, "");
    sections += "[filelog|" + parser + "]\ndirectory = " + logs_.string() + "\ninclude = " + file +
                "\nparser = " + parser + "\n";
  }
  sections +=
      "[parser|pairs]\nbase_parser = kvp\nfields = *\n"
      "[parser|cols]\nbase_parser = csv\nfields = host,msg,n\nfield_decoder = {\"msg\":\"pairs\"}\n"
      "[parser|doc]\nbase_parser = json\n"
      "[parser|head]\nbase_parser = regex\nformat = ^(?<lvl>\\w+) (?<rest>.*)$\n"
      "field_rename = {\"lvl\":\"level\"}\nnext_parser = pairs\n";
  WritePlainConfig(sink, sections);
  Start();
  Append(log_, "user=bob id=7 note=\"a b\"\n");
  Append(logs_ / "cols.csv", "web01,\"a=1 b=x\",5\n");
  Append(logs_ / "doc.json", R"({"user":{"name":"B\u00f6b"},"n":18446744073709551615,"tags":["x","y"],"s":"q\"t"})"
                             "\n");
  Append(logs_ / "head.rx", "WARN disk=sda1 used=93%\n");
  ASSERT_TRUE(sink.WaitForLines(4, 30s)) << LogTail();
  Stop();

  // Values taken from the text are sent as the text at their positions.
  const std::map<std::string, std::string> expected = {
      {"app.log", "id=7; note=a b; user=bob"},
      {"cols.csv", "a=1; b=x; host=web01; msg=a=1 b=x; n=5"},
      {"doc.json", "n=18446744073709551615; s=q\\\"t; tags0=x; tags1=y; user_name=B\u00f6b"},
      {"head.rx", "disk=sda1; level=WARN; rest=disk=sda1 used=93%; used=93%"},
  };
  EXPECT_EQ(ParamsByFile(sink.Lines()), expected) << LogTail();
}

TEST_F(SyslogEndToEnd, JsonParserNeedsItsFeatureGate) {
  SyslogSink sink;
  agent_.SetEnv("QUENZA_AGENT_JSONPARSER_FEATURE", "");
  agent_.SetEnv("QUENZA_AGENT_ALL_FEATURES_ENABLED", "");
  WritePlainConfig(sink, "parser = doc\n[parser|doc]\nbase_parser = json\n");
  Start();
  Append(log_, "{\"a\":1}\n");
  StopAndExpectExactly(sink, {"{\"a\":1}"});
  EXPECT_EQ(ParamsByFile(sink.Lines()), (std::map<std::string, std::string>{{"app.log", ""}}));
  EXPECT_NE(AgentLog().find("Unknown parser 'json'. Cannot find parser definition section [parser|json]"),
            std::string::npos)
      << LogTail();
}

// An access log read by a common-log-format parser of the configuration: every field of a matching
// line as a parameter (numbers too, the request decoded), the line's time in the header; a line that
// does not fit the format goes out without parsed fields.
TEST_F(SyslogEndToEnd, AccessLogFieldsOnTheWire) {
  SyslogSink sink;
  WritePlainConfig(sink,
                   "parser = access\n"
                   "[parser|access]\nbase_parser = clf\n"
                   "format = %h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\"\n");
  Start();
  const std::vector<std::string> texts = {
      "192.0.2.1 - alice [04/Mar/2015:10:11:12 +0100] \"GET /a%20b?q=%C3%A9 HTTP/1.1\" 200 512 \"-\" \"curl/8.0\"",
      "192.0.2.2 - - [04/Mar/2015:10:11:13 +0100] \"BREW /pot HTTP/1.1\" 418 0 \"-\" \"teapot\"",
      "198.51.100.7 - - [04/Mar/2015:10:11:14 -0500] \"POST /login HTTP/1.1\" 302 - \"https://example.org/\" "
      "\"Mozilla/5.0 (X11)\"",
  };
  AppendLines(log_, texts);
  ASSERT_TRUE(sink.WaitForLines(texts.size(), 30s)) << LogTail();
  Stop();

  const std::string host = HeaderField(tqagent::ResolveHostName(), 255);
  const std::string file = "filepath=\"" + log_.string() + "\"";
  const std::vector<std::string> lines = sink.Lines();
  ASSERT_EQ(lines.size(), texts.size());
  EXPECT_EQ(lines[0], "<14>1 2015-03-04T09:11:12Z " + host + " - - - [tqagent@4259 " + file +
                          " referer=\"-\" remote_auth_user=\"alice\" remote_host=\"192.0.2.1\" remote_log_name=\"-\""
                          " request=\"GET /a b?q=\xC3\xA9 HTTP/1.1\" response_size=\"512\" status_code=\"200\""
                          " user_agent=\"curl/8.0\"] " +
                          kBom + texts[0]);
  // An unknown method: no fields at all, and the collection time in the header.
  EXPECT_NE(lines[1].find(" - - - [tqagent@4259 " + file + "] " + kBom + texts[1]), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("2015-03-04"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "<14>1 2015-03-04T15:11:14Z " + host + " - - - [tqagent@4259 " + file +
                          " referer=\"https://example.org/\" remote_auth_user=\"-\" remote_host=\"198.51.100.7\""
                          " remote_log_name=\"-\" request=\"POST /login HTTP/1.1\" response_size=\"-\""
                          " status_code=\"302\" user_agent=\"Mozilla/5.0 (X11)\"] " +
                          kBom + texts[2]);
}
