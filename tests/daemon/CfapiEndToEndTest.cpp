// The agent program in the console, from a watched log file to the fake central server on 127.0.0.1 over
// the default transport.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/AgentProcess.h"
#include "tests/support/CertMaker.h"
#include "tests/support/Delivery.h"
#include "tests/support/FakeCentralServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tqtest::Accepted;
using tqtest::DeliveredTexts;
using tqtest::FakeCentralServer;
using tqtest::kIngestPath;
using tqtest::NumberedTexts;
using tqtest::WaitFor;

namespace {

class CfapiEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs_);
    tqtest::AppendFile(log_, "");
  }

  // Only the server's host and port: everything else of the section at its default.
  void WriteConfig(const FakeCentralServer& server, const std::string& extra = "") {
    tqtest::WriteFile(
        data_ / "tqagent.ini",
        "[logging]\ndebug_level = 1\n[server]\nhostname = 127.0.0.1\nport = " + std::to_string(server.port()) + "\n" +
            extra + "[filelog|web]\ndirectory = " + logs_.string() + "\ninclude = app.log\n");
  }

  void Start() { ASSERT_TRUE(agent_.Start()); }
  void Stop() { EXPECT_EQ(agent_.StopBySignal(), 0) << agent_.Output(); }

  // Waits for the expected texts, stops the agent (so that late repeats would have arrived) and compares.
  void StopAndExpectExactly(const FakeCentralServer& server, const std::vector<std::string>& expected,
                            std::chrono::milliseconds timeout = 20s) {
    EXPECT_TRUE(WaitFor([&] { return DeliveredTexts(server).size() >= expected.size(); }, timeout, 20ms))
        << DeliveredTexts(server).size() << " of " << expected.size() << "\n"
        << agent_.LogTail();
    Stop();
    EXPECT_EQ(DeliveredTexts(server), expected);
  }

  tqtest::TempDir tmp_;
  tqtest::AgentProcess agent_{TQWINSVC_PATH, tmp_.path()};
  const fs::path data_ = agent_.DataDir();
  const fs::path logs_ = tmp_ / "logs";
  const fs::path log_ = logs_ / "app.log";
};

}  // namespace

// HTTPS by default, with the server's self-signed certificate of the product's name taken on first use and
// pinned; plain HTTP with ssl = no.
TEST_F(CfapiEndToEnd, LinesArriveOverHttpsByDefaultAndOverHttpWithSslOff) {
  const tqtest::TestCert cert = tqtest::DefaultNameSelfSigned();
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    FakeCentralServer::Options options;
    options.tls = tls;
    options.certPem = cert.certPem;
    options.keyPem = cert.keyPem;
    FakeCentralServer server(options);
    tqtest::ServeAsCentralServer(server);
    WriteConfig(server, tls ? "" : "ssl = no\n");
    Start();
    const std::vector<std::string> texts = NumberedTexts(tls ? "secure line " : "plain line ", 0, 50);
    tqtest::AppendLines(log_, texts);
    StopAndExpectExactly(server, texts);
    EXPECT_EQ(server.Handshakes() > 0, tls);
    if (tls) {
      EXPECT_EQ(tqtest::ReadFile(data_ / "cert" / "127.0.0.1.crt"), cert.certPem);
    }
  }
}

TEST_F(CfapiEndToEnd, EveryLineOnceAcrossARestart) {
  FakeCentralServer server;
  tqtest::ServeAsCentralServer(server);
  WriteConfig(server, "ssl = no\n");
  Start();
  std::vector<std::string> expected = NumberedTexts("first ", 0, 3000);
  tqtest::AppendLines(log_, expected);
  // Stopped while lines are still on their way.
  ASSERT_TRUE(WaitFor([&] { return !DeliveredTexts(server).empty(); }, 20s)) << agent_.LogTail();
  Stop();
  const std::vector<std::string> stopped = NumberedTexts("while stopped ", 0, 20);
  tqtest::AppendLines(log_, stopped);
  expected.insert(expected.end(), stopped.begin(), stopped.end());
  Start();
  const std::vector<std::string> second = NumberedTexts("second ", 0, 20);
  tqtest::AppendLines(log_, second);
  expected.insert(expected.end(), second.begin(), second.end());
  StopAndExpectExactly(server, expected);
}

// A server error, and a connection closed without an answer, each make the agent wait 5 to 14 s before it
// connects again and sends the same lines; every answer closes its connection.
TEST_F(CfapiEndToEnd, EveryLineOnceThroughAServerErrorAndClosedConnections) {
  FakeCentralServer server;
  FakeCentralServer::Reply status = FakeCentralServer::Answer(200, "{}");
  status.closeAfter = true;
  server.SetReply(tqtest::kStatusPath, status);
  // A request that gets no answer on a reused connection is sent again by libcurl itself.
  FakeCentralServer::Reply config = FakeCentralServer::Answer(304);
  config.closeAfter = true;
  server.SetReply(tqtest::kConfigPath, config);
  server.SetReplies(kIngestPath, {Accepted(true), FakeCentralServer::Answer(500), Accepted(true),
                                  FakeCentralServer::Close(), Accepted(true)});
  WriteConfig(server, "ssl = no\n");
  Start();
  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round) {
    const std::vector<std::string> batch = NumberedTexts("round " + std::to_string(round) + " line ", 0, 10);
    tqtest::AppendLines(log_, batch);
    expected.insert(expected.end(), batch.begin(), batch.end());
    ASSERT_TRUE(WaitFor([&] { return DeliveredTexts(server).size() >= expected.size(); }, 30s, 20ms))
        << DeliveredTexts(server).size() << " of " << expected.size() << "\n"
        << agent_.LogTail();
  }
  StopAndExpectExactly(server, expected);
  EXPECT_GE(server.Connections(), 4);
  const std::string log = agent_.Log();
  EXPECT_NE(log.find("Unexpected response code: 500"), std::string::npos);
  EXPECT_NE(log.find("CurlConnection::Ingest: empty response - "), std::string::npos);
}
