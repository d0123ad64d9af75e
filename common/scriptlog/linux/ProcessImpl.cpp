/*
 * Starts a script through posix_spawn over three pipes, then controls it through pid_, which
 * serves as both process id and group id. The constructor does all the setup, and pid_ is set only
 * once the spawn has succeeded. IsRunning and Wait both ask HasEnded, which looks at the leader
 * without reaping it, so the id stays usable for Terminate and Kill. The destructor goes from
 * SIGTERM to SIGKILL and makes the one waitpid call that gives the id up.
 */
#include "common/scriptlog/linux/ProcessImpl.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/utils/Logger.h"
#include "common/utils/SystemInfo.h"
#include "common/utils/UniqueFd.h"
#include "common/utils/Utf8.h"
#include "common/utils/linux/ProgramLauncher.h"

namespace tqagent {

namespace {

std::string ErrorText(int code) { return ToUtf8(GetErrorText(static_cast<uint32_t>(code))); }

// A pipe whose ends lie above the standard streams: the child's dup2 onto 0, 1 and 2 must not
// overwrite an end that another dup2 still needs (as when the agent runs with a closed stdin).
void MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  // Close-on-exec keeps these ends out of children that other threads start meanwhile; a stray
  // copy of a write end would hold back end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2: " + ErrorText(errno));
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  for (UniqueFd* end : {&readEnd, &writeEnd}) {
    if (end->get() > 2) continue;
    // Takes the lowest free descriptor from 3 up. With stdin closed, pipe2 may return 0 as the
    // read end; that end then moves to 3 or higher.
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw std::runtime_error("fcntl: " + ErrorText(errno));
    end->Reset(moved);
  }
}

Process::PipePtr AssignPipe(boost::asio::io_context& io, UniqueFd& end) {
  auto pipe = std::make_shared<Process::Pipe>(boost::asio::make_strand(io));
  boost::system::error_code ec;
  pipe->assign(end.get(), ec);
  if (ec) throw boost::system::system_error(ec, "assign");
  // Ownership passes only after assign succeeded; when it fails, the UniqueFd still holds the
  // descriptor.
  end.Release();
  return pipe;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The posix_spawn family returns its error number instead of setting errno, so the code comes in
  // as rc.
  static void Check(int rc, const char* what) {
    if (rc != 0) throw std::runtime_error(std::string(what) + ": " + ErrorText(rc));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace

Process::Process(const std::wstring& workingFolder, const std::wstring& script, boost::asio::io_context& io)
    : name_(script) {
  if (workingFolder.empty()) throw std::runtime_error("Process base dir couldn't be empty.");
  if (script.empty()) throw std::runtime_error("Process cmd couldn't be empty.");
  const std::string folder = ToUtf8(workingFolder);
  std::string path = PathOf(workingFolder, script);
  // PathOf puts the folder first, so this tests the working folder: a script given as "/x" still
  // lands below it.
  if (path.front() != '/') throw std::runtime_error("Process cmd path should be absolute.");

  // Closed on every way out of the constructor.
  UniqueFd outputRead, outputWrite, errorRead, errorWrite, inputRead, inputWrite;
  MakePipe(outputRead, outputWrite);
  MakePipe(errorRead, errorWrite);
  MakePipe(inputRead, inputWrite);
  // Only the parent's ends go to the members. The child's ends stay local and close when the
  // constructor returns; a write end kept here would stop the output and error pipes from ever
  // reaching end of file.
  output_ = AssignPipe(io, outputRead);
  error_ = AssignPipe(io, errorRead);
  input_ = AssignPipe(io, inputWrite);

  SpawnSetup setup;
  // The child carries out these actions in the order they are added. The dup2 calls must precede
  // the closefrom, which closes the original pipe ends along with everything else from 3 up.
  SpawnSetup::Check(::posix_spawn_file_actions_adddup2(&setup.actions, inputRead.get(), 0), "posix_spawn_file_actions");
  SpawnSetup::Check(::posix_spawn_file_actions_adddup2(&setup.actions, outputWrite.get(), 1),
                    "posix_spawn_file_actions");
  SpawnSetup::Check(::posix_spawn_file_actions_adddup2(&setup.actions, errorWrite.get(), 2),
                    "posix_spawn_file_actions");
  SpawnSetup::Check(::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3), "posix_spawn_file_actions");
  SpawnSetup::Check(::posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str()), "posix_spawn_file_actions");
  // The agent blocks its stop signals and may ignore others; a script starts as from a login shell.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  SpawnSetup::Check(::posix_spawnattr_setflags(&setup.attributes,
                                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
                    "posix_spawnattr");
  // Group 0 means a new group whose id is the child's own pid, which is why killpg can take pid_.
  // This and the two signal sets count only because their flags are set above.
  SpawnSetup::Check(::posix_spawnattr_setpgroup(&setup.attributes, 0), "posix_spawnattr");
  SpawnSetup::Check(::posix_spawnattr_setsigmask(&setup.attributes, &none), "posix_spawnattr");
  SpawnSetup::Check(::posix_spawnattr_setsigdefault(&setup.attributes, &all), "posix_spawnattr");

