// The agent program as a user and the service registry see it: real child processes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "common/utils/Version.h"
#include "eventlog/EventLogStore.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using tqtest::AllLogs;

namespace {
namespace fs = std::filesystem;
using tqtest::ChildProcess;
using tqtest::RunProgram;

const std::string kBanner = "Ostwin Tessaro Agent. Build " + tqagent::GetBuildNumber() + ".\n";
const std::string kUsage =
    kBanner +
    "Usage: tqwinsvc command [optional_params]\n"
    "  command:\n"
    "    --console    to run as console application.\n"
    "  optional_param:\n"
    "    --datadir <path>   specifies path to data directory.\n"
    "    --logdir <path>   specifies path to logs directory.\n"
    "    --scriptdir <path>   specifies path to scripts base directory.\n"
    "\n"
    " Note: datadir, logdir and scriptdir params can be used only with --console command.\n"
    " To specify datadir, logdir and scriptdir for service use Services -> Properties -> General -> Start "
    "Parameters.\n";
const std::string kConsoleHello = kBanner + "AgentDaemon running in console mode.\nPress 'Q' to stop\n";
const std::vector<std::string> kOtherAccount = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

mode_t Mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A process of another account (uid 65534; this account's when the tests do not run as root) that runs
// `work` and ends with its result.
bool RunAsAnotherAccount(const std::function<bool()>& work) {
  const pid_t child = fork();
  if (child == 0) {
    const bool switched = geteuid() != 0 || (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                                             setresuid(65534, 65534, 65534) == 0);
    _exit(switched && work() ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A read lock on the whole of `file`, as any account that may read it can take, held by a process of
// another account until the object goes.
class AnotherAccountsReadLock {
 public:
  explicit AnotherAccountsReadLock(const fs::path& file) {
    int ready[2];
    int hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
    holder_ = fork();
    if (holder_ == 0) {
      close(ready[0]);
      close(hold[1]);
      RunAsAnotherAccount([&] {
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        char c = 1;
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0 || write(ready[1], &c, 1) != 1) return false;
        // Until the test lets go.
        return read(hold[0], &c, 1) >= 0;
      });
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char c = 0;
    locked_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~AnotherAccountsReadLock() {
    if (hold_ >= 0) close(hold_);
    if (holder_ > 0) waitpid(holder_, nullptr, 0);
  }
  AnotherAccountsReadLock(const AnotherAccountsReadLock&) = delete;
  AnotherAccountsReadLock& operator=(const AnotherAccountsReadLock&) = delete;

  bool locked() const { return locked_; }

 private:
  pid_t holder_ = -1;
  int hold_ = -1;
  bool locked_ = false;
};

struct stat Stat(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The socket on which a service manager hears the program's notices; closed with the object.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  // The notices that have arrived, without waiting.
  std::vector<std::string> Received() const {
    char buf[64];
    std::vector<std::string> messages;
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) messages.emplace_back(buf, n);
    return messages;
  }

 private:
  const int fd_;
  bool bound_ = false;
};

class Program : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const {
    return {{"TQ_PROGRAMDATA_DIR", (tmp_ / "programdata").string()},
            {"XDG_DATA_HOME", (tmp_ / "xdg").string()},
            {"TQ_SERVICE_DIR", (tmp_ / "services").string()},
            {"TQ_SERVICE_NAME", ""},
            {"NOTIFY_SOCKET", ""}};
  }
  fs::path ConsoleDataDir() const { return tmp_ / "xdg" / "Ostwin" / "Tessaro Agent"; }
  fs::path ServiceDataDir() const { return tmp_ / "programdata" / "Ostwin" / "Tessaro Agent"; }

  tqtest::TempDir tmp_;
};

TEST_F(Program, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string output;
  };
  const Case cases[] = {
      // Not started by the service registry: no failure line, only banner and usage.
      {{}, 3, kUsage},
      {{"--datadir", "/x"}, 3, kUsage},
      {{"console"}, 1, "Invalid parameters: -- expected before \"console\".\n" + kUsage},
      {{"--console", "--console"}, 1, "Invalid parameters: Duplicated parameter.\n" + kUsage},
      {{"--console", "x"}, 1, kUsage},
      {{"--console", "--datadir", "a", "--logdir", "b", "--scriptdir", "c"}, 1, kUsage},
      {{"--datadir", "a", "--logdir", "b"}, 1, kUsage},
      {{"--console", "--datadir"},
       0,
       "RunAsConsole EXCEPTION: Invalid start parameters: Value not found for the specified option: datadir\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{TQWINSVC_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(RunProgram(argv, output, Env()), c.exitCode) << c.args.size();
    EXPECT_EQ(output, c.output);
  }
  EXPECT_FALSE(fs::exists(tmp_ / "xdg")) << "a rejected start creates no folder";
}

TEST_F(Program, ConsoleStopsOnQWithGivenFoldersAndPrintsExceptionTextsAsData) {
  const fs::path data = tmp_ / "data";
  const fs::path logs = tmp_ / "logs";
  std::string output;
  EXPECT_EQ(RunProgram({TQWINSVC_PATH, "--console", "--datadir", data.string(), "--logdir", logs.string()}, output,
                       Env(), "xyq"),
            0);
  EXPECT_EQ(output, kConsoleHello);
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(data / "storage"));
  const std::string log = AllLogs(logs);
  EXPECT_NE(log.find("Operating System: "), std::string::npos);
  EXPECT_NE(log.find("AgentDaemon stopped successfully"), std::string::npos);

  // A text with format directives in an exception comes out unchanged.
  EXPECT_EQ(RunProgram({TQWINSVC_PATH, "--console", "--logdir", "/proc/%s%n%x/log"}, output, Env(), "q"), 0);
  EXPECT_EQ(output.rfind("RunAsConsole EXCEPTION: ", 0), 0u) << output;
  EXPECT_NE(output.find("/proc/%s%n%x"), std::string::npos) << output;
}

TEST_F(Program, ConsoleStopsInOrderOnSigterm) {
  ChildProcess agent({TQWINSVC_PATH, "--console"}, Env());
  ASSERT_TRUE(agent.WaitForOutput("Press 'Q' to stop\n"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_EQ(agent.Output(), kConsoleHello);
  const std::string log = AllLogs(ConsoleDataDir() / "log");
  const size_t requested = log.find("AgentDaemon stop requested.");
  const size_t exited = log.find("AgentDaemon main thread exited.");
  const size_t stopped = log.find("AgentDaemon stopped successfully");
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(requested, exited);
  EXPECT_LT(exited, stopped);
}

// Whatever the umask it is started with, the folders that hold the agent's trust (the pinned server
// certificates) and its output, and its log files, are its own.
TEST_F(Program, FoldersOfTrustAndOutputAndLogFilesArePrivateWhateverTheUmask) {
  const fs::path data = ConsoleDataDir();
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0700));
  // A TLS server that is not there: the connection is tried, and its pins' folder made, all the same.
  uint16_t port = 0;
  ::close(tqtest::ListenOnLoopback(port, "closed server"));
  tqtest::WriteFile(data / "tqagent.ini", "[server]\nhostname = 127.0.0.1\nport = " + std::to_string(port) + "\n");
  ChildProcess agent({"/bin/sh", "-c", "umask 000 && exec \"$0\" --console", TQWINSVC_PATH}, Env());
  ASSERT_TRUE(agent.WaitForOutput("Press 'Q' to stop\n")) << agent.Output();
  EXPECT_TRUE(tqtest::WaitFor([&] { return fs::exists(data / "cert"); })) << AllLogs(data / "log");
  agent.Write("q");
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
  for (const char* folder : {"log", "cert", "storage"}) {
    EXPECT_EQ(Mode(data / folder), 0700u) << folder;
  }
  size_t logFiles = 0;
  for (const auto& file : fs::directory_iterator(data / "log")) {
    EXPECT_EQ(Mode(file.path()), 0600u) << file.path();
    ++logFiles;
  }
  EXPECT_GT(logFiles, 0u);
}

class Service : public Program {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "services");
    fs::permissions(tmp_ / "services", fs::perms(0755));
  }
  void TearDown() override {
    std::string ignored;
    RunProgram({TQSVCCTL_PATH, "stop", "TessaroAgentService"}, ignored, Env());
  }
  void WriteCommand(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + '\0';
    tqtest::WriteFile(tmp_ / "services" / "TessaroAgentService.cmd", cmd);
  }
  int Ctl(const std::string& op, std::string& output, std::map<std::string, std::string> extra = {}) {
    auto env = Env();
    for (const auto& e : extra) env[e.first] = e.second;
    return RunProgram({TQSVCCTL_PATH, op, "TessaroAgentService"}, output, env);
  }
  // The processes that run as this test's service.
  std::vector<pid_t> ServicePids() const {
    const std::string program = fs::canonical(TQWINSVC_PATH).string();
    const std::string dirVariable = std::string("TQ_SERVICE_DIR=") + (tmp_ / "services").string() + '\0';
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (fs::read_symlink(entry.path() / "exe", ec) != program) continue;
      const std::string environment = '\0' + tqtest::ReadFile(entry.path() / "environ");
      if (environment.find('\0' + dirVariable) != std::string::npos &&
          environment.find('\0' + std::string("TQ_SERVICE_NAME=TessaroAgentService") + '\0') != std::string::npos) {
        pids.push_back(std::stoi(name));
      }
    }
    return pids;
  }
  bool WaitForState(const std::string& state) {
    return tqtest::WaitFor(
        [&] {
          std::string out;
          return Ctl("status", out) == 0 && out.rfind(state + " ", 0) == 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
  }
};

TEST_F(Service, RunsUnderTheRegistryThroughItsStatesAndNotifies) {
  const fs::path notify = tmp_ / "notify";
  NotifySocket sock(notify);
  ASSERT_TRUE(sock.bound());

  WriteCommand({TQWINSVC_PATH});
  std::string out;
  ASSERT_EQ(Ctl("start", out, {{"NOTIFY_SOCKET", notify.string()}}), 0) << out;
  ASSERT_TRUE(WaitForState("RUNNING"));
  EXPECT_TRUE(fs::exists(tmp_ / "services" / "TessaroAgentService.pid"));
  EXPECT_EQ(Ctl("start", out), 1);
  EXPECT_NE(out.find("Error Code: 1056. "), std::string::npos) << out;

  ASSERT_EQ(Ctl("stop", out), 0) << out;
  ASSERT_TRUE(WaitForState("STOPPED"));
  EXPECT_EQ(tqtest::ReadFile(tmp_ / "services" / "TessaroAgentService.state"), "STOPPED 0 0\n");
  EXPECT_TRUE(tqtest::WaitFor([&] { return !fs::exists(tmp_ / "services" / "TessaroAgentService.pid"); },
                              std::chrono::seconds(20)));
  EXPECT_EQ(Ctl("stop", out), 1);
  EXPECT_NE(out.find("Error Code: 1062. "), std::string::npos) << out;

  const std::string log = AllLogs(ServiceDataDir() / "log");
  size_t at = 0;
  for (const char* state : {"START_PENDING", "RUNNING", "STOP_PENDING", "STOPPED"}) {
    const size_t next = log.find(std::string("WinService::SetServiceStatus ") + state + ", Win32ExitCode = 0", at);
    ASSERT_NE(next, std::string::npos) << state << "\n" << log;
    at = next;
  }
  EXPECT_NE(log.find("Windows Service Control request: SERVICE_CONTROL_STOP"), std::string::npos);

  const std::vector<std::string> messages = sock.Received();
  EXPECT_EQ(messages, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

TEST_F(Service, TakesStartParametersAndRefusesAnUnsafeRegistry) {
  const fs::path data = tmp_ / "svcdata";
  WriteCommand({TQWINSVC_PATH, "--datadir", data.string()});
  std::string out;
  ASSERT_EQ(Ctl("start", out), 0) << out;
  ASSERT_TRUE(WaitForState("RUNNING"));
  EXPECT_TRUE(fs::is_directory(data / "storage"));
  if (geteuid() == 0) {
    // Another account cannot read root's record: it is told so, not that the service is stopped.
    fs::permissions(tmp_.path(), fs::perms(0711));
    for (const std::string command : {"status", "stop"}) {
      std::vector<std::string> asOther = kOtherAccount;
      asOther.insert(asOther.end(), {TQSVCCTL_PATH, command, "TessaroAgentService"});
      EXPECT_EQ(RunProgram(asOther, out, Env()), 1);
      EXPECT_EQ(out, command + " TessaroAgentService failed: Error Code: 13. Permission denied\n");
    }
    EXPECT_EQ(Ctl("status", out), 0);
    EXPECT_EQ(out.rfind("RUNNING ", 0), 0u) << out;
  }
  ASSERT_EQ(Ctl("stop", out), 0);
  ASSERT_TRUE(WaitForState("STOPPED"));

  WriteCommand({(tmp_ / "no-such-program").string()});
  EXPECT_EQ(Ctl("start", out), 1);
  EXPECT_NE(out.find("Error Code: 2. "), std::string::npos) << out;

  // Whoever owns the registry folder or may write to it decides which process counts as the service.
  const fs::path services = tmp_ / "services";
  const std::string refused = "status TessaroAgentService failed: Error Code: 13. Permission denied\n";
  struct Case {
    mode_t mode;
    uid_t owner;
    int exitCode;
    std::string output;
  };
  std::vector<Case> cases = {
      {0777, geteuid(), 1,
       "The folder " + services.string() + " is writable by other accounts (mode 0777); it is not used.\n" + refused}};
  if (geteuid() == 0) {
    cases.push_back({0755, 65534, 1,
                     "The folder " + services.string() +
                         " belongs to uid 65534, not to root or this program's account (uid 0); it is not used.\n" +
                         refused});
  }
  cases.push_back({0755, geteuid(), 0, "STOPPED 0 0\n"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    ASSERT_EQ(chown(services.c_str(), c.owner, c.owner), 0);
    fs::permissions(services, fs::perms(c.mode));
    EXPECT_EQ(Ctl("status", out), c.exitCode);
    EXPECT_EQ(out, c.output);
  }
  // Root's registry stays readable to other accounts: nobody but root can change it.
  if (geteuid() == 0) {
    fs::permissions(tmp_.path(), fs::perms(0711));
    std::vector<std::string> status = kOtherAccount;
    status.insert(status.end(), {TQSVCCTL_PATH, "status", "TessaroAgentService"});
    EXPECT_EQ(RunProgram(status, out, Env()), 0);
    EXPECT_EQ(out, "STOPPED 0 0\n");

    // A missing registry is made only where nobody else could lead its path.
    const fs::path theirs = tmp_ / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Ctl("status", out, {{"TQ_SERVICE_DIR", (theirs / "services").string()}}), 1);
    EXPECT_NE(out.find("belongs to uid 65534"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(theirs / "services"));
  }
}

// The data folder holds the server's password: an existing one that other accounts may read is made
// private at the start, with a line in the log, in the console and as a service.
TEST_F(Service, ADataFolderOpenToOthersIsMadePrivateAtStart) {
  WriteCommand({TQWINSVC_PATH});
  fs::permissions(tmp_.path(), fs::perms(0711));
  const struct {
    const char* mode;
    fs::path data;
  } cases[] = {{"console", ConsoleDataDir()}, {"service", ServiceDataDir()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // As an administrator's "mkdir -p" and editor leave them.
    fs::create_directories(c.data);
    fs::permissions(c.data, fs::perms(0755));
    const fs::path ini = c.data / "tqagent.ini";
    tqtest::WriteFile(ini, "[server]\npassword = s3cret\n");
    fs::permissions(ini, fs::perms(0644));
    std::string out;
    if (std::string(c.mode) == "console") {
      EXPECT_EQ(RunProgram({TQWINSVC_PATH, "--console"}, out, Env(), "q"), 0) << out;
    } else {
      ASSERT_EQ(Ctl("start", out), 0) << out;
      ASSERT_TRUE(WaitForState("RUNNING"));
      ASSERT_EQ(Ctl("stop", out), 0) << out;
      ASSERT_TRUE(WaitForState("STOPPED"));
    }
    EXPECT_EQ(Mode(c.data), 0700u);
    const std::string log = AllLogs(c.data / "log");
    EXPECT_EQ(tqtest::CountOf(
                  log, "The folder " + c.data.string() + " was open to other accounts (mode 0755); it is now 0700."),
              1u)
        << log;
    if (geteuid() == 0) {
      std::vector<std::string> read = kOtherAccount;
      read.insert(read.end(), {"/bin/cat", ini.string()});
      EXPECT_NE(RunProgram(read, out), 0);
      EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    }
  }
}

// A data folder of another account is refused with a clear error and exit code 2, and nothing is put
// in it.
TEST_F(Service, ADataFolderOfAnotherAccountIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second account";
  const fs::path store = tmp_ / "eventlog";
  tqagent::EventLogStore::Open(store.string(), true)->Init();
  const struct {
    const char* mode;
    fs::path data;
    std::vector<std::string> argv;
    std::string serviceName;
  } cases[] = {{"console", ConsoleDataDir(), {TQWINSVC_PATH, "--console"}, ""},
               {"service", ServiceDataDir(), {TQWINSVC_PATH}, "TessaroAgentService"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::create_directories(c.data);
    ASSERT_EQ(chown(c.data.c_str(), 65534, 65534), 0);
    auto env = Env();
    env["TQ_SERVICE_NAME"] = c.serviceName;
    env["TQ_EVENTLOG_DIR"] = store.string();
    std::string out;
    EXPECT_EQ(RunProgram(c.argv, out, env, "q"), 2) << out;
    const std::string refusal = "The folder " + c.data.string() +
                                " belongs to uid 65534, not to this program's account (uid 0); it is not used.";
    if (c.serviceName.empty()) {
      EXPECT_EQ(out, "RunAsConsole EXCEPTION: " + refusal + "\n");
    } else {
      const std::vector<std::string> texts = tqtest::AgentEventLogTexts(store);
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts.back(), "Cannot initialize logging. " + refusal);
    }
    EXPECT_TRUE(fs::is_empty(c.data));
  }
}

// Every level of the data, log and storage folders' paths is judged from "/": a folder that another
// account could lead elsewhere (a level or a link of theirs, a level that others may write) is refused
// before anything is made, changed or read there, and the folder it would have led to stays as it was.
TEST_F(Service, AFolderWhosePathAnotherAccountCouldLeadElsewhereIsRefusedUntouched) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second account";
  const fs::path store = tmp_ / "eventlog";
  tqagent::EventLogStore::Open(store.string(), true)->Init();
  fs::permissions(tmp_.path(), fs::perms(0711));
  // Root's own folder, where another account would have the service put its files.
  const fs::path victim = tmp_ / "victim";
  fs::create_directories(victim);
  fs::permissions(victim, fs::perms(0755));
  tqtest::WriteFile(victim / "root-only", "root's own");
  fs::permissions(victim / "root-only", fs::perms(0600));
  const fs::path nobody = tmp_ / "nobody";
  fs::create_directories(nobody);
  ASSERT_EQ(chown(nobody.c_str(), 65534, 65534), 0);
  std::vector<std::string> plant = kOtherAccount;
  plant.insert(plant.end(),
               {"/bin/sh", "-c",
                "mkdir -p \"$0/programdata/Ostwin\" && ln -s \"$1\" \"$0/programdata/Ostwin/Tessaro Agent\" && "
                "ln -s \"$1\" \"$0/logs\"",
                nobody.string(), victim.string()});
  std::string out;
  ASSERT_EQ(RunProgram(plant, out), 0) << out;
  const fs::path viaNobody = nobody / "programdata" / "Ostwin" / "Tessaro Agent";
  // A level that every account may write, above a folder of root's.
  const fs::path shared = tmp_ / "shared";
  fs::create_directories(shared / "Ostwin" / "Tessaro Agent");
  fs::permissions(shared, fs::perms(0777));
  // A link of another account at the data folder's own name, in root's folders.
  const fs::path linked = tmp_ / "linked";
  fs::create_directories(linked / "Ostwin");
  fs::create_directory_symlink(victim, linked / "Ostwin" / "Tessaro Agent");
  ASSERT_EQ(lchown((linked / "Ostwin" / "Tessaro Agent").c_str(), 65534, 65534), 0);
  // Root's link of the storage to a folder below another account's.
  fs::create_directories(ServiceDataDir());
  fs::create_directory_symlink(nobody / "logs", ServiceDataDir() / "storage");

  const std::string notTrusted =
      " belongs to uid 65534, not to root or this program's account (uid 0); it is not used.";
  const struct {
    const char* what;
    std::string programData;
    std::vector<std::string> parameters;
    std::string eventText;
  } cases[] = {
      {"the product folder linked by another account below its folder",
       (nobody / "programdata").string(),
       {},
       "Cannot initialize logging. The folder " + nobody.string() + " in the path of " + viaNobody.string() +
           notTrusted},
      {"a level that others may write",
       shared.string(),
       {},
       "Cannot initialize logging. The folder " + shared.string() + " in the path of " +
           (shared / "Ostwin" / "Tessaro Agent").string() +
           " is writable by other accounts (mode 0777); it is not used."},
      {"the data folder a link of another account",
       (tmp_ / "linked").string(),
       {},
       "Cannot initialize logging. The link " + (linked / "Ostwin" / "Tessaro Agent").string() + notTrusted},
      {"the log folder below another account's folder",
       (tmp_ / "programdata").string(),
       {"--logdir", (nobody / "logs" / "log").string()},
       "Cannot initialize logging. The folder " + nobody.string() + " in the path of " +
           (nobody / "logs" / "log").string() + notTrusted},
      {"the storage folder led below another account's folder",
       (tmp_ / "programdata").string(),
       {},
       "Cannot start service: The folder " + nobody.string() + " in the path of " +
           (ServiceDataDir() / "storage").string() + notTrusted},
  };
  size_t events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = Env();
    env["TQ_PROGRAMDATA_DIR"] = c.programData;
    env["TQ_SERVICE_NAME"] = "TessaroAgentService";
    env["TQ_EVENTLOG_DIR"] = store.string();
    std::vector<std::string> argv{TQWINSVC_PATH};
    argv.insert(argv.end(), c.parameters.begin(), c.parameters.end());
    EXPECT_EQ(RunProgram(argv, out, env), 2) << out;
    const std::vector<std::string> texts = tqtest::AgentEventLogTexts(store);
    ASSERT_EQ(texts.size(), ++events);
    EXPECT_EQ(texts.back(), c.eventText);
    EXPECT_EQ(Mode(victim), 0755u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(victim)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"root-only"});
    EXPECT_EQ(Mode(shared / "Ostwin" / "Tessaro Agent"), 0755u);
  }
}

// The neighbour: a sticky level such as /tmp followed by root's own folder is the usual place of a
// test's or a demonstration's data, and is used.
TEST_F(Program, AStickyLevelFollowedByTheProgramsOwnFolderIsUsed) {
  const fs::path sticky = tmp_ / "tmp";
  fs::create_directories(sticky / "mine");
  fs::permissions(sticky, fs::perms(01777));
  fs::permissions(sticky / "mine", fs::perms(0700));
  const fs::path data = sticky / "mine" / "data";
  std::string output;
  EXPECT_EQ(RunProgram({TQWINSVC_PATH, "--console", "--datadir", data.string(), "--logdir", (data / "log").string()},
                       output, Env(), "q"),
            0)
      << output;
  EXPECT_EQ(output, kConsoleHello);
  EXPECT_TRUE(fs::is_directory(data / "storage"));
  EXPECT_NE(AllLogs(data / "log").find("AgentDaemon stopped successfully"), std::string::npos);
}

// An earlier start left the log and certificate folders open to every account (a umask of 000, say),
// and another account put links and files of its own in them: the next start removes each of them
// with a warning when it makes the folder private, follows none, and keeps the agent's own files.
TEST_F(Program, WhatOthersLeftInTheLogAndCertificateFoldersIsRemovedWhenTheyAreTightened) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second account";
  fs::permissions(tmp_.path(), fs::perms(0711));
  const fs::path data = ConsoleDataDir();
  const fs::path log = data / "log";
  const fs::path cert = data / "cert";
  fs::create_directories(log);
  fs::create_directories(cert);
  fs::permissions(data, fs::perms(0711));
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  fs::permissions(outside, fs::perms(0777));
  tqtest::WriteFile(outside / "root-only", "root's own");
  fs::permissions(outside / "root-only", fs::perms(0600));
  // The agent's own files from before.
  tqtest::WriteFile(log / "tqagent_2000-01-01_00.log", "an old line\n");
  tqtest::WriteFile(cert / "example.org.crt", "root's pin");
  for (const fs::path& folder : {log, cert}) fs::permissions(folder, fs::perms(0777));
  std::vector<std::string> plant = kOtherAccount;
  plant.insert(plant.end(), {"/bin/sh", "-c",
                             "cd \"$0/log\" && ln -s \"$1/root-only\" link.log && ln -s \"$1/made\" dangling.log && "
                             "echo planted > planted.log && mkfifo fifo && "
                             "cd \"$0/cert\" && ln -s \"$1/root-only\" 127.0.0.1.crt && echo planted > other.crt",
                             data.string(), outside.string()});
  std::string out;
  ASSERT_EQ(RunProgram(plant, out), 0) << out;

  // A TLS server that is not there: the connection is tried, and its pins' folder made private.
  uint16_t port = 0;
  ::close(tqtest::ListenOnLoopback(port, "closed server"));
  tqtest::WriteFile(data / "tqagent.ini", "[server]\nhostname = 127.0.0.1\nport = " + std::to_string(port) + "\n");
  ChildProcess agent({TQWINSVC_PATH, "--console"}, Env());
  ASSERT_TRUE(agent.WaitForOutput("Press 'Q' to stop\n")) << agent.Output();
  const auto removed = [](const fs::path& entry, const std::string& why) {
    return "The entry " + entry.string() + " in a folder that was open to other accounts is removed: " + why + ".";
  };
  EXPECT_TRUE(tqtest::WaitFor([&] {
    return AllLogs(log).find(removed(cert / "other.crt", "it belongs to uid 65534")) != std::string::npos;
  })) << AllLogs(log);
  agent.Write("q");
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();

  const std::string logged = AllLogs(log);
  for (const std::string& line :
       {"The folder " + log.string() + " was open to other accounts (mode 0777); it is now 0700.",
        removed(log / "link.log", "it is a link of uid 65534"),
        removed(log / "dangling.log", "it is a link of uid 65534"),
        removed(log / "planted.log", "it belongs to uid 65534"),
        removed(log / "fifo", "it is not a plain file or folder"),
        "The folder " + cert.string() + " was open to other accounts (mode 0777); it is now 0700.",
        removed(cert / "127.0.0.1.crt", "it is a link of uid 65534")}) {
    EXPECT_EQ(tqtest::CountOf(logged, line), 1u) << line << "\n" << logged;
  }
  for (const fs::path& folder : {log, cert}) EXPECT_EQ(Mode(folder), 0700u) << folder;
  std::vector<std::string> certs;
  for (const auto& e : fs::directory_iterator(cert)) certs.push_back(e.path().filename().string());
  EXPECT_EQ(certs, std::vector<std::string>{"example.org.crt"});
  EXPECT_EQ(tqtest::ReadFile(cert / "example.org.crt"), "root's pin");
  EXPECT_EQ(tqtest::ReadFile(log / "tqagent_2000-01-01_00.log"), "an old line\n");
  for (const auto& e : fs::directory_iterator(log)) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(e.path()))) << e.path();
    struct stat st {};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << e.path();
  }
  EXPECT_EQ(tqtest::ReadFile(outside / "root-only"), "root's own");
  EXPECT_EQ(Mode(outside / "root-only"), 0600u);
  EXPECT_FALSE(fs::exists(outside / "made"));
}

