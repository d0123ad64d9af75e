#include "common/service/linux/ServiceRegistry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/utils/FileUtils.h"
#include "common/utils/Logger.h"
#include "common/utils/Mutex.h"
#include "common/utils/UniqueFd.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// Wakes the dispatcher's signal wait once the service thread is done.
constexpr int kServiceDoneSignal = SIGUSR2;

bool ValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string FilePath(const std::string& dir, const std::string& name, const char* ext) {
  return dir + "/" + name + ext;
}

bool ReadFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  content = ss.str();
  return true;
}

// Replaces the file in one step so that readers never see half a line.
uint32_t WriteFileAtomic(const std::string& path, const std::string& content) {
  FreshFile fresh(path);
  if (!fresh.valid() || !WriteAll(fresh.fd(), content) || !fresh.PutInPlace(0644)) {
    return static_cast<uint32_t>(errno);
  }
  return 0;
}

// What "N.pid" records of the process that runs service N, as the process itself wrote it: its pid,
// its account and its start time (field 22 of /proc/<pid>/stat). A later process that gets the same
// pid never has the same start time, so the three name one process for good.
struct ProcessRecord {
  pid_t pid = 0;
  uid_t uid = 0;
  unsigned long long startTime = 0;

  std::string Line() const {
    return std::to_string(pid) + " " + std::to_string(uid) + " " + std::to_string(startTime) + "\n";
  }
};

// The whole of a file from its start, through an open descriptor.
bool ReadAll(int fd, std::string& content) {
  char buf[4096];
  content.clear();
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    content.append(buf, static_cast<size_t>(n));
  }
}

// The start command of N, "N.cmd", which the starter runs (root, often): used only when nobody but root
// and the registry's account could have written it (read without following a link, a plain file of one
// of them with one name that group and others cannot write) and it names its program by an absolute
// path. 1060 when there is none; EACCES, with the reason in `refusal`, when it is refused.
uint32_t ReadCommand(const std::string& dir, const std::string& name, std::vector<std::string>& argv,
                     std::string* refusal = nullptr) {
  const std::string path = FilePath(dir, name, ".cmd");
  const auto refuse = [&](const std::string& why) {
    if (refusal) *refusal = why;
    return static_cast<uint32_t>(EACCES);
  };
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid()) {
    if (errno == ENOENT) return kErrorServiceDoesNotExist;
    if (errno != ELOOP || ::lstat(path.c_str(), &st) != 0) return static_cast<uint32_t>(errno);
    return refuse(RefusalOfFile(path, st, true));
  }
  std::string content;
  if (::fstat(fd.get(), &st) != 0) return static_cast<uint32_t>(errno);
  const std::string why = RefusalOfFile(path, st, true);
  if (!why.empty()) return refuse(why);
  if (!ReadAll(fd.get(), content)) return static_cast<uint32_t>(errno);
  argv.clear();
  size_t start = 0;
  while (start < content.size()) {
    const size_t end = content.find('\0', start);
    if (end == std::string::npos) {
      argv.push_back(content.substr(start));
      break;
    }
    argv.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  if (argv.empty() || argv[0].empty()) return kErrorServiceDoesNotExist;
  if (argv[0][0] != '/') {
    return refuse("The file " + path + " names the program " + argv[0] +
                  ", which is not an absolute path; it is not used.");
  }
  return 0;
}

bool ReadAt(int folder, const char* name, std::string& content) {
  const UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC));
  return fd.valid() && ReadAll(fd.get(), content);
}

// The record of the process whose /proc folder is open as `proc`. Whatever happens to the pid
// meanwhile, every file read below that descriptor is of the same process.
bool ReadProcessRecord(int proc, pid_t pid, ProcessRecord& record) {
  std::string stat;
  std::string status;
  if (!ReadAt(proc, "stat", stat) || !ReadAt(proc, "status", status)) return false;
  // The name in field 2 may hold blanks and parentheses; the fields after it do not.
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return false;
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string skipped;
  for (int field = 3; field < 22; ++field) fields >> skipped;
  unsigned long long startTime = 0;
  const size_t uidLine = status.find("\nUid:");
  if (!(fields >> startTime) || uidLine == std::string::npos) return false;
  // Real, effective, saved and file-system uid: the account is the effective one.
  std::istringstream uids(status.substr(uidLine + 5));
  unsigned long long real = 0;
  unsigned long long effective = 0;
  if (!(uids >> real >> effective)) return false;
  record.pid = pid;
  record.uid = static_cast<uid_t>(effective);
  record.startTime = startTime;
  return true;
}

