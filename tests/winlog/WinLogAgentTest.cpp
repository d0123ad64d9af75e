// The agent program in the console, from the event-log store to a syslog receiver and to the fake
// central server on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "eventlog/EventLogStore.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Delivery.h"
#include "tests/support/FakeCentralServer.h"
#include "tests/support/SyslogSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tqtest::DeliveredTexts;
using tqtest::FakeCentralServer;
using tqtest::SyslogSink;
using tqtest::WaitFor;

namespace {

const std::string kBom = "\xEF\xBB\xBF";

class WinLogAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = tqagent::EventLogStore::Open(storeDir_.string(), true);
    store_->Init();
  }

  std::string AgentLog() const { return agent_.Log(); }

  // server: the keys of the [server] section after the host.
  void WriteConfig(const std::string& server) {
    tqtest::WriteFile(data_ / "tqagent.ini", "[logging]\ndebug_level = 1\n[server]\nhostname = 127.0.0.1\n" + server +
                                                 "[winlog|app]\nchannel = Application\n");
  }

  // Started when the collector has subscribed to the channel.
  void Start() {
    ASSERT_TRUE(agent_.Start());
    ++runs_;
    ASSERT_TRUE(WaitFor([&] { return tqtest::CountOf(AgentLog(), "Subscribed to channel <Application>") == runs_; }))
        << agent_.LogTail();
  }

  void Stop() { EXPECT_EQ(agent_.StopBySignal(), 0) << agent_.Output(); }

  void Write(const std::string& text, uint32_t repeat = 1) {
    tqagent::EventLogRecord r;
    r.channel = "Application";
    r.provider = "Shop";
    r.eventId = 1200;
    r.computer = "shop-01";
    tqagent::EventLogItem item;
    item.text = text;
    r.items.push_back(item);
    store_->Write(r, repeat);
  }

  // Written by the store's tool, as another program would while the agent is down.
  void WriteWithTool(const std::string& text, int repeat) {
    std::string out;
    ASSERT_EQ(tqtest::RunProgram(
                  {TQEVTLOG_PATH, "--store", storeDir_.string(), "write", "--channel", "Application", "--provider",
                   "Shop", "--id", "1200", "--computer", "shop-01", "--data", text, "--repeat", std::to_string(repeat)},
                  out),
              0)
        << out;
  }

  // With the agent stopped: records written by the store's tool, read after the restart from the
  // bookmark, then more while it runs again; all of them added to `expected`.
  void RestartWritingMore(std::vector<std::string>& expected) {
    WriteWithTool("while stopped", 30);
    expected.insert(expected.end(), 30, "while stopped");
    Start();
    for (int i = 0; i < 20; ++i) {
      expected.push_back("second " + std::to_string(i));
      Write(expected.back());
    }
  }

  tqtest::TempDir tmp_;
  tqtest::AgentProcess agent_{TQWINSVC_PATH, tmp_.path()};
  const fs::path data_ = agent_.DataDir();
  const fs::path storeDir_ = agent_.EventLogDir();
  std::unique_ptr<tqagent::EventLogStore> store_;
  size_t runs_ = 0;
};

}  // namespace

TEST_F(WinLogAgent, RecordsArriveOnceInOrderAcrossARestart) {
  SyslogSink sink;
  WriteConfig("proto = syslog\nport = " + std::to_string(sink.port()) + "\nssl = no\n");
  Start();
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    expected.push_back("first " + std::to_string(i));
    Write(expected.back());
  }
  ASSERT_TRUE(sink.WaitForLines(expected.size(), 20s)) << sink.LineCount() << "\n" << agent_.LogTail();
  Stop();

  RestartWritingMore(expected);
  ASSERT_TRUE(sink.WaitForLines(expected.size(), 20s)) << sink.LineCount() << "\n" << agent_.LogTail();
  Stop();
  const std::vector<std::string> lines = sink.Lines();
  EXPECT_EQ(tqtest::MessageTexts(lines), expected);

  // Application: facility 1; Information: severity 6; the computer, the publisher and the event id
  // in the header; the other properties as parameters (no keywords and task 0 have no names).
  const std::regex shape(
      R"re(<14>1 \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z shop-01 Shop - 1200 \[tqagent@4259 eventrecordid="(\d+)" )re"
      R"re(keywords="0" opcode="Info" task="0"\] )re" +
      kBom + "(.*)");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    EXPECT_EQ(m[2].str(), std::to_string(i + 1));
  }
}

// The default transport: stopped while records are still on their way, the agent resumes after the
// last one the central server took, so the record ids arrive exactly once and in order.
TEST_F(WinLogAgent, RecordsReachTheCentralServerOnceInOrderAcrossARestart) {
  FakeCentralServer server;
  tqtest::ServeAsCentralServer(server);
  WriteConfig("port = " + std::to_string(server.port()) + "\nssl = no\n");
  Start();
  std::vector<std::string> expected(2000, "first");
  Write("first", 2000);
  ASSERT_TRUE(WaitFor([&] { return !DeliveredTexts(server).empty(); }, 20s)) << agent_.LogTail();
  Stop();

  RestartWritingMore(expected);
  EXPECT_TRUE(WaitFor([&] { return DeliveredTexts(server).size() >= expected.size(); }, 30s, 20ms))
      << DeliveredTexts(server).size() << " of " << expected.size() << "\n"
      << agent_.LogTail();
  Stop();
  EXPECT_EQ(DeliveredTexts(server), expected);
  std::vector<std::string> ids;
  for (size_t i = 1; i <= expected.size(); ++i) ids.push_back(std::to_string(i));
  EXPECT_EQ(DeliveredTexts(server, "eventrecordid"), ids);
}
