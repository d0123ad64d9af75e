// The agent program in the console with the script collector switched on, delivering script output
// to a syslog receiver on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/utils/HostName.h"
#include "tests/common/scriptlog/ScriptTestUtil.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SyslogSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tqtest::AllLogs;
using tqtest::WaitFor;

namespace {

class ScriptLogAgentTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(base_ / "scripts"); }

  // The log folder stays the default one: the console takes only two folder options.
  std::string AgentLog() const { return AllLogs(tmp_ / "xdg" / "Ostwin" / "Tessaro Agent" / "log"); }

  std::unique_ptr<tqtest::ChildProcess> Launch(const std::vector<std::string>& options, bool gate) {
    std::vector<std::string> argv = {TQWINSVC_PATH, "--console", "--datadir", data_.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<tqtest::ChildProcess>(
        argv, std::map<std::string, std::string>{{"XDG_DATA_HOME", (tmp_ / "xdg").string()},
                                                 {"TQ_EVENTLOG_DIR", (tmp_ / "eventlog").string()},
                                                 {"TQ_SERVICE_NAME", ""},
                                                 {"NOTIFY_SOCKET", ""},
                                                 {"QUENZA_AGENT_ALL_FEATURES_ENABLED", ""},
                                                 {"QUENZA_AGENT_SCRIPTEDINPUT", gate ? "on" : ""}});
  }

  tqtest::TempDir tmp_;
  fs::path data_ = tmp_ / "data";
  fs::path base_ = tmp_ / "base";
};

}  // namespace

TEST_F(ScriptLogAgentTest, ScriptOutputReachesTheSyslogReceiver) {
  tqtest::SyslogSink sink;
  const fs::path scripts = base_ / "scripts";
  tqtest::WriteScript(scripts / "hello.sh",
                      "sleep 300 &\necho $! >> pids\necho $$ >> pids\n"
                      "for i in 0 1 2; do echo \"hello $i\"; done\necho 'to the log' >&2\nwait\n");
  fs::create_directories(data_);
  tqtest::WriteFile(data_ / "tqagent.ini",
                    "[logging]\ndebug_level = 1\n[server]\nproto = syslog\nhostname = 127.0.0.1\n"
                    "ssl = no\nport = " +
                        std::to_string(sink.port()) + "\n[scriptlog|x]\nscript = hello.sh\nlaunch_interval = 3600\n");
  auto agent = Launch({"--scriptdir", base_.string()}, true);
  ASSERT_TRUE(agent->WaitForOutput("Press 'Q' to stop\n")) << agent->Output();
  ASSERT_TRUE(sink.WaitForLines(3, 20s)) << AgentLog();
  ASSERT_TRUE(WaitFor([&] { return tqtest::PidsIn(scripts / "pids").size() == 2; }));
  const std::vector<pid_t> pids = tqtest::PidsIn(scripts / "pids");
  for (pid_t pid : pids) EXPECT_TRUE(tqtest::ProcessAlive(pid)) << pid;
  // Standard error goes to the agent's log only.
  EXPECT_TRUE(WaitFor([&] { return AgentLog().find("to the log") != std::string::npos; })) << AgentLog();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Output();
  // The run was still going (its shell waits for the background child): the stop ended all of it.
  EXPECT_TRUE(tqtest::AllGone(pids, 5s));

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
  auto on = Launch({"--scriptdir"}, true);
  EXPECT_EQ(on->Wait(), 0);
  EXPECT_NE(on->Output().find("RunAsConsole EXCEPTION: Value not found for the specified option: scriptdir"),
            std::string::npos)
      << on->Output();

  auto off = Launch({"--scriptdir"}, false);
  ASSERT_TRUE(off->WaitForOutput("Press 'Q' to stop\n")) << off->Output();
  ASSERT_TRUE(WaitFor([&] { return AgentLog().find("AgentDaemon configured successfully") != std::string::npos; }));
  off->Write("q");
  EXPECT_EQ(off->Wait(), 0) << off->Output();
  EXPECT_EQ(AgentLog().find("collector: scriptlog"), std::string::npos);
  EXPECT_NE(AgentLog().find("collector: filelog"), std::string::npos);
}
