// The agent program in the console, from the event-log store to a syslog receiver on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "eventlog/EventLogStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SyslogSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tqtest::SyslogSink;
using tqtest::WaitFor;

namespace {

const std::string kBom = "\xEF\xBB\xBF";

class WinLogAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    store_ = tqagent::EventLogStore::Open(storeDir_.string(), true);
    store_->Init();
  }

  std::string AgentLog() const { return tqtest::AllLogs(data_ / "log"); }

  void WriteConfig(const SyslogSink& sink) {
    tqtest::WriteFile(data_ / "tqagent.ini",
                      "[logging]\ndebug_level = 1\n[server]\nproto = syslog\n"
                      "hostname = 127.0.0.1\nport = " +
                          std::to_string(sink.port()) + "\nssl = no\n[winlog|app]\nchannel = Application\n");
  }

  void Start() {
    agent_ = std::make_unique<tqtest::ChildProcess>(
        std::vector<std::string>{TQWINSVC_PATH, "--console", "--datadir", data_.string(), "--logdir",
                                 (data_ / "log").string()},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", (tmp_ / "xdg").string()},
                                           {"TQ_EVENTLOG_DIR", storeDir_.string()},
                                           {"TQ_SERVICE_NAME", ""},
                                           {"NOTIFY_SOCKET", ""}});
    ASSERT_TRUE(agent_->WaitForOutput("Press 'Q' to stop\n")) << agent_->Output();
    ++runs_;
    ASSERT_TRUE(WaitFor([&] { return tqtest::CountOf(AgentLog(), "Subscribed to channel <Application>") == runs_; }))
        << AgentLog();
  }

  void Stop() {
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0) << agent_->Output();
    agent_.reset();
  }

  void Write(const std::string& text) {
    tqagent::EventLogRecord r;
    r.channel = "Application";
    r.provider = "Shop";
    r.eventId = 1200;
    r.computer = "shop-01";
    tqagent::EventLogItem item;
    item.text = text;
    r.items.push_back(item);
    store_->Write(r);
  }

  tqtest::TempDir tmp_;
  const fs::path data_ = tmp_ / "data";
  const fs::path storeDir_ = tmp_ / "eventlog";
  std::unique_ptr<tqagent::EventLogStore> store_;
  std::unique_ptr<tqtest::ChildProcess> agent_;
  size_t runs_ = 0;
};

}  // namespace

TEST_F(WinLogAgent, RecordsArriveOnceInOrderAcrossARestart) {
  SyslogSink sink;
  WriteConfig(sink);
  Start();
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    expected.push_back("first " + std::to_string(i));
    Write(expected.back());
  }
  ASSERT_TRUE(sink.WaitForLines(expected.size(), 20s)) << sink.LineCount() << "\n" << AgentLog();
  Stop();

  // Written by the store's tool while the agent is down: read after the restart from the bookmark.
  std::string out;
  ASSERT_EQ(tqtest::RunProgram(
                {TQEVTLOG_PATH, "--store", storeDir_.string(), "write", "--channel", "Application", "--provider",
                 "Shop", "--id", "1200", "--computer", "shop-01", "--data", "while stopped", "--repeat", "30"},
                out),
            0)
      << out;
  expected.insert(expected.end(), 30, "while stopped");
  Start();
  for (int i = 0; i < 20; ++i) {
    expected.push_back("second " + std::to_string(i));
    Write(expected.back());
  }
  ASSERT_TRUE(sink.WaitForLines(expected.size(), 20s)) << sink.LineCount() << "\n" << AgentLog();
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
