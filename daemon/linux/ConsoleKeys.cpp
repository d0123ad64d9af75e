/*
 * Lets a console run wait for its stop request from the keyboard or from a signal. The stop
 * signals are blocked first, so they stay pending and can be read from a descriptor that is polled
 * together with standard input. The terminal mode is changed for the duration of the wait and
 * restored on return.
 */
#include "daemon/linux/ConsoleKeys.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace tqagent {

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Keys arrive one by one and are not echoed while it lives.
class RawTerminal {
 public:
  RawTerminal() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  // Runs on both ways out of WaitForStopKey, and restores only a mode that was really changed.
  ~RawTerminal() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};
}  // namespace

void BlockConsoleStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStopKey() {
  const sigset_t set = StopSignals();
  const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  RawTerminal terminal;
  bool keys = true;
  for (;;) {
    // poll ignores a negative descriptor, which removes the keyboard from the wait.
    pollfd fds[2] = {{sfd, POLLIN, 0}, {keys ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      // Reading takes the pending signal off the queue.
      ssize_t ignored = ::read(sfd, &info, sizeof info);
      (void)ignored;
      break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      char buf[64];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Ended input stays readable, so polling it further would spin.
        keys = false;
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 'q' || buf[i] == 'Q') {
          if (sfd >= 0) ::close(sfd);
          return;
        }
      }
    }
  }
  if (sfd >= 0) ::close(sfd);
}

}  // namespace tqagent
