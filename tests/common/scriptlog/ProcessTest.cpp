// Script runs on Linux: /bin/sh started on a file, its process group, its pipes and its signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/scriptlog/linux/ProcessImpl.h"
#include "common/utils/Utf8.h"
#include "tests/common/scriptlog/ScriptTestUtil.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace tqagent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tqtest::W;

namespace {

// Reads a pipe to its end, or until it has given `lines` whole lines.
std::string ReadAll(Process::Pipe& pipe, size_t lines = SIZE_MAX) {
  // Reading byte by byte keeps the function from taking more than the requested lines out of the
  // pipe.
  std::string out;
  char c;
  boost::system::error_code ec;
  size_t seen = 0;
  // The line count is tested before the read. In the other order a read after the last wanted line
  // would block for as long as a script keeps its output open.
  while (seen < lines && pipe.read_some(boost::asio::buffer(&c, 1), ec) == 1) {
    out += c;
    if (c == '\n') ++seen;
  }
  return out;
}

std::vector<pid_t> Pids(const std::string& lines) {
  std::istringstream in(lines);
  std::vector<pid_t> out;
  pid_t pid;
  while (in >> pid) out.push_back(pid);
  return out;
}

// The scripts folder is built from the temporary one, so tmp_ must stay declared before scripts_.
// The pipes of a Process use io_, which outlives the processes because the tests hold those in
// local variables.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(scripts_); }

  std::unique_ptr<Process> Run(const std::string& name) {
    return std::make_unique<Process>(W(scripts_), FromUtf8(name), io_);
  }

  tqtest::TempDir tmp_;
  fs::path scripts_ = tmp_ / "scripts";
  boost::asio::io_context io_;
};

}  // namespace

