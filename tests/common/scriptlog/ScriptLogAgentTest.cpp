// The agent program in the console with the script collector switched on, delivering script output
// to a syslog receiver on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/utils/HostName.h"
#include "tests/common/scriptlog/ScriptTestUtil.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/SyslogSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tqtest::WaitFor;

namespace {

class ScriptLogAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "scripts");
    // Whatever the umask: a scripts folder, or a level above it, that others may write is refused.
    fs::permissions(base_, fs::perms(0755));
    fs::permissions(base_ / "scripts", fs::perms(0755));
  }

  // The collector is switched on by its feature gate only.
  void Gate(bool on) {
    agent_.SetEnv("QUENZA_AGENT_ALL_FEATURES_ENABLED", "");
    agent_.SetEnv("QUENZA_AGENT_SCRIPTEDINPUT", on ? "on" : "");
  }

  std::string AgentLog() const { return agent_.Log(); }

  tqtest::TempDir tmp_;
  tqtest::AgentProcess agent_{TQWINSVC_PATH, tmp_.path()};
  const fs::path data_ = agent_.DataDir();
  const fs::path base_ = tmp_ / "base";
};

}  // namespace

TEST_F(ScriptLogAgentTest, ScriptOutputReachesTheSyslogReceiver) {
  tqtest::SyslogSink sink;
  const fs::path scripts = base_ / "scripts";
  tqtest::WriteScript(scripts / "hello.sh",
                      "sleep 300 &\necho $! >> pids\necho $$ >> pids\n"
                      "for i in 0 1 2; do echo \"hello $i\"; done\necho 'to the log' >&2\nwait\n");
  tqtest::WriteFile(data_ / "tqagent.ini",
                    "[logging]\ndebug_level = 1\n[server]\nproto = syslog\nhostname = 127.0.0.1\n"
                    "ssl = no\nport = " +
                        std::to_string(sink.port()) + "\n[scriptlog|x]\nscript = hello.sh\nlaunch_interval = 3600\n");
  Gate(true);
  agent_.SetFolderOptions({"--scriptdir", base_.string()});
  ASSERT_TRUE(agent_.Start());
  ASSERT_TRUE(sink.WaitForLines(3, 20s)) << AgentLog();
  ASSERT_TRUE(WaitFor([&] { return tqtest::PidsIn(scripts / "pids").size() == 2; }));
  const std::vector<pid_t> pids = tqtest::PidsIn(scripts / "pids");
  for (pid_t pid : pids) EXPECT_TRUE(tqtest::ProcessAlive(pid)) << pid;
  // Standard error goes to the agent's log only.
  EXPECT_TRUE(WaitFor([&] { return AgentLog().find("to the log") != std::string::npos; })) << AgentLog();

  EXPECT_EQ(agent_.StopBySignal(), 0) << agent_.Output();
  // The run was still going (its shell waits for the background child): the stop ended all of it.
  EXPECT_TRUE(tqtest::AllGone(pids));

  const std::string host = tqagent::ResolveHostName();
  const std::vector<std::string> lines = sink.Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex shape(R"(<14>1 \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z (\S+) hello\.sh - - - \xEF\xBB\xBF(.*))");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    EXPECT_EQ(m[3].str(), "hello " + std::to_string(i));
  }
}

// The scripts folder is read only with the collector switched on.
TEST_F(ScriptLogAgentTest, ScriptFolderOptionWithoutValue) {
  agent_.SetFolderOptions({"--scriptdir"});
  Gate(true);
  EXPECT_EQ(agent_.RunToExit(), 0);
  EXPECT_NE(agent_.Output().find("RunAsConsole EXCEPTION: Value not found for the specified option: scriptdir"),
            std::string::npos)
      << agent_.Output();

  Gate(false);
  ASSERT_TRUE(agent_.Start());
  EXPECT_EQ(agent_.StopByKey(), 0) << agent_.Output();
  EXPECT_EQ(AgentLog().find("collector: scriptlog"), std::string::npos);
  EXPECT_NE(AgentLog().find("collector: filelog"), std::string::npos);
}
