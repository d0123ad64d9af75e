#include "common/utils/OpenFileShared.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "common/utils/Logger.h"
#include "common/utils/UniqueFd.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

int NotRegularError(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

int64_t Ns(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// As the kernel's limit on links in one lookup; also bounds the names swapped under the walk.
constexpr size_t kMaxLinks = 40;

std::function<void(const std::string&)>& LinkReadHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// The names of a path onto the stack of names still to walk, so that its first name is on top.
void PushNames(const std::string& path, std::vector<std::string>& names) {
  size_t end = path.size();
  while (end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (end > start) {
      std::string name = path.substr(start, end - start);
      if (name != ".") names.push_back(std::move(name));
    }
    if (start == 0) break;
    end = start - 1;
  }
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

UniqueFd OpenRoot() { return UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

bool ReadLink(int fd, std::string& target) {
  target.resize(PATH_MAX);
  const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
  if (n < 0) return false;
  target.resize(static_cast<size_t>(n));
  return true;
}

// Opens the path only when no name on it is a link (ELOOP otherwise).
int OpenWithoutLinks(const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

bool MayFollow(uid_t linkOwner, uid_t fileOwner) {
  return linkOwner == 0 || linkOwner == ::geteuid() || linkOwner == fileOwner;
}

}  // namespace

void SetLinkReadHookForTests(std::function<void(const std::string& link)> hook) { LinkReadHook() = std::move(hook); }

int OpenWatchedFile(const std::wstring& path, RefusedLink* refused) { return OpenWatchedFile(ToUtf8(path), refused); }

int OpenWatchedFile(const std::string& whole, RefusedLink* refused) {
  if (whole.empty()) {
    errno = ENOENT;
    return -1;
  }
  {
    // Most paths hold no link: one lookup that refuses every link opens them without a walk.
    UniqueFd at(OpenWithoutLinks(whole, O_PATH | O_CLOEXEC));
    struct stat st;
    if (at.valid()) {
      if (::fstat(at.get(), &st) != 0) return -1;
      if (!S_ISREG(st.st_mode)) {
        errno = NotRegularError(st.st_mode);
        return -1;
      }
      UniqueFd file(OpenWithoutLinks(whole, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
      if (file.valid()) {
        if (::fstat(file.get(), &st) != 0) return -1;
        if (S_ISREG(st.st_mode)) return file.Release();
        errno = NotRegularError(st.st_mode);
        return -1;
      }
    }
    // A link on the way (or one made since), or a system without that lookup: walked.
    if (errno != ELOOP && errno != ENOSYS && errno != EPERM) return -1;
  }
  struct Link {
    std::string text;
    struct stat st;
  };
  std::vector<Link> links;
  std::vector<std::string> names;
  PushNames(whole, names);
  UniqueFd dir = whole[0] == '/' ? OpenRoot() : UniqueFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string dirText = whole[0] == '/' ? "/" : "";
  size_t swaps = 0;
  if (!dir.valid()) return -1;
  if (names.empty()) {
    errno = EISDIR;
    return -1;
  }
  while (!names.empty()) {
    const std::string name = std::move(names.back());
    names.pop_back();
    // Nothing is followed here: a link is opened as itself, and its target read from that very link.
    UniqueFd at(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!at.valid() || ::fstat(at.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (links.size() == kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      if (!ReadLink(at.get(), target)) return -1;
      links.push_back({Join(dirText, name), st});
      if (LinkReadHook()) LinkReadHook()(links.back().text);
      if (target.empty()) {
        errno = ENOENT;
        return -1;
      }
      if (target[0] == '/') {
        dir = OpenRoot();
        dirText = "/";
        if (!dir.valid()) return -1;
      }
      PushNames(target, names);
      continue;
    }
    if (!names.empty()) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
      dir = std::move(at);
      dirText = Join(dirText, name);
      continue;
    }
    // A FIFO or device would block the reader or act on the open itself.
    if (!S_ISREG(st.st_mode)) {
      errno = NotRegularError(st.st_mode);
      return -1;
    }
    UniqueFd file;
    do {
      file.Reset(::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    } while (!file.valid() && errno == EINTR);
    if (!file.valid()) {
      // Made a link since it was looked at: walked as one.
      if (errno == ELOOP && ++swaps < kMaxLinks) {
        names.push_back(name);
        continue;
      }
      return -1;
    }
    // Something else may have taken the name since it was looked at.
    if (::fstat(file.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
      errno = NotRegularError(st.st_mode);
      return -1;
    }
    for (const Link& link : links) {
      if (MayFollow(link.st.st_uid, st.st_uid)) continue;
      if (refused) {
        refused->link = FromUtf8(link.text);
        refused->linkOwner = link.st.st_uid;
        refused->file = FromUtf8(Join(dirText, name));
        refused->fileOwner = st.st_uid;
        refused->device = link.st.st_dev;
        refused->inode = link.st.st_ino;
      }
      errno = EPERM;
      return -1;
    }
    return file.Release();
  }
  errno = EISDIR;
  return -1;
}

int OpenFileShared(const std::wstring& path) {
  const std::string name = ToUtf8(path);
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return -1;
  // A FIFO or device would block the reader or act on the open itself.
  if (!S_ISREG(st.st_mode)) {
    errno = NotRegularError(st.st_mode);
    return -1;
  }
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // Something else may have taken the name since the check.
  const bool statted = ::fstat(fd, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    const int err = statted ? NotRegularError(st.st_mode) : errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool ReadFileStats(int fd, FileStats& stats, const std::wstring& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    TQ_LOG(debug) << L"Couldn't read file stats at " << path << L" : " << FromUtf8(std::strerror(err));
    return false;
  }
  stats.device = st.st_dev;
  stats.inode = st.st_ino;
  stats.size = st.st_size;
  stats.mtimeNs = Ns(st.st_mtim);
  stats.ctimeNs = Ns(st.st_ctim);
  stats.mode = st.st_mode;
  return true;
}

}  // namespace tqagent
