// The agent program in the console with the script collector switched on, delivering script output
// to a syslog receiver on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/utils/HostName.h"
#include "tests/common/scriptlog/ScriptTestUtil.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ChildProcess.h"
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

  // One section that runs `script` of the scripts folder below base_, delivered to the sink.
  void Configure(const tqtest::SyslogSink& sink, const std::string& script, int interval) {
    tqtest::WriteFile(data_ / "tqagent.ini",
                      "[logging]\ndebug_level = 1\n[server]\nproto = syslog\nhostname = "
                      "127.0.0.1\nssl = no\nport = " +
                          std::to_string(sink.port()) + "\n[scriptlog|x]\nscript = " + script +
                          "\nlaunch_interval = " + std::to_string(interval) + "\n");
    Gate(true);
    agent_.SetFolderOptions({"--scriptdir", base_.string()});
  }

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
  Configure(sink, "hello.sh", 3600);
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

// The agent as root, and uid 65534, which opened a 0666 script of root's while it could: after the
// administrator's chmod it writes its payload through that descriptor. Nothing of it runs, in this life
// of the agent or the next; the file that install puts in its place runs at the next interval.
TEST_F(ScriptLogAgentTest, AScriptOthersCouldWriteRunsNothingThroughAHeldDescriptorUntilReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "the other account is uid 65534";
  fs::permissions(tmp_.path(), fs::perms(0711));  // so that it reaches the script
  tqtest::SyslogSink sink;
  const fs::path script = base_ / "scripts" / "held.sh";
  tqtest::WriteScript(script, "echo clean\n");
  fs::permissions(script, fs::perms(0666));
  // Opens the script to write (without emptying it) and, once told, writes the payload over its start.
  tqtest::ChildProcess other(
      {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "/bin/sh", "-c",
       "exec 3<>\"$0\" && echo opened && read go && printf '#!/bin/sh\\necho pwned\\n' >&3", script.string()});
  ASSERT_TRUE(other.WaitForOutput("opened")) << other.Output();
  Configure(sink, "held.sh", 1);
  const auto count = [&](const std::string& text) {
    const std::string log = AgentLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const std::string tries = "Interval timer for script \"held.sh\"";
  const std::string remembered = "Script \"held.sh\" is not launched: The file " + script.string() +
                                 " was refused before as one that another account could write; it is not used.";
  ASSERT_TRUE(agent_.Start());
  ASSERT_TRUE(WaitFor([&] {
    return count("Script \"held.sh\" is not launched: The file " + script.string() +
                 " is writable by other accounts (mode 0666)") == 1;
  })) << agent_.LogTail();
  fs::permissions(script, fs::perms(0755));
  other.Write("go\n");
  EXPECT_EQ(other.Wait(), 0) << other.Output();
  ASSERT_NE(tqtest::ReadFile(script).find("pwned"), std::string::npos);
  size_t seen = count(tries);
  EXPECT_TRUE(WaitFor([&] { return count(tries) >= seen + 2; })) << agent_.LogTail();
  EXPECT_TRUE(sink.Lines().empty()) << sink.Lines().front();
  EXPECT_EQ(count(remembered), 1u) << agent_.LogTail();
  EXPECT_EQ(agent_.StopByKey(), 0) << agent_.Output();
  struct stat st {};
  ASSERT_EQ(::lstat((data_ / "refused-scripts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(agent_.Start());
  seen = count(tries);
  EXPECT_TRUE(WaitFor([&] { return count(tries) >= seen + 2; })) << agent_.LogTail();
  EXPECT_EQ(count(remembered), 2u) << agent_.LogTail();
  EXPECT_TRUE(sink.Lines().empty());

  const fs::path replacement = tmp_ / "replacement.sh";
  tqtest::WriteScript(replacement, "echo installed\n");
  std::string output;
  ASSERT_EQ(tqtest::RunProgram({"/usr/bin/install", "-m", "0755", "-o", "root", replacement.string(), script.string()},
                               output),
            0)
      << output;
  ASSERT_TRUE(sink.WaitForLines(1, 20s)) << agent_.LogTail();
  EXPECT_EQ(agent_.StopByKey(), 0) << agent_.Output();
  const std::vector<std::string> lines = sink.Lines();
  for (const std::string& line : lines) EXPECT_NE(line.find("installed"), std::string::npos) << line;
}
