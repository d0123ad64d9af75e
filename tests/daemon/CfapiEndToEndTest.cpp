// The agent program in the console, from a watched log file to the fake central server on 127.0.0.1 over
// the default transport.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/CertMaker.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeCentralServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tqtest::AllLogs;
using tqtest::FakeCentralServer;
using tqtest::WaitFor;

namespace {

constexpr const char* kIngestPath = "/api/v1/messages/ingest/";

std::vector<std::string> Texts(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

void AppendLines(const fs::path& path, const std::vector<std::string>& texts) {
  std::string bytes;
  for (const auto& t : texts) bytes += t + "\n";
  tqtest::AppendFile(path, bytes);
}

FakeCentralServer::Reply Accepted(bool closeAfter = false) {
  FakeCentralServer::Reply reply = FakeCentralServer::Answer(200, R"({"status":"ok"})");
  reply.closeAfter = closeAfter;
  return reply;
}

// The texts of the events in the batches that the server accepted, in arrival order.
std::vector<std::string> Delivered(const FakeCentralServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.Requests()) {
    if (r.path.rfind(kIngestPath, 0) != 0 || r.replied != 200) continue;
    rapidjson::Document body;
    body.Parse(r.body.c_str(), r.body.size());
    if (body.HasParseError() || !body.IsObject() || !body.HasMember("messages") || !body["messages"].IsArray()) {
      out.push_back("<unreadable batch>");
      continue;
    }
    for (const auto& m : body["messages"].GetArray()) {
      out.push_back(m.HasMember("text") && m["text"].IsString() ? m["text"].GetString() : "<no text>");
    }
  }
  return out;
}

class CfapiEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_ / "data";
    logs_ = tmp_ / "logs";
    log_ = logs_ / "app.log";
    fs::create_directories(data_);
    fs::create_directories(logs_);
    tqtest::AppendFile(log_, "");
  }

  fs::path AgentLogs() const { return data_ / "log"; }
  std::string LogTail() const {
    const std::string text = AllLogs(AgentLogs());
    return text.size() > 20000 ? text.substr(text.size() - 20000) : text;
  }

  // Only the server's host and port: everything else of the section at its default.
  void WriteConfig(const FakeCentralServer& server, const std::string& extra = "") {
    tqtest::WriteFile(
        data_ / "tqagent.ini",
        "[logging]\ndebug_level = 1\n[server]\nhostname = 127.0.0.1\nport = " + std::to_string(server.port()) + "\n" +
            extra + "[filelog|web]\ndirectory = " + logs_.string() + "\ninclude = app.log\n");
  }

  void Start() {
    agent_ = std::make_unique<tqtest::ChildProcess>(
        std::vector<std::string>{TQWINSVC_PATH, "--console", "--datadir", data_.string(), "--logdir",
                                 AgentLogs().string()},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", (tmp_ / "xdg").string()},
                                           {"TQ_EVENTLOG_DIR", (tmp_ / "eventlog").string()},
                                           {"TQ_SERVICE_NAME", ""},
                                           {"NOTIFY_SOCKET", ""}});
    ASSERT_TRUE(agent_->WaitForOutput("Press 'Q' to stop\n")) << agent_->Output();
    ASSERT_TRUE(WaitFor([&] {
      return tqtest::CountOf(AllLogs(AgentLogs()), "AgentDaemon configured successfully") > runs_;
    })) << LogTail();
    ++runs_;
  }

  void Stop() {
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0) << agent_->Output();
    agent_.reset();
  }

  // Waits for the expected texts, stops the agent (so that late repeats would have arrived) and compares.
  void StopAndExpectExactly(const FakeCentralServer& server, const std::vector<std::string>& expected,
                            std::chrono::milliseconds timeout = 20s) {
    EXPECT_TRUE(WaitFor([&] { return Delivered(server).size() >= expected.size(); }, timeout, 20ms))
        << Delivered(server).size() << " of " << expected.size() << "\n"
        << LogTail();
    Stop();
    EXPECT_EQ(Delivered(server), expected);
  }

  tqtest::TempDir tmp_;
  fs::path data_;
  fs::path logs_;
  fs::path log_;
  std::unique_ptr<tqtest::ChildProcess> agent_;
  size_t runs_ = 0;
};

}  // namespace

