// The agent program in the console against a temporary data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "eventlog/EventLogStore.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/TempDir.h"

namespace {
namespace fs = std::filesystem;
}  // namespace

// Follows one edit through the running program: the effective file shows which settings are in
// force, and the log, read after the exit, shows how many passes that took.
TEST(AgentEndToEnd, EditedConfigurationIsAppliedWhileRunning) {
  tqtest::TempDir tmp;
  tqtest::AgentProcess agent(TQWINSVC_PATH, tmp.path());
  const fs::path data = agent.DataDir();
  tqtest::WriteFile(data / "tqagent.ini", "[storage]\nmax_disk_buffer = 300\n");

  ASSERT_TRUE(agent.Start());
  const fs::path effective = data / "tqagent-effective.ini";
  // Read without waiting, so this relies on Start returning only after the first pass has written
  // the file.
  EXPECT_NE(tqtest::ReadFile(effective).find("max_disk_buffer=300"), std::string::npos);
  EXPECT_TRUE(fs::exists(data / "storage" / "tqagent.db"));

  tqtest::WriteFile(data / "tqagent.ini", "[storage]\nmax_disk_buffer = 400\n[logging]\ndebug_level = 1\n");
  // Passes are counted from the program's start: the first belongs to Start, the second to this
  // edit.
  ASSERT_TRUE(agent.WaitConfigured(2)) << agent.LogTail();
  const std::string text = tqtest::ReadFile(effective);
  EXPECT_NE(text.find("max_disk_buffer=400"), std::string::npos) << text;
  EXPECT_NE(text.find("debug_level=1"), std::string::npos) << text;

  // The program has to exit before its log is read, or the closing lines could still be absent.
  EXPECT_EQ(agent.StopByKey(), 0);
  const std::string log = agent.Log();
  EXPECT_EQ(tqtest::CountOf(log, "AgentDaemon started successfully"), 1u);
  EXPECT_EQ(tqtest::CountOf(log, "AgentDaemon Configuring..."), 2u) << "one pass per settled change";
  // Compared on both sides below: the transport has to be down before the storage closes, and the
  // final line comes after it. If this line were absent, npos, the largest value, would fail the
  // second comparison.
  const size_t closing = log.find("Closing storage...");
  EXPECT_NE(log.find("Connection      : no connection"), std::string::npos);
  EXPECT_LT(log.find("Transport stopped."), closing);
  EXPECT_LT(closing, log.find("AgentDaemon stopped successfully"));
}

// The program hands its lower layers the event log as the place for fatal errors.
TEST(AgentEndToEnd, UnreadableConfigurationIsReportedToTheEventLog) {
  tqtest::TempDir tmp;
  tqtest::AgentProcess agent(TQWINSVC_PATH, tmp.path());
  tqagent::EventLogStore::Open(agent.EventLogDir().string(), true)->Init();
  tqtest::WriteFile(agent.DataDir() / "tqagent.ini", "[storage]\nmax_disk_buffer = \xFF\n");

  ASSERT_TRUE(agent.Start());
  EXPECT_EQ(agent.StopByKey(), 0);
  const std::vector<std::string> texts = tqtest::AgentEventLogTexts(agent.EventLogDir());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0].rfind("Cannot parse config from " + (agent.DataDir() / "tqagent.ini").string() + ". ", 0), 0u)
      << texts[0];
}
