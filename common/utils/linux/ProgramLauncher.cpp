/*
 * Starts a program through two forks and reports whether its exec succeeded. LaunchDetached
 * prepares the arguments and environment, forks, reaps the short-lived middle process and reads
 * the error pipe; ExecInChild sets up the descriptors and signals and calls exec. The pipe
 * delivers an errno on failure and plain end of file on success.
 */
#include "common/utils/linux/ProgramLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tqagent {
namespace linuxsys {

namespace {

bool IsServiceIdentity(const char* entry) {
  // The lengths include the equals sign, so a longer name such as TQ_SERVICE_NAME_X is kept.
  return std::strncmp(entry, "TQ_SERVICE_NAME=", 16) == 0 || std::strncmp(entry, "NOTIFY_SOCKET=", 14) == 0;
}

// Runs in the forked child: only async-signal-safe calls.
[[noreturn]] void ExecInChild(char** argv, char** envp, int output, int errorPipe) {
  ::setsid();
  // The middle process exits at once, which keeps the caller's wait short and leaves the program
  // to be reaped by init or a subreaper. Not being the session leader, the program cannot acquire
  // a controlling terminal by opening one.
  const pid_t grandchild = ::fork();
  if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
  const int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, 0);
  ::dup2(output, 1);
  ::dup2(output, 2);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals would stay ignored across exec. SIGKILL and SIGSTOP cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  // Nothing of the caller but 0-2 reaches the program; the error pipe closes on exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Marking the descriptors instead of closing them keeps the error pipe usable if exec fails.
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execvpe(argv[0], argv, envp);
  const int err = errno;
  [[maybe_unused]] const ssize_t n = ::write(errorPipe, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

int LaunchDetached(const std::vector<std::string>& argv, int output) {
  if (argv.empty() || argv[0].empty()) return EINVAL;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Built before the fork, because allocating in the child could deadlock on a lock held by
  // another thread.
  std::vector<char*> env = EnvironmentWithoutServiceIdentity();

  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return errno;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(errorPipe[0]);
    ExecInChild(args.data(), env.data(), output, errorPipe[1]);
  }
  // Saved before close can change errno. The caller's write end must then be closed, or the read
  // below would never see end of file.
  const int forkError = child < 0 ? errno : 0;
  ::close(errorPipe[1]);
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got;
  while ((got = ::read(errorPipe[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(errorPipe[0]);
  if (forkError != 0) return forkError;
  // A full int is the errno of a failed exec, such as ENOENT for a missing program. With no data,
  // the middle process's status tells whether the second fork failed.
  if (got == static_cast<ssize_t>(sizeof err)) return err;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ECHILD;
  return 0;
}

std::vector<char*> EnvironmentWithoutServiceIdentity() {
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    if (!IsServiceIdentity(*e)) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

}  // namespace linuxsys
}  // namespace tqagent