// HTTPS by default, with the server's self-signed certificate of the product's name taken on first use and
// pinned; plain HTTP with ssl = no.
TEST_F(CfapiEndToEnd, LinesArriveOverHttpsByDefaultAndOverHttpWithSslOff) {
  const tqtest::TestCert cert = tqtest::MakeSelfSigned({{"Ostwin Pellion Tessaro"}, {}, {}, {}});
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    FakeCentralServer::Options options;
    options.tls = tls;
    options.certPem = cert.certPem;
    options.keyPem = cert.keyPem;
    FakeCentralServer server(options);
    server.SetReply("/api/v1/agent/status/", FakeCentralServer::Answer(200, "{}"));
    server.SetReply("/api/v1/agent/config/", FakeCentralServer::Answer(304));
    server.SetReply(kIngestPath, Accepted());
    WriteConfig(server, tls ? "" : "ssl = no\n");
    Start();
    const std::vector<std::string> texts = Texts(tls ? "secure line " : "plain line ", 0, 50);
    AppendLines(log_, texts);
    StopAndExpectExactly(server, texts);
    EXPECT_EQ(server.Handshakes() > 0, tls);
    if (tls) {
      EXPECT_EQ(tqtest::ReadFile(data_ / "cert" / "127.0.0.1.crt"), cert.certPem);
    }
  }
}

TEST_F(CfapiEndToEnd, EveryLineOnceAcrossARestart) {
  FakeCentralServer server;
  server.SetReply("/api/v1/agent/status/", FakeCentralServer::Answer(200, "{}"));
  server.SetReply("/api/v1/agent/config/", FakeCentralServer::Answer(304));
  server.SetReply(kIngestPath, Accepted());
  WriteConfig(server, "ssl = no\n");
  Start();
  std::vector<std::string> expected = Texts("first ", 0, 3000);
  AppendLines(log_, expected);
  // Stopped while lines are still on their way.
  ASSERT_TRUE(WaitFor([&] { return !Delivered(server).empty(); }, 20s)) << LogTail();
  Stop();
  const std::vector<std::string> stopped = Texts("while stopped ", 0, 20);
  AppendLines(log_, stopped);
  expected.insert(expected.end(), stopped.begin(), stopped.end());
  Start();
  const std::vector<std::string> second = Texts("second ", 0, 20);
  AppendLines(log_, second);
  expected.insert(expected.end(), second.begin(), second.end());
  StopAndExpectExactly(server, expected);
}

// A server error makes the agent wait 5 to 14 s before it connects again; a connection closed without an
// answer is retried at once; every answer closes its connection.
TEST_F(CfapiEndToEnd, EveryLineOnceThroughAServerErrorAndClosedConnections) {
  FakeCentralServer server;
  FakeCentralServer::Reply status = FakeCentralServer::Answer(200, "{}");
  status.closeAfter = true;
  server.SetReply("/api/v1/agent/status/", status);
  server.SetReply("/api/v1/agent/config/", FakeCentralServer::Answer(304));
  server.SetReplies(kIngestPath,
                    {Accepted(true), FakeCentralServer::Answer(500), FakeCentralServer::Close(), Accepted(true)});
  WriteConfig(server, "ssl = no\n");
  Start();
  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round) {
    const std::vector<std::string> batch = Texts("round " + std::to_string(round) + " line ", 0, 10);
    AppendLines(log_, batch);
    expected.insert(expected.end(), batch.begin(), batch.end());
    ASSERT_TRUE(WaitFor([&] { return Delivered(server).size() >= expected.size(); }, 30s, 20ms))
        << Delivered(server).size() << " of " << expected.size() << "\n"
        << LogTail();
  }
  StopAndExpectExactly(server, expected);
  EXPECT_GE(server.Connections(), 4);
  const std::string log = AllLogs(AgentLogs());
  EXPECT_NE(log.find("Unexpected response code: 500"), std::string::npos);
  EXPECT_NE(log.find("CurlConnection::Ingest: empty response - "), std::string::npos);
}