  // The path is the shell's $0 and runs as one quoted word: blanks, quotes, "$(...)" and ";" in
  // it name a file, never a command.
  std::vector<std::string> args = {"sh", "-c", "\"$0\"", path};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn has
  // returned.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A script that talks to systemd or runs one of our programs must not act as the agent's service.
  std::vector<char*> env = linuxsys::EnvironmentWithoutServiceIdentity();
  pid_t pid = -1;
  // Success means that the shell was started. A script that is missing or not executable shows up
  // later, as the shell ending early, and not as an exception here.
  const int rc = ::posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attributes, argv.data(), env.data());
  if (rc != 0) throw std::runtime_error("posix_spawn error: " + ErrorText(rc));
  pid_ = pid;
  TQ_LOG(debug) << L"Created process: \"" << script << L"\" pid: " << pid_ << L", process group: " << pid_;
}

// "/opt/tasks" with "daily\run.sh" gives "/opt/tasks/daily/run.sh". Backslashes in the folder
// itself are kept.
std::string Process::PathOf(const std::wstring& workingFolder, const std::wstring& script) {
  std::string path = ToUtf8(workingFolder);
  if (!path.empty() && path.back() != '/') path += '/';
  std::string relative = ToUtf8(script);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return path + relative;
}

Process::~Process() {
  try {
    // Up to a second is given after each signal, so destruction can block for about two seconds
    // here. When the leader has already ended, this stage is skipped and the rest of the group
    // gets only the SIGKILL below.
    if (IsRunning()) {
      TQ_LOG(trace) << L"Process \"" << name_ << L"\" is running, terminating...";
      Terminate();
      TQ_LOG(trace) << L"waiting...";
      if (!Wait(1000)) {
        TQ_LOG(trace) << L"... still running, killing";
        Kill();
        Wait(1000);
      }
    }
    TQ_LOG(debug) << L"The process \"" << name_ << L"\" is running: " << (IsRunning() ? 1 : 0);
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Process \"" << name_ << L"\": " << FromUtf8(e.what());
  }
  // Also reached when the block above threw, so a failed state query does not leave the group
  // running.
  if (pid_ > 0) {
    // What closing the job does: nothing of this run outlives it. The leader also gets the signal
    // in case it left the group.
    ::killpg(pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// WNOWAIT leaves an ended leader as a zombie, so repeated calls give the same answer and its id
// stays reserved. With WNOHANG the call also succeeds when nothing has ended; si_pid is then 0.
bool Process::HasEnded() {
  if (pid_ <= 0) return true;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) throw std::runtime_error("waitid: " + ErrorText(errno));
  }
  return info.si_pid != 0;
}

// False speaks of the leader only: background processes that it started may still run in the
// group.
bool Process::IsRunning() {
  const bool running = !HasEnded();
  TQ_LOG(debug) << L"waitid(" << pid_ << L") returned " << (running ? L"running" : L"ended");
  return running;
}

void Process::Terminate() {
  // killpg with 0 would signal the agent's own group.
  if (pid_ <= 0) {
    TQ_LOG(error) << L"Process::Terminate() invalid process group: " << pid_;
    return;
  }
  TQ_LOG(debug) << L"Terminating all processes in the group for \"" << name_ << L"\", process group: " << pid_;
  if (::killpg(pid_, SIGTERM) != 0) {
    TQ_LOG(warng) << L"Could not terminate processes in the group: " << GetErrorText(static_cast<uint32_t>(errno));
  }
}

void Process::Kill() {
  if (pid_ <= 0) {
    TQ_LOG(error) << L"Process::Kill() invalid process group: " << pid_;
  } else {
    TQ_LOG(debug) << L"Killing all processes in the group for \"" << name_ << L"\", process group: " << pid_;
    if (::killpg(pid_, SIGKILL) != 0) {
      TQ_LOG(warng) << L"Could not kill processes in the group: " << GetErrorText(static_cast<uint32_t>(errno));
    }
  }
  // Done even when the signal failed. A process that left the group may still hold the write ends,
  // and pending reads would then see no end of file.
  ClosePipe(input_);
  ClosePipe(error_);
  ClosePipe(output_);
}

bool Process::Wait(uint32_t milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    try {
      // Checked before the deadline, so an end during the last sleep still counts and a wait of 0
      // checks once.
      if (HasEnded()) return true;
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Process::Wait ") + e.what());
    }
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
    // The pauses run 1, 2, 4, 8, 16 and then 20 ms; the last is cut to the time left.
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

void Process::ClosePipe(const PipePtr& pipe) {
  if (!pipe) return;
  // The handler's copy of the pointer keeps the stream alive until the close has run, even if the
  // Process is gone by then.
  boost::asio::post(pipe->get_executor(), [pipe] {
    boost::system::error_code ec;
    pipe->close(ec);
    if (ec) {
      TQ_LOG(warng) << L"Cannot close a script's pipe: " << FromUtf8(ec.message());
    }
  });
}

}  // namespace tqagent
