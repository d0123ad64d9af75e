// A real child process with piped standard input and output, for tests of whole programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tqtest {

class ChildProcess {
 public:
  // argv[0] is the program's path; env entries are set (or, with an empty value, removed) in the
  // child's environment.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Write(const std::string& bytes);
  void CloseStdin();
  // Reads standard output (and error) until it contains `text`; false on timeout or end.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Signal(int sig);
  // The child's pid while it has not been waited for, else -1.
  pid_t Pid() const { return pid_; }
  // Exit code, or -1 on timeout (the child is then killed), or 128+signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Everything read so far.
  const std::string& Output() const { return output_; }

 private:
  void ReadAvailable(int timeoutMs);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

// Runs to completion with the given input; returns the exit code and fills output.
int RunProgram(const std::vector<std::string>& argv, std::string& output,
               const std::map<std::string, std::string>& env = {}, const std::string& input = std::string());

}  // namespace tqtest