// A tqagent.ini that every account could write, left in a data folder open to them: another account
// took a second name of it and kept it open for writing. The start replaces it by a private copy with a
// warning, so what that account writes afterwards, and the second name, reach only the old file. A
// private tqagent.ini with one name, in a folder that others could only read, is used in place.
TEST_F(Program, AConfigurationFileThatOthersCouldReachIsReplacedByAPrivateCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second account";
  fs::permissions(tmp_.path(), fs::perms(0711));
  const fs::path nobody = tmp_ / "nobody";
  fs::create_directories(nobody);
  ASSERT_EQ(chown(nobody.c_str(), 65534, 65534), 0);
  const std::string settings = "[server]\npassword = s3cret\n";
  struct Case {
    const char* what;
    mode_t folderMode;
    mode_t fileMode;
    bool taken;  // by the other account: a second name and a descriptor open for writing
  } cases[] = {{"writable by every account, with a second name and a writer", 0777, 0666, true},
               {"private with one name", 0755, 0600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = tmp_ / (std::string("data-") + (c.taken ? "taken" : "private"));
    const fs::path ini = data / "tqagent.ini";
    fs::create_directories(data);
    fs::permissions(data, fs::perms(c.folderMode));
    tqtest::WriteFile(ini, settings);
    fs::permissions(ini, fs::perms(c.fileMode));
    const struct stat before = Stat(ini);
    std::unique_ptr<ChildProcess> writer;
    if (c.taken) {
      std::vector<std::string> take = kOtherAccount;
      take.insert(take.end(), {"/bin/sh", "-c",
                               "exec 3<>\"$0\" && ln \"$0\" \"$1\" && echo taken && read line && echo \"$line\" >&3",
                               ini.string(), (nobody / "copy").string()});
      writer = std::make_unique<ChildProcess>(take);
      ASSERT_TRUE(writer->WaitForOutput("taken\n")) << writer->Output();
    }
    std::string out;
    EXPECT_EQ(RunProgram({TQWINSVC_PATH, "--console", "--datadir", data.string(), "--logdir", (data / "log").string()},
                         out, Env(), "q"),
              0)
        << out;
    const std::string log = AllLogs(data / "log");
    const std::string replaced = "The file " + ini.string() +
                                 " in a folder that was open to other accounts is replaced by a private copy: group or "
                                 "others may write it (mode 0666) and it has 2 names. Check it and change the secrets "
                                 "it holds.";
    EXPECT_EQ(tqtest::CountOf(log, replaced), c.taken ? 1u : 0u) << log;
    const struct stat after = Stat(ini);
    EXPECT_EQ(tqtest::ReadFile(ini), settings);
    if (!c.taken) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      EXPECT_EQ(after.st_mode & 07777, 0600u);
      continue;
    }
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_nlink, 1u);
    writer->Write("[filelog|theirs]\n");
    EXPECT_EQ(writer->Wait(), 0) << writer->Output();
    EXPECT_EQ(tqtest::ReadFile(ini), settings);
    EXPECT_EQ(Stat(nobody / "copy").st_ino, before.st_ino) << "the second name keeps the old file";
  }
}

