// The agent program in the console against a temporary data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using tqtest::WaitFor;

using tqtest::AllLogs;

namespace {
namespace fs = std::filesystem;

}  // namespace

TEST(AgentEndToEnd, EditedConfigurationIsAppliedWhileRunning) {
  tqtest::TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path logs = data / "log";
  fs::create_directories(data);
  tqtest::WriteFile(data / "tqagent.ini", "[storage]\nmax_disk_buffer = 300\n");

  tqtest::ChildProcess agent({TQWINSVC_PATH, "--console", "--datadir", data.string(), "--logdir", logs.string()},
                             {{"XDG_DATA_HOME", (tmp / "xdg").string()},
                              {"TQ_EVENTLOG_DIR", (tmp / "eventlog").string()},
                              {"TQ_SERVICE_NAME", ""},
                              {"NOTIFY_SOCKET", ""}});
  ASSERT_TRUE(agent.WaitForOutput("Press 'Q' to stop\n"));
  ASSERT_TRUE(WaitFor([&] { return tqtest::CountOf(AllLogs(logs), "AgentDaemon configured successfully") == 1; }))
      << AllLogs(logs);
  const fs::path effective = data / "tqagent-effective.ini";
  EXPECT_NE(tqtest::ReadFile(effective).find("max_disk_buffer=300"), std::string::npos);
  EXPECT_TRUE(fs::exists(data / "storage" / "tqagent.db"));

  tqtest::WriteFile(data / "tqagent.ini", "[storage]\nmax_disk_buffer = 400\n[logging]\ndebug_level = 1\n");
  ASSERT_TRUE(WaitFor([&] { return tqtest::CountOf(AllLogs(logs), "AgentDaemon configured successfully") == 2; }))
      << AllLogs(logs);
  const std::string text = tqtest::ReadFile(effective);
  EXPECT_NE(text.find("max_disk_buffer=400"), std::string::npos) << text;
  EXPECT_NE(text.find("debug_level=1"), std::string::npos) << text;

  agent.Write("q");
  EXPECT_EQ(agent.Wait(), 0);
  const std::string log = AllLogs(logs);
  EXPECT_EQ(tqtest::CountOf(log, "AgentDaemon started successfully"), 1u);
  EXPECT_EQ(tqtest::CountOf(log, "AgentDaemon Configuring..."), 2u) << "one pass per settled change";
  const size_t closing = log.find("Closing storage...");
  EXPECT_NE(log.find("Connection      : no connection"), std::string::npos);
  EXPECT_LT(log.find("Transport stopped."), closing);
  EXPECT_LT(closing, log.find("AgentDaemon stopped successfully"));
}