TEST_F(ProcessTest, RefusesAnUnusableCommand) {
  // Each case spoils one thing only, so the message shows which check refused it.
  const struct {
    std::wstring folder, script;
    std::string error;
  } cases[] = {
      {L"", L"a.sh", "Process base dir couldn't be empty."},
      {W(scripts_), L"", "Process cmd couldn't be empty."},
      {L"relative/folder", L"a.sh", "Process cmd path should be absolute."},
  };
  for (const auto& c : cases) {
    try {
      Process p(c.folder, c.script, io_);
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// The name is the shell's $0, one quoted word: what would be shell syntax is part of a file name.
TEST_F(ProcessTest, ScriptNameIsAFileNameNeverACommand) {
  fs::create_directories(scripts_ / "sub");
  // Name and file differ only in the last entry, where the backslash in the name has to be turned
  // into a slash to find the file.
  const struct {
    std::string name, file;
  } existing[] = {
      {"with blank.sh", "with blank.sh"},
      {"$(touch pwned1).sh", "$(touch pwned1).sh"},
      {"`touch pwned2`;x.sh", "`touch pwned2`;x.sh"},
      {"it's \"quoted\" & more.sh", "it's \"quoted\" & more.sh"},
      {"sub\\inner.sh", "sub/inner.sh"},
  };
  for (const auto& c : existing) {
    tqtest::WriteScript(scripts_ / c.file, "echo \"ran $0 in $(pwd)\"\n");
    auto p = Run(c.name);
    // $0 is the full path of the script, while the working directory stays the base folder, even
    // for a script in a subfolder.
    EXPECT_EQ(ReadAll(*p->OutputPipe()), "ran " + (scripts_ / c.file).string() + " in " + scripts_.string() + "\n");
    EXPECT_TRUE(p->Wait(10000));
  }
  // Without such a file the shell reports it and runs nothing.
  for (const std::string name : {"; touch pwned3", "$(touch pwned4)", "x || touch pwned5"}) {
    auto p = Run(name);
    EXPECT_NE(ReadAll(*p->ErrorPipe()).find("not found"), std::string::npos) << name;
    EXPECT_TRUE(p->Wait(10000));
  }
  // A command hidden in a name could have run in the scripts folder or in the test's own
  // directory, so both are searched for the files it would have made.
  for (int i = 1; i <= 5; ++i) {
    const std::string made = "pwned" + std::to_string(i);
    EXPECT_FALSE(fs::exists(scripts_ / made) || fs::exists(fs::current_path() / made)) << made;
  }
}

TEST_F(ProcessTest, TerminateEndsTheWholeGroup) {
  tqtest::WriteScript(scripts_ / "bg.sh", "sleep 300 &\necho $!\necho $$\nwait\n");
  auto p = Run("bg.sh");
  ASSERT_TRUE(p->IsRunning());
  // Only two lines are read: the background sleep holds the output open, and reading to the end
  // would wait for it.
  const std::vector<pid_t> pids = Pids(ReadAll(*p->OutputPipe(), 2));
  ASSERT_EQ(pids.size(), 2u);
  const pid_t child = pids[0], shell = pids[1];
  EXPECT_TRUE(tqtest::ProcessAlive(child));
  EXPECT_FALSE(p->Wait(50));
  p->Terminate();
  EXPECT_TRUE(p->Wait(10000));
  // The leader is not reaped while `p` lives, so AllGone has to count a zombie as gone.
  EXPECT_TRUE(tqtest::AllGone({child, shell, p->Pid()}));
  EXPECT_FALSE(p->IsRunning());
}

// The agent blocks its stop signals and a script may ignore SIGTERM for all it starts. A script that
// talks to systemd or runs one of our programs must not act as the agent's service.
TEST_F(ProcessTest, ScriptStartsWithCleanSignalsOnlyTheStandardStreamsAndNoServiceIdentity) {
  tqtest::WriteScript(scripts_ / "fds.sh",
                      "for f in /proc/$$/fd/*; do echo \"${f##*/}\"; done\n"
                      "echo \"[${NOTIFY_SOCKET-unset}][${TQ_SERVICE_NAME-unset}][${TQ_TEST_KEPT-unset}]\"\n");
  tqtest::WriteScript(scripts_ / "sleep.sh", "exec sleep 300\n");
  const int leaked = ::open("/dev/null", O_RDONLY);
  // dup2 clears close-on-exec on the new descriptor, so 77 would reach the script unless it is
  // closed on the way.
  ASSERT_EQ(::dup2(leaked, 77), 77);
  ::close(leaked);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked or ignored signal stays so across exec, which is why both are set before the scripts
  // are started.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);

  const struct Variable {
    const char* name;
    const char* value;
  } variables[] = {
      {"NOTIFY_SOCKET", "/run/systemd/notify"}, {"TQ_SERVICE_NAME", "TessaroAgentService"}, {"TQ_TEST_KEPT", "kept"}};
  for (const Variable& v : variables) ::setenv(v.name, v.value, 1);

  // Both scripts must start while the signals, the descriptor and the variables are still set;
  // everything is restored right after, before any check can fail.
  auto fds = Run("fds.sh");
  auto sleeper = Run("sleep.sh");
  ::sigaction(SIGTERM, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(77);
  for (const Variable& v : variables) ::unsetenv(v.name);

  // The added newline lets the first entry match the "\n0\n" pattern like the others.
  const std::string listed = "\n" + ReadAll(*fds->OutputPipe());
  EXPECT_EQ(listed.find("\n77\n"), std::string::npos) << listed;
  for (const char* fd : {"\n0\n", "\n1\n", "\n2\n"}) EXPECT_NE(listed.find(fd), std::string::npos) << listed;
  EXPECT_NE(listed.find("\n[unset][unset][kept]\n"), std::string::npos) << listed;
  // Because of the exec, the signal goes to sleep itself. If SIGTERM were still blocked or ignored
  // there, the wait would time out.
  sleeper->Terminate();
  EXPECT_TRUE(sleeper->Wait(10000));
}

TEST_F(ProcessTest, KillEndsAGroupThatIgnoresSigterm) {
  // A signal ignored through trap '' is inherited by the sleep. The trap comes before the echoes,
  // so it is in force once the two ids have been read.
  tqtest::WriteScript(scripts_ / "stubborn.sh", "trap '' TERM\nsleep 300 &\necho $!\necho $$\nwait\n");
  auto p = Run("stubborn.sh");
  const std::vector<pid_t> pids = Pids(ReadAll(*p->OutputPipe(), 2));
  ASSERT_EQ(pids.size(), 2u);
  const pid_t shell = p->Pid();
  p->Terminate();
  // Gives SIGTERM time to take effect; checked at once, the processes could still be alive without
  // having ignored it.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(tqtest::ProcessAlive(pids[0]));
  EXPECT_TRUE(tqtest::ProcessAlive(pids[1]));
  p->Kill();
  EXPECT_TRUE(p->Wait(10000));
  EXPECT_TRUE(tqtest::AllGone(pids));
  // The leader stays a zombie, keeping its id and its group's, until the destructor reaps it.
  EXPECT_EQ(::kill(shell, 0), 0);
  // Signal 0 only tests whether the id exists, and a zombie still has one. After the destructor
  // has reaped the leader, the same call must fail, which is why the id was copied earlier.
  p.reset();
  EXPECT_NE(::kill(shell, 0), 0);
}
