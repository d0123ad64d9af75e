#include "common/utils/OpenFileShared.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

int NotRegularError(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

int64_t Ns(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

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