// A chain of folders `levels` deep named `name` in `folder`, with a file at the bottom, made one level
// below the other through descriptors, as another account may make one where it can write.
bool MakeDeepFolder(const fs::path& folder, const char* name, int levels) {
  int current = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && current >= 0; ++i) {
    const char* level = i == 0 ? name : "d";
    const int next =
        mkdirat(current, level, 0755) == 0 ? openat(current, level, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    close(current);
    current = next;
  }
  const int bottom = current >= 0 ? openat(current, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
  if (current >= 0) close(current);
  if (bottom < 0) return false;
  close(bottom);
  return true;
}

// Another account made folders of its own in a data folder open to every account, one of them 30,000
// levels deep, as the agent's `storage` and `log`: the start moves each aside, removes it without
// recursing (under a limit of 256 descriptors too) and goes on with fresh folders of its own. Where the
// agent's account may not remove all of it, what is left stays aside under a hidden name, and the
// start goes on all the same.
TEST_F(Program, FoldersThatAnotherAccountLeftAreMovedAsideAndTheStartGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second account";
  const tqtest::TempDir tmp(tqtest::MemoryTempBase());
  fs::permissions(tmp.path(), fs::perms(0711));
  struct Case {
    const char* what;
    uid_t agent;
    int depth;
    std::vector<std::string> left;  // by the other account
    std::string said;               // of each, after "The entry <path> in a folder that was open to other accounts "
  } cases[] = {
      {"a deep storage and a shallow log, removed by root",
       0,
       30000,
       {"storage", "log"},
       "is removed: it belongs to uid 65534."},
      {"a storage that the agent's account may not empty",
       65533,
       2,
       {"storage"},
       "is moved aside as <aside> and could not be removed entirely: it belongs to uid 65534."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = tmp / ("data-" + std::to_string(c.agent));
    fs::create_directories(data);
    ASSERT_EQ(chown(data.c_str(), c.agent, c.agent), 0);
    fs::permissions(data, fs::perms(0777));
    ASSERT_TRUE(RunAsAnotherAccount([&] {
      for (const auto& name : c.left) {
        if (!MakeDeepFolder(data, name.c_str(), name == "storage" ? c.depth : 3)) return false;
      }
      return true;
    }));
    std::vector<std::string> argv;
    if (c.agent != 0) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(c.agent), "--regid=" + std::to_string(c.agent),
              "--clear-groups"};
    }
    argv.insert(argv.end(),
                {"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" --console --datadir \"$1\" --logdir \"$1/log\"",
                 TQWINSVC_PATH, data.string()});
    std::string out;
    EXPECT_EQ(RunProgram(argv, out, Env(), "q"), 0) << out;
    EXPECT_EQ(out, kConsoleHello);
    const std::string log = AllLogs(data / "log");
    EXPECT_NE(log.find("AgentDaemon stopped successfully"), std::string::npos) << log;
    std::vector<std::string> hidden;
    for (const auto& e : fs::directory_iterator(data)) {
      const std::string name = e.path().filename().string();
      if (name[0] == '.') hidden.push_back(name);
    }
    const bool aside = c.said.find("<aside>") != std::string::npos;
    ASSERT_EQ(hidden.size(), aside ? 1u : 0u);
    for (const auto& name : c.left) {
      std::string said = c.said;
      if (aside) {
        EXPECT_EQ(hidden[0].rfind("." + name + ".removed-", 0), 0u) << hidden[0];
        said.replace(said.find("<aside>"), 7, (data / hidden[0]).string());
      }
      const std::string line =
          "The entry " + (data / name).string() + " in a folder that was open to other accounts " + said;
      EXPECT_EQ(tqtest::CountOf(log, line), 1u) << line << "\n" << log;
      const struct stat fresh = Stat(data / name);
      EXPECT_EQ(fresh.st_uid, c.agent) << name;
      EXPECT_EQ(fresh.st_mode & 07777, 0700u) << name;
    }
  }
}

