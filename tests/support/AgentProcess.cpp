/*
 * Runs the agent as a child process and follows it through two channels, its console output and
 * its log files. A start launches the child, waits for the prompt, then waits for one more
 * configuration line in the log than before. Both ways to stop end in the same step, which
 * collects the exit code, keeps the output and drops the child. The child pointer is the whole
 * running state: starts are refused while it is set, stops while it is null.
 */
#include "tests/support/AgentProcess.h"

#include <signal.h>

#include <algorithm>

#include "eventlog/EventLogStore.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace tqtest {

namespace {
const char kConfigured[] = "AgentDaemon configured successfully";
}  // namespace

AgentProcess::AgentProcess(std::string program, const std::filesystem::path& root)
    : program_(std::move(program)),
      root_(root),
      data_(root / "data"),
      logs_(data_ / "log"),
      folderOptions_{"--logdir", logs_.string()} {
  std::filesystem::create_directories(data_);
}

// An agent still running is killed and reaped by the destructor of the ChildProcess in child_.
AgentProcess::~AgentProcess() = default;

void AgentProcess::SetFolderOptions(std::vector<std::string> options) {
  folderOptions_ = std::move(options);
  // The log folder read by Log() must follow the options. A "--logdir" in last place has no value
  // and counts as absent, so the default folder is used.
  const auto logdir = std::find(folderOptions_.begin(), folderOptions_.end(), "--logdir");
  logs_ = logdir != folderOptions_.end() && logdir + 1 != folderOptions_.end()
              ? std::filesystem::path(*(logdir + 1))
              : root_ / "xdg" / "Ostwin" / "Tessaro Agent" / "log";
}

std::vector<std::string> AgentProcess::Command(const std::vector<std::string>& prefix) const {
  std::vector<std::string> argv = prefix;
  for (const std::string& arg : {program_, std::string("--console"), std::string("--datadir"), data_.string()})
    argv.push_back(arg);
  argv.insert(argv.end(), folderOptions_.begin(), folderOptions_.end());
  return argv;
}

void AgentProcess::Launch(const std::vector<std::string>& prefix) {
  std::map<std::string, std::string> env = env_;
  // insert() leaves existing keys alone, so a value given through SetEnv wins over these defaults.
  // The empty values make ChildProcess remove those variables from the inherited environment.
  env.insert({{"XDG_DATA_HOME", (root_ / "xdg").string()},
              {"TQ_PROGRAMDATA_DIR", (root_ / "programdata").string()},
              {"TQ_EVENTLOG_DIR", EventLogDir().string()},
              {"TQ_SERVICE_NAME", ""},
              {"NOTIFY_SOCKET", ""}});
  child_ = std::make_unique<ChildProcess>(Command(prefix), env);
}

int AgentProcess::RunToExit() {
  if (child_) return -1;
  Launch({});
  return Finish();
}

::testing::AssertionResult AgentProcess::Start(const std::vector<std::string>& prefix) {
  if (child_) return ::testing::AssertionFailure() << "the agent is already running";
  // Counted before the launch because the log can still hold lines of earlier starts: with two
  // passes logged, this start waits for the third.
  const size_t before = CountOf(Log(), kConfigured);
  Launch(prefix);
  // On failure child_ stays set, so the agent can still be stopped and its output read.
  if (!child_->WaitForOutput("Press 'Q' to stop\n")) {
    return ::testing::AssertionFailure() << "no prompt; the agent wrote:\n" << child_->Output();
  }
  if (!WaitConfigured(before + 1)) return ::testing::AssertionFailure() << "not configured:\n" << LogTail();
  return ::testing::AssertionSuccess();
}

int AgentProcess::StopByKey() {
  if (!child_) return -1;
  child_->Write("q");
  return Finish();
}

int AgentProcess::StopBySignal() {
  if (!child_) return -1;
  child_->Signal(SIGTERM);
  return Finish();
}

int AgentProcess::Finish() {
  // The order matters: on a normal exit Wait() reads the pipe to its end, so the output is
  // complete when copied, and reset() then destroys the ChildProcess that holds it.
  const int code = child_->Wait();
  lastOutput_ = child_->Output();
  child_.reset();
  return code;
}

bool AgentProcess::WaitConfigured(size_t passes, std::chrono::milliseconds timeout) const {
  // Counts with >=, so extra passes logged between two polls do no harm.
  return WaitFor([&] { return CountOf(Log(), kConfigured) >= passes; }, timeout);
}

std::string AgentProcess::Log() const { return AllLogs(logs_); }

std::string AgentProcess::LogTail(size_t bytes) const {
  const std::string text = Log();
  // Cuts by bytes, so the tail can begin in the middle of a line: of 50000 bytes, the default
  // keeps those from offset 30000.
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

std::string AgentProcess::Output() const { return child_ ? child_->Output() : lastOutput_; }

std::vector<std::string> AgentEventLogTexts(const std::filesystem::path& store) {
  std::vector<std::string> texts;
  tqagent::EventLogStore::Open(store.string(), false)->ForEach("Application", 0, [&](const tqagent::EventLogRecord& r) {
    if (r.provider == "Ostwin Tessaro Agent") texts.push_back(r.items.empty() ? std::string() : r.items[0].text);
  });
  return texts;
}

}  // namespace tqtest
