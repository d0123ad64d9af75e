// The agent program in the console against a temporary data folder.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {
namespace fs = std::filesystem;

std::string AllLogs(const fs::path& dir) {
  std::string text;
  if (!fs::exists(dir)) return text;
  for (const auto& e : fs::directory_iterator(dir)) text += tqtest::ReadFile(e.path());
  return text;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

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
  ASSERT_TRUE(WaitFor([&] { return Count(AllLogs(logs), "AgentDaemon configured successfully") == 1; }))
      << AllLogs(logs);
  const fs::path effective = data / "tqagent-effective.ini";
  EXPECT_NE(tqtest::ReadFile(effective).find("max_disk_buffer=300"), std::string::npos);
  EXPECT_TRUE(fs::exists(data / "storage" / "tqagent.db"));

  tqtest::WriteFile(data / "tqagent.ini", "[storage]\nmax_disk_buffer = 400\n[logging]\ndebug_level = 1\n");
  ASSERT_TRUE(WaitFor([&] { return Count(AllLogs(logs), "AgentDaemon configured successfully") == 2; }))
      << AllLogs(logs);
  const std::string text = tqtest::ReadFile(effective);
  EXPECT_NE(text.find("max_disk_buffer=400"), std::string::npos) << text;
  EXPECT_NE(text.find("debug_level=1"), std::string::npos) << text;

  agent.Write("q");
  EXPECT_EQ(agent.Wait(), 0);
  const std::string log = AllLogs(logs);
  EXPECT_EQ(Count(log, "AgentDaemon started successfully"), 1u);
  EXPECT_EQ(Count(log, "AgentDaemon Configuring..."), 2u) << "one pass per settled change";
  const size_t closing = log.find("Closing storage...");
  EXPECT_NE(log.find("Connection      : no connection"), std::string::npos);
  EXPECT_LT(log.find("Transport stopped."), closing);
  EXPECT_LT(closing, log.find("AgentDaemon stopped successfully"));
}