bool OwnRecord(ProcessRecord& record) {
  const UniqueFd proc(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return proc.valid() && ReadProcessRecord(proc.get(), ::getpid(), record);
}

std::string ProcessExe(int proc) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(proc, "exe", buf, sizeof buf - 1);
  if (n < 0) return std::string();
  std::string exe(buf, static_cast<size_t>(n));
  static const std::string kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    exe.erase(exe.size() - kDeleted.size());
  }
  return exe;
}

// The program's real path, links resolved, as /proc/<pid>/exe shows it.
std::string ResolveProgram(const std::string& program) {
  char real[PATH_MAX];
  return ::realpath(program.c_str(), real) ? std::string(real) : program;
}

// One instance at a time: an instance holds a write lock on all of its "N.pid" from before it writes
// the record until it reports STOPPED, and the registry's start holds it from its check on and hands
// it to the instance it starts. The lock is of the open file description (F_OFD_SETLK), not of the
// process: reading the file through another descriptor never drops it, as it would a POSIX record
// lock; a query tests it without taking it (F_OFD_GETLK), so a status poll never makes a starting
// instance fail, as a test through flock would; and the kernel drops it with the last descriptor, so
// a killed instance leaves its file but never its lock. Its descriptors are close-on-exec: no program
// that a service starts holds it.
struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