// The registry starts a service as a service manager does, whatever its starter's umask, working
// folder and open descriptors (a starter without standard input among them); the documented settings
// and the lock of its record still reach it.
TEST_F(Service, StartsTheServiceWithNothingOfItsStarterButTheEnvironment) {
  WriteCommand({TQWINSVC_PATH});
  const fs::path starterFolder = tmp_ / "starter";
  fs::create_directories(starterFolder);
  const fs::path starterFile = tmp_ / "starter-file";
  tqtest::WriteFile(starterFile, "");
  std::string out;
  ASSERT_EQ(RunProgram({"/bin/sh", "-c",
                        "umask 000 && cd \"$1\" && exec 7<\"$2\" 0<&- && exec \"$0\" start TessaroAgentService",
                        TQSVCCTL_PATH, starterFolder.string(), starterFile.string()},
                       out, Env()),
            0)
      << out;
  ASSERT_TRUE(WaitForState("RUNNING"));
  const fs::path proc =
      "/proc/" + std::to_string(std::stoi(tqtest::ReadFile(tmp_ / "services" / "TessaroAgentService.pid")));
  EXPECT_NE(tqtest::ReadFile(proc / "status").find("\nUmask:\t0022\n"), std::string::npos);
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), "/");
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
    EXPECT_NE(fs::read_symlink(fd.path(), ec), starterFile) << fd.path();
  }
  EXPECT_TRUE(fs::is_directory(ServiceDataDir() / "storage")) << "TQ_PROGRAMDATA_DIR reaches it";
  const std::string environment = '\0' + tqtest::ReadFile(proc / "environ");
  const std::string lockVariable = std::string(1, '\0') + "TQ_SERVICE_LOCK_FD=";
  const size_t at = environment.find(lockVariable);
  ASSERT_NE(at, std::string::npos);
  const std::string lockFd = environment.substr(at + lockVariable.size()).c_str();
  EXPECT_EQ(fs::read_symlink(proc / "fd" / lockFd, ec), tmp_ / "services" / "TessaroAgentService.pid") << lockFd;
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "0", ec), "/dev/null");
}

