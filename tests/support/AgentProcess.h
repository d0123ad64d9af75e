// The agent program run in the console for a test: started with its data and log folders and an
// environment of its own below a test folder, waited for until it has configured itself, stopped by
// "q" as a user would or by SIGTERM as a service manager would, or run to its end when the start must
// fail. Its log is read back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace tqtest {

class AgentProcess {
 public:
  // program: the agent's path (TQWINSVC_PATH of the test target). The data folder is root/"data",
  // the log folder root/"data/log"; the user's data folder and the event-log store are below root.
  AgentProcess(std::string program, const std::filesystem::path& root);
  // Kills an agent still running.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  const std::filesystem::path& DataDir() const { return data_; }
  // root/"data/log", or the console's default log folder below the user's data folder when the
  // folder options leave --logdir out.
  const std::filesystem::path& LogDir() const { return logs_; }
  std::filesystem::path EventLogDir() const { return root_ / "eventlog"; }
  // More of the environment of the next starts (time zone, feature gates...).
  // An empty value removes the variable.
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  // The options of the next starts after `--datadir DataDir()`, instead of `--logdir LogDir()`: the
  // console takes only two folder options, so a start with --scriptdir keeps the default log folder.
  void SetFolderOptions(std::vector<std::string> options);

  // Runs `--console --datadir` and the folder options behind the prefix (a program that runs it, such
  // as setpriv) and waits for its prompt and for the configuration pass of this start.
  ::testing::AssertionResult Start(const std::vector<std::string>& prefix = {});
  // Runs the start command to its end, for a start that must fail; the exit code (-1 when it did
  // not end in time). Output() has what it wrote.
  int RunToExit();
  // Stops by the console key; the exit code.
  int StopByKey();
  // Stops by SIGTERM; the exit code.
  int StopBySignal();
  bool Running() const { return child_ != nullptr; }

  // Waits until the log shows `passes` configuration passes in all, over every start.
  bool WaitConfigured(size_t passes, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  std::string Log() const;
  // The end of the log, for failure messages: at debug level 2 the log may be megabytes.
  std::string LogTail(size_t bytes = 20000) const;
  // What the agent wrote to its console, also after it stopped.
  std::string Output() const;

 private:
  std::vector<std::string> Command(const std::vector<std::string>& prefix) const;
  void Launch(const std::vector<std::string>& prefix);
  int Finish();

  const std::string program_;
  const std::filesystem::path root_;
  const std::filesystem::path data_;
  std::filesystem::path logs_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> folderOptions_;
  std::unique_ptr<ChildProcess> child_;
  std::string lastOutput_;
};

// The text of each record that the agent wrote to the "Application" channel of the event-log store in
// `store`, in order ("" for a record without one).
std::vector<std::string> AgentEventLogTexts(const std::filesystem::path& store);

}  // namespace tqtest
