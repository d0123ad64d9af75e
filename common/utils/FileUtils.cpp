#include "common/utils/FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void ThrowErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The same kind of entry (a link where a file belongs is no copy of it) from the same second.
bool LooksCopied(const struct stat& a, const struct stat& b) {
  return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_mtim.tv_sec == b.st_mtim.tv_sec;
}

// Keeps the owner where the process may set it (root); elsewhere the copy is the caller's own.
void KeepOwner(int fd, const struct stat& st) {
  if (::geteuid() == 0) {
    [[maybe_unused]] const int rc = ::fchown(fd, st.st_uid, st.st_gid);
  }
}

bool CopyFileContent(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return false;
  struct stat opened {};
  if (::fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(in);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  if (ok) {
    KeepOwner(out, opened);
    const timespec times[2] = {opened.st_atim, opened.st_mtim};
    ok = ::fchmod(out, opened.st_mode & 07777) == 0 && ::futimens(out, times) == 0;
  }
  ok = ::close(out) == 0 && ok;
  ::close(in);
  // A copy cut short must not look current to the next copy.
  if (!ok) ::unlink(to.c_str());
  return ok;
}

bool CopyLink(const fs::path& from, const fs::path& to, const struct stat& st) {
  std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
  const ssize_t n = ::readlink(from.c_str(), target.data(), target.size() - 1);
  if (n < 0 || static_cast<size_t>(n) >= target.size() - 1) return false;
  target[static_cast<size_t>(n)] = '\0';
  if (::symlink(target.data(), to.c_str()) != 0) return false;
  if (::geteuid() == 0) {
    [[maybe_unused]] const int rc = ::lchown(to.c_str(), st.st_uid, st.st_gid);
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  return ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Files, and links of any kind; anything else (pipes, sockets, devices) is not copied.
bool CopyEntry(const fs::path& from, const fs::path& to, const struct stat& st) {
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) {
    if (LooksCopied(existing, st)) return true;
    // Read-only files go as well: unlinking asks nothing of the file itself.
    ::unlink(to.c_str());
  }
  if (S_ISREG(st.st_mode)) return CopyFileContent(from, to);
  if (S_ISLNK(st.st_mode)) return CopyLink(from, to, st);
  return false;
}

// Lets the caller change a folder it owns but may not write; gives back the mode it had.
class WritableFolder {
 public:
  explicit WritableFolder(const fs::path& path) : path_(path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR) &&
        ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0) {
      mode_ = st.st_mode & 07777;
    }
  }
  ~WritableFolder() {
    if (mode_ != kUnchanged) {
      [[maybe_unused]] const int rc = ::chmod(path_.c_str(), mode_);
    }
  }
  WritableFolder(const WritableFolder&) = delete;
  WritableFolder& operator=(const WritableFolder&) = delete;

 private:
  static constexpr mode_t kUnchanged = static_cast<mode_t>(-1);
  fs::path path_;
  mode_t mode_ = kUnchanged;
};

bool CopyTree(const fs::path& source, const fs::path& destination) {
  struct stat src {};
  if (::lstat(source.c_str(), &src) != 0) {
    throw std::runtime_error("Source path " + source.string() + " does not exist");
  }
  if (!S_ISDIR(src.st_mode)) throw std::runtime_error("Source path " + source.string() + " is not a folder");
  struct stat dst {};
  if (::lstat(destination.c_str(), &dst) != 0) {
    if (errno != ENOENT) ThrowErrno("cannot read folder", destination);
    if (::mkdir(destination.c_str(), 0700) != 0) ThrowErrno("cannot create folder", destination);
    if (::chmod(destination.c_str(), src.st_mode & 07777) != 0) ThrowErrno("cannot set folder mode", destination);
  } else if (!S_ISDIR(dst.st_mode)) {
    throw std::runtime_error("Cannot overwrite non-directory '" + destination.string() + "' with directory '" +
                             source.string() + "'");
  }
  const WritableFolder writable(destination);
  bool all = true;
  for (const auto& entry : fs::directory_iterator(source)) {
    const fs::path target = destination / entry.path().filename();
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) {
      all = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!CopyTree(entry.path(), target)) all = false;
    } else if (!CopyEntry(entry.path(), target, st)) {
      all = false;
    }
  }
  return all;
}

}  // namespace

bool CopyDirectory(const std::wstring& source, const std::wstring& destination) {
  return CopyTree(fs::path(ToUtf8(source)), fs::path(ToUtf8(destination)));
}

}  // namespace tqagent
