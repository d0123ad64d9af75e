/*
 * Starts a program with pipes on its standard streams and gathers what it writes, with standard
 * error merged into standard output. No thread reads in the background: output is collected just
 * while a caller waits for text or for the exit, so both waits drain the pipe in short steps. The
 * pid and the two descriptors are set to -1 once they are done with, and the other methods test
 * for that.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tqtest {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's pipe ends out of the new program; a child holding the write
  // end of its own input would never see that input end. The copies made by dup2 do not carry the
  // flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // A blocked-signal mask survives exec, so it is cleared to let signals such as SIGTERM reach
    // the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& e : env) {
      if (e.second.empty()) {
        unsetenv(e.first.c_str());
      } else {
        setenv(e.first.c_str(), e.second.c_str(), 1);
      }
    }
    execv(args[0], args.data());
    // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, and 127 becomes the result of Wait().
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, reading could not reach end of file.
  close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  // Applies to the whole test process: writing to a child that has gone then fails with an error
  // instead of killing the tests.
  signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdin_ >= 0) close(stdin_);
  if (stdout_ >= 0) close(stdout_);
}

void ChildProcess::Write(const std::string& bytes) {
  if (stdin_ < 0) return;
  ssize_t ignored = write(stdin_, bytes.data(), bytes.size());
  (void)ignored;
}

void ChildProcess::CloseStdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

void ChildProcess::ReadAvailable(int timeoutMs) {
  if (stdout_ < 0) {
    // Sleeps instead of returning at once, so that the loop in Wait() does not spin after the
    // output has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return;
  }
  pollfd fd{stdout_, POLLIN, 0};
  if (poll(&fd, 1, timeoutMs) <= 0) return;
  char buf[4096];
  const ssize_t n = read(stdout_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, static_cast<size_t>(n));
  } else if (n == 0) {
    close(stdout_);
    stdout_ = -1;
  }
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches everything gathered so far, so text that arrived earlier or was split over two reads
  // is found.
  while (output_.find(text) == std::string::npos) {
    if (stdout_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    ReadAvailable(50);
  }
  return true;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Polls instead of blocking, since a child that fills the pipe cannot exit until someone reads
    // it.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the pid may be reused by another process, so it must not be signalled again.
      pid_ = -1;
      while (stdout_ >= 0) ReadAvailable(100);
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child ended by SIGTERM (15) gives 143.
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    ReadAvailable(20);
  }
}

int RunProgram(const std::vector<std::string>& argv, std::string& output, const std::map<std::string, std::string>& env,
               const std::string& input) {
  ChildProcess child(argv, env);
  child.Write(input);
  // Gives the child end of input, without which a program that reads to the end would not finish.
  child.CloseStdin();
  const int rc = child.Wait();
  output = child.Output();
  return rc;
}

}  // namespace tqtest