// A process that lives and is no zombie.
bool Alive(pid_t pid) {
  const std::string stat = tqtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t nameEnd = stat.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < stat.size() && stat[nameEnd + 2] != 'Z';
}

// An agent that ended uncleanly leaves its pid file. A process that got its pid later and runs the same
// program, of another account or of the same one, is no running service: the registry says so, starts
// the agent and never signals that process.
TEST_F(Service, AProcessThatTookTheCrashedAgentsPidIsNoRunningService) {
  WriteCommand({TQWINSVC_PATH});
  fs::permissions(tmp_.path(), fs::perms(0711));
  struct Case {
    const char* who;
    std::vector<std::string> prefix;
    uid_t account;
  };
  std::vector<Case> cases;
  if (geteuid() == 0) {
    cases.push_back(
        {"another account's process", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, 65534});
  }
  cases.push_back({"a later process of the same account", {}, geteuid()});
  const fs::path pidFile = tmp_ / "services" / "TessaroAgentService.pid";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    std::string out;
    ASSERT_EQ(Ctl("start", out), 0) << out;
    ASSERT_TRUE(WaitForState("RUNNING"));
    const std::string record = tqtest::ReadFile(pidFile);
    const pid_t crashed = std::stoi(record);
    ASSERT_EQ(kill(crashed, SIGKILL), 0);
    ASSERT_TRUE(tqtest::WaitFor([&] { return !Alive(crashed); }));

    const fs::path data = tmp_ / ("impostor-" + std::to_string(c.account));
    fs::create_directories(data);
    ASSERT_EQ(chown(data.c_str(), c.account, c.account), 0);
    std::vector<std::string> argv = c.prefix;
    for (const std::string& arg : {std::string(TQWINSVC_PATH), std::string("--console"), std::string("--datadir"),
                                   data.string(), std::string("--logdir"), (data / "log").string()}) {
      argv.push_back(arg);
    }
    ChildProcess impostor(argv, Env());
    ASSERT_TRUE(impostor.WaitForOutput("Press 'Q' to stop\n")) << impostor.Output();
    // As the race leaves it: the crashed agent's record, with its pid now the impostor's.
    tqtest::WriteFile(pidFile, std::to_string(impostor.Pid()) + record.substr(record.find_first_not_of("0123456789")));

    EXPECT_EQ(Ctl("status", out), 0);
    EXPECT_EQ(out, "STOPPED 0 0\n");
    ASSERT_EQ(Ctl("start", out), 0) << out;
    ASSERT_TRUE(WaitForState("RUNNING"));
    EXPECT_NE(std::stoi(tqtest::ReadFile(pidFile)), impostor.Pid());
    ASSERT_EQ(Ctl("stop", out), 0) << out;
    ASSERT_TRUE(WaitForState("STOPPED"));
    EXPECT_TRUE(Alive(impostor.Pid())) << "never signalled";
    impostor.Write("q");
    EXPECT_EQ(impostor.Wait(), 0) << impostor.Output();
  }
}