bool LockWhole(int fd) {
  struct flock whole = WholeFile(F_WRLCK);
  return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

// A record that nobody but this account could have opened: a plain file of its own, mode 0600. Whoever
// opened another while they could may lock it still.
bool PrivateRecord(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 && st.st_uid == ::geteuid();
}

// Only the service's own lock counts: a write lock on a private record. Anybody who may read a record
// may take a read lock on it.
bool HeldByTheService(int fd) {
  struct flock lock = WholeFile(F_RDLCK);
  struct stat st {};
  return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK && ::fstat(fd, &st) == 0 && PrivateRecord(st);
}

// True while `fd` is the file named `path`: an instance that stops removes the file it held.
bool StillNamed(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// The lock that the registry's start handed over with the exec (TQ_SERVICE_LOCK_FD), when it is the
// lock of this service's record: held since the start's check, no start or instance came between.
UniqueFd TakeOverStartersLock(const std::string& path) {
  const char* value = std::getenv("TQ_SERVICE_LOCK_FD");
  if (!value) return UniqueFd();
  char* end = nullptr;
  const long fd = std::strtol(value, &end, 10);
  const bool number = end != value && *end == '\0' && fd > 2 && fd <= INT_MAX;
  // Nothing that this service starts is to take it for its own.
  ::unsetenv("TQ_SERVICE_LOCK_FD");
  if (!number || !StillNamed(static_cast<int>(fd), path)) return UniqueFd();
  struct flock whole = WholeFile(F_WRLCK);
  if (::fcntl(static_cast<int>(fd), F_OFD_SETLK, &whole) != 0) return UniqueFd();
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return UniqueFd(static_cast<int>(fd));
}

uint32_t WriteRecord(int fd, const std::string& line) {
  if (::ftruncate(fd, 0) != 0) return static_cast<uint32_t>(errno);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::pwrite(fd, line.data() + done, line.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return static_cast<uint32_t>(errno);
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The record of this process's instance, while it holds it.
struct Registration {
  Mutex mu;
  std::string name GUARDED_BY(mu);
  std::string pidFile GUARDED_BY(mu);
  std::string stateFile GUARDED_BY(mu);
  UniqueFd lock GUARDED_BY(mu);

  // Removed by someone else, the name may be another instance's by now.
  bool Holds(const std::string& service) REQUIRES(mu) {
    return lock.valid() && name == service && StillNamed(lock.get(), pidFile);
  }
  void Release() REQUIRES(mu) {
    ::unlink(pidFile.c_str());
    lock.Reset();
  }
};

Registration& TheRegistration() {
  static Registration registration;
  return registration;
}

// A service stopping itself, or one that was replaced under its name, knows by this.
bool RegisteredAsThisProcess(const std::string& name) {
  Registration& registration = TheRegistration();
  MutexLock lock(&registration.mu);
  return registration.Holds(name);
}

// The process of a running service: its /proc folder, open, which also serves to signal exactly that
// process whatever happens to its pid, and its pid.
struct ServiceProcess {
  UniqueFd proc;
  pid_t pid = 0;
  // Why the record could not be opened: EACCES for another account's service.
  int recordError = 0;
};

ServiceProcess OpenProcess(pid_t pid) {
  return ServiceProcess{UniqueFd(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                        pid};
}

long long Nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// Whether the process started (in clock ticks since boot, as /proc counts) before the file's last write.
bool StartedBeforeWrite(unsigned long long startTicks, const struct stat& file) {
  timespec real{};
  timespec boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const long long writtenSinceBoot = Nanoseconds(file.st_mtim) - (Nanoseconds(real) - Nanoseconds(boot));
  const long long tick = 1000000000LL / ::sysconf(_SC_CLK_TCK);
  return static_cast<long long>(startTicks) * tick < writtenSinceBoot;
}

// The one proof that service N runs, from its record open as `record`. While an instance holds the
// record's lock: the live process with the pid, account and start time written there. Without the
// lock, only a record of the previous version, which wrote its pid alone and took no lock: its process
// must run the program of N.cmd, be of the account that owns the record and have started before the
// record was written, so that no process that took the pid later counts. Either runs the program of
// N.cmd. An invalid `proc` when there is none.
ServiceProcess ProveRecord(int record, bool locked, const std::vector<std::string>& argv) {
  std::string content;
  struct stat file {};
  if (!ReadAll(record, content) || ::fstat(record, &file) != 0) return {};
  std::istringstream in(content);
  std::vector<unsigned long long> numbers;
  for (unsigned long long number; in >> number;) numbers.push_back(number);
  const bool legacy = numbers.size() == 1;
  if (!in.eof() || (!legacy && numbers.size() != 3) || numbers[0] == 0 || numbers[0] > INT_MAX) return {};
  ServiceProcess service = OpenProcess(static_cast<pid_t>(numbers[0]));
  ProcessRecord live;
  if (!service.proc.valid() || !ReadProcessRecord(service.proc.get(), service.pid, live)) return {};
  if (legacy) {
    if (locked || file.st_uid != live.uid || !StartedBeforeWrite(live.startTime, file)) return {};
  } else {
    if (!locked || numbers[1] > UINT_MAX || live.uid != numbers[1] || live.startTime != numbers[2]) return {};
  }
  const std::string exe = ProcessExe(service.proc.get());
  if (exe.empty() || exe != ResolveProgram(argv[0])) return {};
  return service;
}

// Service N's running process, proven from its record as it is now.
ServiceProcess OpenServiceProcess(const std::string& dir, const std::string& name,
                                  const std::vector<std::string>& argv) {
  const UniqueFd record(::open(FilePath(dir, name, ".pid").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!record.valid()) {
    ServiceProcess none;
    none.recordError = errno;
    return none;
  }
  return ProveRecord(record.get(), HeldByTheService(record.get()), argv);
}

// The previous version's instance runs from the record open as `record` (N.cmd as `argv`, empty when
// there is none).
bool PreviousVersionRuns(int record, const std::vector<std::string>& argv) {
  return !argv.empty() && ProveRecord(record, false, argv).proc.valid();
}

// The record held from here on: a starter without standard streams would get 0 to 2, which the started
// service's /dev/null replaces. A copy of the descriptor keeps the lock, which is of the open file.
uint32_t KeepLock(UniqueFd fd, UniqueFd& lock) {
  if (fd.get() <= 2) {
    fd = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!fd.valid()) return static_cast<uint32_t>(errno);
  }
  lock = std::move(fd);
  return 0;
}

// Takes the lock of the record "N.pid" in the registry folder `dir`: 1056 while an instance or a start
// holds it, or while the previous version's instance runs (`argv`: N.cmd). A record is made locked,
// before it has its name, as a new private file; one that is not private, or that only readers hold,
// is proved as the previous version's record and then replaced so: whoever opened it while it was open
// to them, or holds a read lock on it, keeps the old file.
uint32_t LockRecord(const std::string& dir, const std::string& name, const std::vector<std::string>& argv,
                    UniqueFd& lock) {
  const UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return static_cast<uint32_t>(errno);
  const std::string record = name + ".pid";
  const std::string path = FilePath(dir, name, ".pid");
  for (;;) {
    UniqueFd fd(::openat(folder.get(), record.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() && errno != ENOENT) return static_cast<uint32_t>(errno);
    struct stat st {};
    if (fd.valid()) {
      if (::fstat(fd.get(), &st) != 0) return static_cast<uint32_t>(errno);
      const bool locked = LockWhole(fd.get());
      if (!locked && errno != EAGAIN && errno != EACCES) return static_cast<uint32_t>(errno);
      if (!locked && HeldByTheService(fd.get())) return kErrorServiceAlreadyRunning;
      if (locked && PrivateRecord(st)) {
        if (!StillNamed(fd.get(), path)) continue;
        if (PreviousVersionRuns(fd.get(), argv)) return kErrorServiceAlreadyRunning;
        return KeepLock(std::move(fd), lock);
      }
      if (PreviousVersionRuns(fd.get(), argv)) return kErrorServiceAlreadyRunning;
    }
    FreshFile fresh(folder.get(), record);
    if (!fresh.valid() || !LockWhole(fresh.fd())) return static_cast<uint32_t>(errno);
    const char* hidden = fresh.hiddenName().c_str();
    if (!fd.valid()) {
      if (fresh.PutInPlace(0600, false)) return KeepLock(fresh.TakeFile(), lock);
      if (errno == EEXIST) continue;
      return static_cast<uint32_t>(errno);
    }
    if (::renameat2(folder.get(), hidden, folder.get(), record.c_str(), RENAME_EXCHANGE) != 0) {
      // A file system that cannot exchange names: replaced without the check below.
      if (errno == EINVAL && fresh.PutInPlace(0600)) return KeepLock(fresh.TakeFile(), lock);
      return static_cast<uint32_t>(errno);
    }
    // The old record now has the hidden name, and goes with `fresh`; unless another start replaced it
    // first: its record gets its name back.
    struct stat replaced {};
    if (::fstatat(folder.get(), hidden, &replaced, AT_SYMLINK_NOFOLLOW) == 0 && replaced.st_dev == st.st_dev &&
        replaced.st_ino == st.st_ino) {
      return KeepLock(fresh.TakeFile(), lock);
    }
    ::renameat2(folder.get(), hidden, folder.get(), record.c_str(), RENAME_EXCHANGE);
  }
}

// Marks every descriptor above 2 close-on-exec, so that the program starts with none of its
// starter's: "close" at exec keeps the pipe that reports a failed exec working until then.
void CloseDescriptorsAtExec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11.
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return;
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != ::dirfd(fds)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(fds);
}

// Becomes the started service. As under a service manager, it keeps its starter's environment but not
// its umask, working folder, descriptors or signal settings; of its starter's descriptors it gets only
// the lock of its record, `recordLock`. An exec that fails sends its errno through `errPipe`.
[[noreturn]] void ExecService(char* const* argv, const std::string& name, int recordLock, int errPipe) {
  ::umask(022);
  if (::chdir("/") == 0) {
    CloseDescriptorsAtExec();
    ::fcntl(recordLock, F_SETFD, 0);
    ::setenv("TQ_SERVICE_LOCK_FD", std::to_string(recordLock).c_str(), 1);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      if (devnull > 2) ::close(devnull);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::setenv("TQ_SERVICE_NAME", name.c_str(), 1);
    ::execv(argv[0], argv);
  }
  const int err = errno;
  ssize_t ignored = ::write(errPipe, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

std::vector<std::wstring> ProcessArguments() {
  std::vector<std::wstring> args;
  std::string content;
  if (!ReadFile("/proc/self/cmdline", content)) return args;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\0', start);
    if (end == std::string::npos) end = content.size();
    args.push_back(FromUtf8(content.substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

void NotifySystemd(const char* message) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (!socketPath || (socketPath[0] != '/' && socketPath[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(socketPath);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, socketPath, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, message, std::strlen(message), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

}  // namespace

const char* ServiceStateName(uint32_t state) {
  switch (state) {
    case kServiceStopped:
      return "STOPPED";
    case kServiceStartPending:
      return "START_PENDING";
    case kServiceStopPending:
      return "STOP_PENDING";
    case kServiceRunning:
      return "RUNNING";
    case kServiceContinuePending:
      return "CONTINUE_PENDING";
    case kServicePausePending:
      return "PAUSE_PENDING";
    case kServicePaused:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

uint32_t OpenServiceRegistry(std::string& dir, std::string* refusal) {
  const char* env = std::getenv("TQ_SERVICE_DIR");
  dir = env && *env ? env : "/run/tessaro-agent";
  if (dir[0] != '/') return EINVAL;
  // Whoever can change the folder, or a level above it, decides which process counts as the service.
  // Root's registry stays readable to other accounts (their status of a root service).
  const auto refused = [&](const std::string& folder) {
    const std::string why = RefusalToRead(FromUtf8(folder));
    if (!why.empty() && refusal) *refusal = why;
    return !why.empty();
  };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return static_cast<uint32_t>(errno);
    // Made only where nobody else could have led its path.
    if (refused(std::filesystem::path(dir).parent_path().string())) return EACCES;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return static_cast<uint32_t>(errno);
    if (::lstat(dir.c_str(), &st) != 0) return static_cast<uint32_t>(errno);
  }
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return refused(dir) ? EACCES : 0;
}

uint32_t RunServiceDispatcher(const std::wstring& name, const ServiceMainFunction& serviceMain,
                              const ServiceControlHandler& handler) {
  const std::string n = ToUtf8(name);
  const char* own = std::getenv("TQ_SERVICE_NAME");
  if (!own || n != own || !ValidName(n)) return kErrorFailedServiceControllerConnect;
  std::string dir;
  if (const uint32_t rc = OpenServiceRegistry(dir)) return rc;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, kServiceDoneSignal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // An instance that finds another ends here, and leaves its record and state alone.
  const std::string pidFile = FilePath(dir, n, ".pid");
  UniqueFd recordLock = TakeOverStartersLock(pidFile);
  if (!recordLock.valid()) {
    // An instance of the previous version runs without the lock.
    std::vector<std::string> argv;
    if (ReadCommand(dir, n, argv) != 0) argv.clear();
    if (const uint32_t rc = LockRecord(dir, n, argv, recordLock)) return rc;
  }
  ProcessRecord record;
  if (!OwnRecord(record)) return EIO;
  if (const uint32_t rc = WriteRecord(recordLock.get(), record.Line())) return rc;
  const std::string stateFile = FilePath(dir, n, ".state");
  // Started by hand, it is pending as well until it reports for itself.
  WriteFileAtomic(stateFile, "START_PENDING 0 0\n");
  {
    Registration& registration = TheRegistration();
    MutexLock lock(&registration.mu);
    registration.name = n;
    registration.pidFile = pidFile;
    registration.stateFile = stateFile;
    registration.lock = std::move(recordLock);
  }

  std::vector<std::wstring> params = ProcessArguments();
  if (params.empty()) params.emplace_back();
  params[0] = name;

  std::atomic<bool> done{false};
  const pthread_t dispatcher = pthread_self();
  std::thread serviceThread([&] {
    serviceMain(params);
    done = true;
    pthread_kill(dispatcher, kServiceDoneSignal);
  });
  while (!done) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGTERM) {
      handler(kServiceControlStop);
    } else if (sig == SIGINT) {
      handler(kServiceControlShutdown);
    } else if (sig == SIGHUP) {
      TQ_LOG(trace) << L"SIGHUP received and ignored";
    }
  }
  serviceThread.join();
  // Signals stay blocked: one arriving now must not kill a process that is ending in order.
  Registration& registration = TheRegistration();
  MutexLock lock(&registration.mu);
  if (registration.Holds(n)) registration.Release();
  return 0;
}

uint32_t ReportServiceStatus(const std::wstring& name, uint32_t state, uint32_t checkpoint, uint32_t waitHint) {
  const std::string n = ToUtf8(name);
  if (!ValidName(n)) return kErrorInvalidName;
  const std::string line =
      std::string(ServiceStateName(state)) + " " + std::to_string(checkpoint) + " " + std::to_string(waitHint) + "\n";
  uint32_t rc = 0;
  {
    Registration& registration = TheRegistration();
    MutexLock lock(&registration.mu);
    if (registration.Holds(n)) {
      rc = WriteFileAtomic(registration.stateFile, line);
      // Stopped, the name is free for the next instance, even while this process still ends; the state
      // is written first, as the holder of the lock alone writes it.
      if (state == kServiceStopped) registration.Release();
    }
  }
  if (state == kServiceRunning) NotifySystemd("READY=1");
  if (state == kServiceStopPending) NotifySystemd("STOPPING=1");
  return rc;
}

uint32_t StartServiceByName(const std::wstring& name, std::string* refusal) {
  const std::string n = ToUtf8(name);
  if (!ValidName(n)) return kErrorInvalidName;
  std::string dir;
  if (const uint32_t rc = OpenServiceRegistry(dir)) return rc;
  std::vector<std::string> argv;
  if (const uint32_t rc = ReadCommand(dir, n, argv, refusal)) return rc;
  // Held from the check until the started instance has it or has failed: of two starts at once, one
  // finds the service running.
  UniqueFd recordLock;
  const std::string recordFile = FilePath(dir, n, ".pid");
  if (const uint32_t rc = LockRecord(dir, n, argv, recordLock)) return rc;

  // Like the service manager, a started service is pending until it reports for itself.
  const std::string stateFile = FilePath(dir, n, ".state");
  WriteFileAtomic(stateFile, "START_PENDING 0 0\n");
  // A start that failed leaves no record, as a service that stopped; it still holds the lock.
  const auto failed = [&](uint32_t rc) {
    WriteFileAtomic(stateFile, "STOPPED 0 0\n");
    if (StillNamed(recordLock.get(), recordFile)) ::unlink(recordFile.c_str());
    return rc;
  };

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string envName = n;

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return failed(static_cast<uint32_t>(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return failed(static_cast<uint32_t>(err));
  }
  if (child == 0) {
    ::close(errPipe[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ExecService(args.data(), envName, recordLock.get(), errPipe[1]);
  }
  ::close(errPipe[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got;
  while ((got = ::read(errPipe[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(errPipe[0]);
  uint32_t rc = 0;
  if (got == static_cast<ssize_t>(sizeof err)) {
    rc = static_cast<uint32_t>(err);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    rc = ECHILD;
  }
  return rc != 0 ? failed(rc) : 0;
}

uint32_t StopServiceByName(const std::wstring& name, std::string* refusal) {
  const std::string n = ToUtf8(name);
  if (!ValidName(n)) return kErrorInvalidName;
  std::string dir;
  if (const uint32_t rc = OpenServiceRegistry(dir)) return rc;
  if (RegisteredAsThisProcess(n)) {
    ::kill(::getpid(), SIGTERM);
    return 0;
  }
  std::vector<std::string> argv;
  if (const uint32_t rc = ReadCommand(dir, n, argv, refusal)) return rc;
  const ServiceProcess service = OpenServiceProcess(dir, n, argv);
  if (service.recordError == EACCES) return EACCES;
  if (!service.proc.valid()) return kErrorServiceNotActive;
  // Through the descriptor: the pid may have passed to another process since the proof. Kernels
  // before 5.1 take the pid.
  if (::syscall(SYS_pidfd_send_signal, service.proc.get(), SIGTERM, nullptr, 0) != 0 &&
      (errno != ENOSYS || ::kill(service.pid, SIGTERM) != 0)) {
    return static_cast<uint32_t>(errno);
  }
  return 0;
}

uint32_t QueryServiceStatus(const std::wstring& name, std::string& stateLine, std::string* refusal) {
  const std::string n = ToUtf8(name);
  if (!ValidName(n)) return kErrorInvalidName;
  std::string dir;
  if (const uint32_t rc = OpenServiceRegistry(dir)) return rc;
  std::vector<std::string> argv;
  if (const uint32_t rc = ReadCommand(dir, n, argv, refusal)) return rc;
  std::string content;
  ReadFile(FilePath(dir, n, ".state"), content);
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  const bool stopped = content.empty() || content.compare(0, 8, "STOPPED ") == 0;
  const UniqueFd record(::open(FilePath(dir, n, ".pid").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // The record of another account's service is its own: whether it runs is not this account's to tell.
  if (!record.valid() && errno == EACCES) return EACCES;
  if (record.valid() && HeldByTheService(record.get())) {
    // An instance that has written STOPPED lets its record go a moment later: it is still ending.
    if (stopped) content = "STOP_PENDING 0 0";
  } else if (stopped || !record.valid() || !ProveRecord(record.get(), false, argv).proc.valid()) {
    content.clear();
  }
  stateLine = content.empty() ? "STOPPED 0 0" : content;
  return 0;
}

}  // namespace tqagent