// Starts at one moment, as an administrator's and the updater's may come: one starts the agent, the
// other finds it running; status and stop see the one that runs, and none is left behind.
TEST_F(Service, OfTwoStartsAtOnceOneRunsTheServiceAndTheOtherFindsItRunning) {
  WriteCommand({TQWINSVC_PATH});
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Both wait at the line until it comes, then race.
    std::vector<std::unique_ptr<ChildProcess>> starts;
    for (int i = 0; i < 2; ++i) {
      starts.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{"/bin/sh", "-c", "read go && exec \"$0\" start TessaroAgentService", TQSVCCTL_PATH},
          Env()));
    }
    for (auto& start : starts) start->Write("\n");
    std::multiset<int> codes;
    std::string outputs;
    for (auto& start : starts) {
      codes.insert(start->Wait());
      outputs += start->Output();
    }
    EXPECT_EQ(codes, (std::multiset<int>{0, 1})) << outputs;
    EXPECT_EQ(outputs,
              "start TessaroAgentService failed: Error Code: 1056. An instance of the service is already running.\n");
    ASSERT_TRUE(WaitForState("RUNNING"));
    EXPECT_EQ(ServicePids().size(), 1u);
    std::string out;
    ASSERT_EQ(Ctl("stop", out), 0) << out;
    ASSERT_TRUE(WaitForState("STOPPED"));
    EXPECT_TRUE(tqtest::WaitFor([&] { return ServicePids().empty(); }));
  }
}

// A second instance started by hand while the service runs ends at once, as a service manager's
// dispatcher would refuse it, and leaves the running one's record and state alone. Once the first has
// stopped, the next one registers as the service.
TEST_F(Service, ASecondInstanceEndsAtOnceAndLeavesTheRecordsAlone) {
  WriteCommand({TQWINSVC_PATH});
  std::string out;
  ASSERT_EQ(Ctl("start", out), 0) << out;
  ASSERT_TRUE(WaitForState("RUNNING"));
  const fs::path pidFile = tmp_ / "services" / "TessaroAgentService.pid";
  const fs::path stateFile = tmp_ / "services" / "TessaroAgentService.state";
  const auto Snapshot = [](const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
    return std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " + tqtest::ReadFile(file);
  };
  const std::string record = Snapshot(pidFile);
  const std::string state = Snapshot(stateFile);

  auto env = Env();
  env["TQ_SERVICE_NAME"] = "TessaroAgentService";
  ChildProcess second({TQWINSVC_PATH, "--datadir", (tmp_ / "second").string()}, env);
  EXPECT_EQ(second.Wait(), 3);
  EXPECT_EQ(second.Output(),
            "Service start failed with error 1056: Error Code: 1056. An instance of the service is already running.\n" +
                kUsage);
  EXPECT_EQ(Snapshot(pidFile), record);
  EXPECT_EQ(Snapshot(stateFile), state);
  EXPECT_FALSE(fs::exists(tmp_ / "second"));
  EXPECT_EQ(Ctl("status", out), 0);
  EXPECT_EQ(out, "RUNNING 0 0\n");
  EXPECT_EQ(ServicePids().size(), 1u);
  ASSERT_EQ(Ctl("stop", out), 0) << out;
  ASSERT_TRUE(WaitForState("STOPPED"));

  ChildProcess next({TQWINSVC_PATH, "--datadir", (tmp_ / "next").string()}, env);
  ASSERT_TRUE(WaitForState("RUNNING"));
  ASSERT_EQ(Ctl("stop", out), 0) << out;
  EXPECT_EQ(next.Wait(), 0) << next.Output();
  EXPECT_TRUE(tqtest::WaitFor([&] { return ServicePids().empty(); }));
}

// The previous version recorded the pid alone and took no lock. Such a record stands for the running
// agent while its process runs the service's program, is of the account that owns the record and
// started before the record was written: then status, start and stop see the agent, whatever read lock
// another account holds on it. A process that took the pid afterwards, another program, or a record of
// another account is no running service and is never signalled.
TEST_F(Service, ARecordOfThePreviousVersionCountsOnlyForTheAgentThatWroteIt) {
  WriteCommand({TQWINSVC_PATH});
  fs::permissions(tmp_.path(), fs::perms(0711));
  const fs::path pidFile = tmp_ / "services" / "TessaroAgentService.pid";
  tqtest::WriteFile(tmp_ / "services" / "TessaroAgentService.state", "RUNNING 0 0\n");
  // The agent of the previous version, as far as the registry can tell: the service's program.
  ChildProcess agent({TQWINSVC_PATH, "--console"}, Env());
  ASSERT_TRUE(agent.WaitForOutput("Press 'Q' to stop\n")) << agent.Output();
  ChildProcess otherProgram({"/bin/cat"});
  const auto WriteRecord = [&](pid_t pid) {
    fs::remove(pidFile);
    tqtest::WriteFile(pidFile, std::to_string(pid) + "\n");
  };
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  std::vector<Case> cases = {
      {"another program", [&] { WriteRecord(otherProgram.Pid()); }},
      {"written before the process started",
       [&] {
         WriteRecord(agent.Pid());
         fs::last_write_time(pidFile, fs::file_time_type::clock::now() - std::chrono::hours(1));
       }},
  };
  if (geteuid() == 0) {
    cases.push_back({"another account's record", [&] {
                       WriteRecord(agent.Pid());
                       ASSERT_EQ(chown(pidFile.c_str(), 65534, 65534), 0);
                     }});
  }
  std::string out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.write();
    EXPECT_EQ(Ctl("status", out), 0);
    EXPECT_EQ(out, "STOPPED 0 0\n");
    EXPECT_EQ(Ctl("stop", out), 1);
    EXPECT_NE(out.find("Error Code: 1062. "), std::string::npos) << out;
  }
  EXPECT_TRUE(Alive(agent.Pid()));
  EXPECT_TRUE(Alive(otherProgram.Pid()));
  otherProgram.CloseStdin();
  EXPECT_EQ(otherProgram.Wait(), 0);

  // Others may read such a record, and hold a read lock on it: that is no lock of the service's.
  WriteRecord(agent.Pid());
  fs::permissions(pidFile, fs::perms(0644));
  AnotherAccountsReadLock lock(pidFile);
  ASSERT_TRUE(lock.locked());
  EXPECT_EQ(Ctl("status", out), 0);
  EXPECT_EQ(out, "RUNNING 0 0\n");
  EXPECT_EQ(Ctl("start", out), 1);
  EXPECT_NE(out.find("Error Code: 1056. "), std::string::npos) << out;
  EXPECT_EQ(ServicePids().size(), 0u) << "nothing else started";
  ASSERT_EQ(Ctl("stop", out), 0) << out;
  EXPECT_EQ(agent.Wait(), 0) << agent.Output();
}

// Only the service's own write lock on its private record counts. A record that others could read, as
// the previous version left it, may be read-locked by any of them: the record of a killed older
// service then still lets the service start, in a new private record (a running older agent still
// counts by such a record: ARecordOfThePreviousVersionCountsOnlyForTheAgentThatWroteIt). A live
// service's record still counts.
TEST_F(Service, OnlyTheServicesOwnLockOnItsRecordCountsAsTheService) {
  WriteCommand({TQWINSVC_PATH});
  fs::permissions(tmp_.path(), fs::perms(0711));
  const fs::path pidFile = tmp_ / "services" / "TessaroAgentService.pid";
  // The record of an older service killed long ago: its pid alone, readable by every account.
  ChildProcess gone({"/bin/true"});
  const pid_t pid = gone.Pid();
  ASSERT_EQ(gone.Wait(), 0);
  tqtest::WriteFile(pidFile, std::to_string(pid) + "\n");
  fs::permissions(pidFile, fs::perms(0644));
  tqtest::WriteFile(tmp_ / "services" / "TessaroAgentService.state", "RUNNING 0 0\n");
  const ino_t old = Stat(pidFile).st_ino;
  AnotherAccountsReadLock lock(pidFile);
  ASSERT_TRUE(lock.locked());

  std::string out;
  EXPECT_EQ(Ctl("status", out), 0);
  EXPECT_EQ(out, "STOPPED 0 0\n");
  ASSERT_EQ(Ctl("start", out), 0) << out;
  ASSERT_TRUE(WaitForState("RUNNING"));
  const struct stat record = Stat(pidFile);
  EXPECT_NE(record.st_ino, old);
  EXPECT_EQ(record.st_mode & 07777, 0600u);
  EXPECT_EQ(ServicePids().size(), 1u);

  // The live service's record.
  EXPECT_EQ(Ctl("start", out), 1);
  EXPECT_NE(out.find("Error Code: 1056. "), std::string::npos) << out;
  EXPECT_EQ(Stat(pidFile).st_ino, record.st_ino);
  EXPECT_EQ(Ctl("status", out), 0);
  EXPECT_EQ(out, "RUNNING 0 0\n");
  ASSERT_EQ(Ctl("stop", out), 0) << out;
  ASSERT_TRUE(WaitForState("STOPPED"));
  EXPECT_TRUE(tqtest::WaitFor([&] { return ServicePids().empty(); }));
}

// Root runs what "<name>.cmd" names: it is used only when nobody but root and the registry's account
// could have written it, and it names its program by an absolute path. Otherwise start, stop and status
// say why and fail with "Error Code: 13"; nothing it names runs. A root file of mode 0644 with one name
// is used.
TEST_F(Service, AStartCommandThatAnotherAccountCouldHaveWrittenIsNotUsed) {
  fs::permissions(tmp_.path(), fs::perms(0711));
  const fs::path cmd = tmp_ / "services" / "TessaroAgentService.cmd";
  const fs::path ran = tmp_ / "ran";
  const std::vector<std::string> theirs = {"/bin/sh", "-c", "touch \"$0\"", ran.string()};
  const auto write = [&](const fs::path& file, const std::vector<std::string>& argv) {
    std::string bytes;
    for (const auto& a : argv) bytes += a + '\0';
    fs::remove(file);
    tqtest::WriteFile(file, bytes);
    fs::permissions(file, fs::perms(0644));
  };
  const std::string refused = "The file " + cmd.string();
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string refusal;  // empty: used
  };
  std::vector<Case> cases = {
      {"writable by every account and rewritten by another",
       [&] {
         write(cmd, {TQWINSVC_PATH});
         fs::permissions(cmd, fs::perms(0666));
         ASSERT_TRUE(RunAsAnotherAccount([&] {
           std::string bytes;
           for (const auto& a : theirs) bytes += a + '\0';
           const int fd = open(cmd.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
           return fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
         }));
       },
       refused + " is writable by other accounts (mode 0666); it is not used."},
      {"a link",
       [&] {
         write(tmp_ / "elsewhere.cmd", theirs);
         fs::remove(cmd);
         fs::create_symlink(tmp_ / "elsewhere.cmd", cmd);
       },
       refused + " is a link; it is not used."},
      {"a file with a second name",
       [&] {
         write(cmd, theirs);
         fs::remove(tmp_ / "second-name");
         fs::create_hard_link(cmd, tmp_ / "second-name");
       },
       refused + " has 2 names; it is not used."},
      {"a program without its folder",
       [&] {
         write(cmd, {"sh", "-c", "touch \"$0\"", ran.string()});
       },
       refused + " names the program sh, which is not an absolute path; it is not used."},
  };
  if (geteuid() == 0) {
    cases.push_back(
        {"another account's file",
         [&] {
           write(cmd, theirs);
           ASSERT_EQ(chown(cmd.c_str(), 65534, 65534), 0);
         },
         refused + " belongs to uid 65534, not to root or this program's account (uid 0); it is not used."});
  }
  cases.push_back({"root's, 0644, one name", [&] { write(cmd, {TQWINSVC_PATH}); }, ""});
  std::string out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    if (c.refusal.empty()) {
      ASSERT_EQ(Ctl("start", out), 0) << out;
      ASSERT_TRUE(WaitForState("RUNNING"));
      ASSERT_EQ(Ctl("stop", out), 0) << out;
      ASSERT_TRUE(WaitForState("STOPPED"));
      continue;
    }
    for (const std::string op : {"start", "status", "stop"}) {
      EXPECT_EQ(Ctl(op, out), 1) << op;
      EXPECT_EQ(out, c.refusal + "\n" + op + " TessaroAgentService failed: Error Code: 13. Permission denied\n");
    }
    EXPECT_TRUE(ServicePids().empty());
  }
  // Whatever a refused command had started would have run by the end of the last start and stop.
  EXPECT_FALSE(fs::exists(ran));
}

// Failures before the service runs: it reports STOPPED without ever reporting RUNNING, tells the
// Application event log why, and the process ends with status 2.
TEST_F(Service, InitialisationAndStartFailuresStopWithoutRunning) {
  const fs::path store = tmp_ / "eventlog";
  tqagent::EventLogStore::Open(store.string(), true)->Init();
  tqtest::WriteFile(tmp_ / "plain-file", "x");
  fs::create_directories(tmp_ / "blocked");
  tqtest::WriteFile(tmp_ / "blocked" / "storage", "not a folder");
  struct Case {
    const char* what;
    fs::path dataDir;
    std::string eventText;  // followed by the failure's own text, which names the path in the way
    fs::path inTheWay;
    bool logged;  // an initialisation failure comes before logging starts
  } cases[] = {
      {"initialisation", tmp_ / "plain-file" / "data", "Cannot initialize logging. ", tmp_ / "plain-file", false},
      {"start", tmp_ / "blocked", "Cannot start service: ", tmp_ / "blocked" / "storage", true},
  };
  size_t events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path notify = tmp_ / (std::string("notify-") + c.what);
    NotifySocket sock(notify);
    ASSERT_TRUE(sock.bound());
    auto env = Env();
    env["TQ_SERVICE_NAME"] = "TessaroAgentService";
    env["TQ_EVENTLOG_DIR"] = store.string();
    env["NOTIFY_SOCKET"] = notify.string();
    ChildProcess agent({TQWINSVC_PATH, "--datadir", c.dataDir.string()}, env);
    EXPECT_EQ(agent.Wait(), 2) << agent.Output();
    EXPECT_EQ(tqtest::ReadFile(tmp_ / "services" / "TessaroAgentService.state"), "STOPPED 0 0\n");
    const std::vector<std::string> messages = sock.Received();
    EXPECT_EQ(messages, std::vector<std::string>{}) << "never ready";

    const std::vector<std::string> texts = tqtest::AgentEventLogTexts(store);
    ASSERT_EQ(texts.size(), ++events);
    EXPECT_EQ(texts.back().rfind(c.eventText, 0), 0u) << texts.back();
    EXPECT_NE(texts.back().find("[" + c.inTheWay.string() + "]"), std::string::npos) << texts.back();

    // --datadir leaves the log folder where it was.
    const std::string log = AllLogs(ServiceDataDir() / "log");
    if (c.logged) {
      EXPECT_NE(log.find("WinService::SetServiceStatus START_PENDING, Win32ExitCode = 0"), std::string::npos) << log;
      const size_t exception = log.find("WinService::Start - EXCEPTION: ");
      ASSERT_NE(exception, std::string::npos) << log;
      EXPECT_NE(log.find(c.inTheWay.string(), exception), std::string::npos) << log;
      EXPECT_NE(log.find("WinService::SetServiceStatus STOPPED, Win32ExitCode = 0", exception), std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log, "");
    }
    EXPECT_EQ(log.find("RUNNING"), std::string::npos) << log;
  }
}

}  // namespace
