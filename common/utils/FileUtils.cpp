#include "common/utils/FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/utils/Logger.h"
#include "common/utils/UniqueFd.h"
#include "common/utils/Utf8.h"

namespace tqagent {

const char kDownloadFolderPrefix[] = "tqagent_updates_";

namespace {

namespace fs = std::filesystem;

[[noreturn]] void ThrowErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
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
  bool ok = CopyFileBytes(in, 0, out);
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

// False when the link is gone or no longer the one that `st` describes.
bool ReadLinkTarget(const fs::path& link, const struct stat& st, std::string& target) {
  target.resize(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
  target.resize(static_cast<size_t>(n));
  return true;
}

// Both plain files (never followed through a link) hold the same bytes.
bool SameBytes(const fs::path& a, const fs::path& b) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  const UniqueFd first(::open(a.c_str(), flags));
  const UniqueFd second(::open(b.c_str(), flags));
  struct stat sa {};
  struct stat sb {};
  if (!first.valid() || !second.valid() || ::fstat(first.get(), &sa) != 0 || ::fstat(second.get(), &sb) != 0 ||
      !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) {
    return false;
  }
  std::vector<char> bufA(1 << 16), bufB(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(first.get(), bufA.data(), bufA.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 && at == sb.st_size;
    for (ssize_t got = 0; got < n;) {
      const ssize_t m = ::pread(second.get(), bufB.data() + got, static_cast<size_t>(n - got), at + got);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(bufA.data(), bufB.data(), static_cast<size_t>(n)) != 0) return false;
    at += n;
  }
}

// The destination holds what a copy of the entry would make: the same kind, mode, owner (where the
// copy keeps it), second and content. An installer may replace a file within the second of its
// original's time, so the time alone tells nothing.
bool IsCopyOf(const fs::path& from, const struct stat& st, const fs::path& to, const struct stat& existing) {
  if (existing.st_mode != st.st_mode || existing.st_mtim.tv_sec != st.st_mtim.tv_sec ||
      existing.st_size != st.st_size) {
    return false;
  }
  if (::geteuid() == 0 && (existing.st_uid != st.st_uid || existing.st_gid != st.st_gid)) return false;
  if (S_ISREG(st.st_mode)) return SameBytes(from, to);
  std::string source, target;
  return S_ISLNK(st.st_mode) && ReadLinkTarget(from, st, source) && ReadLinkTarget(to, existing, target) &&
         source == target;
}

bool CopyLink(const fs::path& from, const fs::path& to, const struct stat& st) {
  std::string target;
  if (!ReadLinkTarget(from, st, target) || ::symlink(target.c_str(), to.c_str()) != 0) return false;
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
    if (IsCopyOf(from, st, to, existing)) return true;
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

bool CopyTree(const fs::path& source, const fs::path& destination, const std::set<std::string>& skipped) {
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
    if (skipped.count(entry.path().filename().string())) continue;
    const fs::path target = destination / entry.path().filename();
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) {
      all = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!CopyTree(entry.path(), target, {})) all = false;
    } else if (!CopyEntry(entry.path(), target, st)) {
      all = false;
    }
  }
  return all;
}

std::atomic<RemoveTreeHook> g_removeTreeHook{nullptr};

// The 36-character lower-case form of a UUID.
bool IsLowerUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) {
      return false;
    }
  }
  return true;
}

std::string ProblemOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a link";
  if (!S_ISDIR(st.st_mode)) return "it is no folder";
  if (st.st_uid != ::geteuid()) return "it belongs to uid " + std::to_string(st.st_uid);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "group or others may write it";
  return std::string();
}

bool DeletionsWatched() { return g_removeTreeHook.load() != nullptr; }

void Deleted(const std::string& path) {
  if (const RemoveTreeHook hook = g_removeTreeHook.load()) hook(path);
}

// The names in an open folder, read through a descriptor of its own before any goes; false when it
// cannot be listed.
bool ListNames(int folder, std::vector<std::string>& names) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!dir) {
    if (listing >= 0) ::close(listing);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return true;
}

UniqueFd OpenFolderAt(int parent, const std::string& name) {
  return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Empties the open folder `top`, shown as `path`, and everything below it. One folder is open at a time
// and nothing recurses: what a level costs is its name and the names it holds still, on the heap. A
// level is entered below the descriptor of the one that holds it without following a link, so a folder
// swapped for a link sends no deletion through it; the walk goes back up through "..", and only to the
// folder it came from (its device and inode), else it ends: a folder moved elsewhere meanwhile takes no
// deletion out of the tree. False when anything stayed.
bool EmptyTree(int top, std::string path) {
  struct Level {
    std::string name;  // in the level above
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> left;
    size_t pathSize = 0;
    bool complete = true;
  };
  std::vector<Level> levels;
  UniqueFd current;
  // Entered folders gain their owner's write bit, so that what they hold can go.
  const auto enter = [&](UniqueFd folder, std::string name) {
    struct stat st {};
    Level level;
    level.name = std::move(name);
    level.pathSize = path.size();
    if (::fstat(folder.get(), &st) != 0) return false;
    if (!(st.st_mode & S_IWUSR)) ::fchmod(folder.get(), (st.st_mode & 07777) | S_IWUSR);
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    if (!ListNames(folder.get(), level.left)) return false;
    levels.push_back(std::move(level));
    current = std::move(folder);
    return true;
  };
  if (!enter(UniqueFd(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), std::string())) return false;
  for (;;) {
    Level& level = levels.back();
    if (!level.left.empty()) {
      const std::string name = std::move(level.left.back());
      level.left.pop_back();
      struct stat st {};
      if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) level.complete = false;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        UniqueFd folder = OpenFolderAt(current.get(), name);
        const size_t before = path.size();
        path += "/" + name;
        if (!folder.valid() || !enter(std::move(folder), name)) {
          path.resize(before);
          // One that cannot be listed goes when it is empty.
          if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0) {
            level.complete = false;
          } else if (DeletionsWatched()) {
            Deleted(path + "/" + name);
          }
        }
        continue;
      }
      if (::unlinkat(current.get(), name.c_str(), 0) != 0) {
        level.complete = false;
      } else if (DeletionsWatched()) {
        Deleted(path + "/" + name);
      }
      continue;
    }
    if (levels.size() == 1) return level.complete;
    const Level done = std::move(level);
    levels.pop_back();
    UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!up.valid() || ::fstat(up.get(), &st) != 0 || st.st_dev != levels.back().dev ||
        st.st_ino != levels.back().ino) {
      return false;
    }
    current = std::move(up);
    path.resize(levels.back().pathSize);
    // A link put in the folder's place meanwhile is not removed: unlinkat(AT_REMOVEDIR) refuses it.
    if (!done.complete || ::unlinkat(current.get(), done.name.c_str(), AT_REMOVEDIR) != 0) {
      levels.back().complete = false;
    } else if (DeletionsWatched()) {
      Deleted(path + "/" + done.name);
    }
  }
}

bool RemoveFolderAt(int parent, const std::string& name, const std::string& path, const UniqueFd& folder) {
  const bool all = EmptyTree(folder.get(), path);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return false;
  Deleted(path);
  return all;
}

// A folder is opened below its parent's descriptor without following a link, so no path is resolved
// twice.
bool RemoveEntryAt(int parent, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    const UniqueFd folder = OpenFolderAt(parent, name);
    return folder.valid() && RemoveFolderAt(parent, name, path, folder);
  }
  if (::unlinkat(parent, name.c_str(), 0) != 0) return false;
  Deleted(path);
  return true;
}

// The folder that holds `path`, opened, and the name of `path` in it; false for a path without a
// name of its own ("/", "..").
bool OpenParent(const fs::path& path, UniqueFd& parent, std::string& name) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  name = normal.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  const fs::path folder = normal.parent_path();
  parent.Reset(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return parent.valid();
}

// Links followed in one path at most, as the kernel allows.
constexpr int kMaxLinks = 40;

// Only root and the program's own account can change what their folders and links hold.
bool IsTrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The parts of a path that move the walk: no empty ones, no ".".
void PushParts(const std::string& path, std::deque<std::string>& parts) {
  std::deque<std::string> found;
  for (const auto& part : fs::path(path).relative_path()) {
    const std::string name = part.string();
    if (!name.empty() && name != ".") found.push_back(name);
  }
  parts.insert(parts.begin(), found.begin(), found.end());
}

std::string LinkTargetAt(int folder, const std::string& name, const std::string& shown) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
  if (n < 0) ThrowErrno("cannot read link", shown);
  if (static_cast<size_t>(n) >= target.size()) {
    throw fs::filesystem_error("cannot read link", shown, std::make_error_code(std::errc::filename_too_long));
  }
  target.resize(static_cast<size_t>(n));
  return target;
}

// One walk of a folder's path from "/", as the kernel resolves it (".." after a link is the parent of
// where the link led), through descriptors, so that what is judged is what is reached.
class FolderPathWalk {
 public:
  // own: the folder is the program's own (made when missing); else it is only read.
  FolderPathWalk(std::string given, bool own) : given_(std::move(given)), own_(own), self_(::geteuid()) {}

  // The folder, opened for reading for its own (O_PATH otherwise); owns nothing when a level is
  // missing and the folder is only read.
  UniqueFd Walk() {
    // An empty name is no folder, and certainly not the current one.
    if (given_.empty()) {
      throw fs::filesystem_error("cannot open folder", given_,
                                 std::make_error_code(std::errc::no_such_file_or_directory));
    }
    std::deque<std::string> todo;
    PushParts(fs::absolute(given_).string(), todo);
    UniqueFd current = OpenRoot();
    std::string level = "/";
    bool followed = false;
    int links = 0;
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) ThrowErrno("cannot open folder", level);
    Judge(level, st, todo.empty(), followed);
    bool lastJudged = todo.empty();
    while (!todo.empty()) {
      const std::string name = todo.front();
      todo.pop_front();
      const bool last = todo.empty();
      const std::string next = name == ".." ? fs::path(level).parent_path().string() : Join(level, name);
      if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || !own_) {
          if (errno == ENOENT) return UniqueFd();
          ThrowErrno("cannot open folder", next);
        }
        if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
          ThrowErrno("cannot create directory", next);
        }
        // Made by another account meanwhile, it is judged as any other.
        if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          ThrowErrno("cannot create directory", next);
        }
      }
      if (S_ISLNK(st.st_mode)) {
        if (!IsTrustedOwner(st.st_uid)) Refuse("link", next, last && !followed, OwnerText(st.st_uid, false));
        if (++links > kMaxLinks) {
          throw fs::filesystem_error("cannot open folder", given_,
                                     std::make_error_code(std::errc::too_many_symbolic_link_levels));
        }
        const std::string target = LinkTargetAt(current.get(), name, next);
        PushParts(target, todo);
        if (!target.empty() && target[0] == '/') {
          current = OpenRoot();
          level = "/";
        }
        followed = true;
        lastJudged = false;
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        throw fs::filesystem_error("cannot create directory", next, std::make_error_code(std::errc::not_a_directory));
      }
      UniqueFd opened(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!opened.valid() || ::fstat(opened.get(), &st) != 0) ThrowErrno("cannot open folder", next);
      level = next;
      Judge(level, st, last, followed);
      lastJudged = last;
      current = std::move(opened);
    }
    // A link that led back to a level already passed (to "/" or ".") ends the path there.
    if (!lastJudged) {
      if (::fstat(current.get(), &st) != 0) ThrowErrno("cannot open folder", level);
      Judge(level, st, true, followed);
    }
    if (!own_) return current;
    UniqueFd folder(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) ThrowErrno("cannot open folder", level);
    return folder;
  }

 private:
  static std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? folder + name : folder + "/" + name;
  }

  static UniqueFd OpenRoot() {
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) ThrowErrno("cannot open folder", "/");
    return root;
  }

  std::string OwnerText(uid_t owner, bool ownFolder) const {
    return "belongs to uid " + std::to_string(owner) + ", not to " + (ownFolder ? "" : "root or ") +
           "this program's account (uid " + std::to_string(self_) + ")";
  }

  // The folder itself is named as the caller named it; a level above it, or the folder a link led to,
  // by its own path and the folder's.
  [[noreturn]] void Refuse(const char* kind, const std::string& level, bool isFolderItself,
                           const std::string& why) const {
    const std::string named = isFolderItself ? given_ : level + " in the path of " + given_;
    throw FolderRefused(std::string("The ") + kind + " " + named + " " + why + "; it is not used.");
  }

  void Judge(const std::string& level, const struct stat& st, bool last, bool followed) const {
    const bool itself = last && !followed;
    if (last && own_) {
      // Its bits for group and others are taken away afterwards.
      if (st.st_uid != self_) Refuse("folder", level, itself, OwnerText(st.st_uid, true));
    } else if (!IsTrustedOwner(st.st_uid)) {
      Refuse("folder", level, itself, OwnerText(st.st_uid, false));
    }
    if (last && (st.st_mode & S_ISVTX)) Refuse("folder", level, itself, "is shared by every account (sticky)");
    // In a sticky level only an entry's owner (or the level's, or root) may move or remove it, and the
    // next level must be root's or this account's.
    if (!(last && own_) && (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
      Refuse("folder", level, itself, "is writable by other accounts (mode " + ModeText(st.st_mode) + ")");
    }
  }

  const std::string given_;
  const bool own_;
  const uid_t self_;
};

// Why an entry of a folder that others could write is not the program's: empty when it is.
std::string LeftByOthers(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a link of uid " + std::to_string(st.st_uid);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return "it is not a plain file or folder";
  if (!IsTrustedOwner(st.st_uid)) return "it belongs to uid " + std::to_string(st.st_uid);
  return std::string();
}

// Why others may still reach a plain file of root or this program's account after its folder was
// closed to them (through a descriptor they opened, or another name): empty when they cannot.
std::string ReachedByOthers(const struct stat& st) {
  std::string why;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) why = "group or others may write it (mode " + ModeText(st.st_mode) + ")";
  if (st.st_nlink > 1) why += (why.empty() ? "it has " : " and it has ") + std::to_string(st.st_nlink) + " names";
  return why;
}

// Six characters that nobody can guess, for a name that must not exist yet.
std::string RandomCharacters() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  for (size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string text;
  for (const unsigned char b : bytes) text += kAlphabet[b % (sizeof kAlphabet - 1)];
  return text;
}

// A hidden name beside `name`, within the length a name may have.
std::string HiddenName(const std::string& name, const char* tag) {
  return "." + name.substr(0, 200) + tag + RandomCharacters();
}

// Frees `name` in `folder` by one rename to a hidden name beside it: that name, or empty with errno set.
std::string MoveAside(int folder, const std::string& name) {
  for (int tries = 0; tries < 100; ++tries) {
    const std::string hidden = HiddenName(name, ".removed-");
    if (::renameat2(folder, name.c_str(), folder, hidden.c_str(), RENAME_NOREPLACE) == 0) return hidden;
    // A file system that cannot refuse to replace: the random name was free a moment ago.
    if (errno == EINVAL) {
      struct stat st {};
      if (::fstatat(folder, hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
          ::renameat(folder, name.c_str(), folder, hidden.c_str()) == 0) {
        return hidden;
      }
    }
    if (errno != EEXIST) return std::string();
  }
  return std::string();
}

// Another account's entry goes; a folder of theirs first frees its name (however deep it is, and
// whatever of it cannot go), then is removed.
std::string RemoveLeftByOthers(int folder, const std::string& path, const std::string& name, const struct stat& st,
                               const std::string& why) {
  const std::string entry = path + "/" + name;
  const std::string said = "The entry " + entry + " in a folder that was open to other accounts ";
  if (!S_ISDIR(st.st_mode)) {
    return said + (::unlinkat(folder, name.c_str(), 0) == 0 ? "is removed: " : "could not be removed: ") + why + ".";
  }
  const std::string hidden = MoveAside(folder, name);
  if (hidden.empty()) return said + "could not be removed: " + why + ".";
  if (RemoveEntryAt(folder, hidden, path + "/" + hidden)) return said + "is removed: " + why + ".";
  return said + "is moved aside as " + path + "/" + hidden + " and could not be removed entirely: " + why + ".";
}

// Whatever others opened or linked while they could stays with the old file. 0, or why not.
int ReplaceByPrivateCopy(int folder, const std::string& name) {
  const UniqueFd original(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!original.valid() || ::fstat(original.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  FreshFile copy(folder, name);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  return copy.valid() && CopyFileBytes(original.get(), 0, copy.fd()) && ::futimens(copy.fd(), times) == 0 &&
                 copy.PutInPlace(0600)
             ? 0
             : errno;
}

// Runs once nobody else can open the folder any more, so nothing new comes in meanwhile. What others
// could have put there only when they could write it.
void ClearWhatOthersReached(int folder, const std::string& path, bool othersCouldWrite,
                            std::vector<std::wstring>& lines) {
  std::vector<std::string> names;
  if (!ListNames(folder, names)) ThrowErrno("cannot list folder", path);
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string left = othersCouldWrite ? LeftByOthers(st) : std::string();
    if (!left.empty()) {
      lines.push_back(FromUtf8(RemoveLeftByOthers(folder, path, name, st, left)));
      continue;
    }
    if (!S_ISREG(st.st_mode) || !IsTrustedOwner(st.st_uid)) continue;
    const std::string reached = ReachedByOthers(st);
    if (reached.empty()) continue;
    const std::string said = "The file " + path + "/" + name + " in a folder that was open to other accounts ";
    if (const int err = ReplaceByPrivateCopy(folder, name)) {
      lines.push_back(FromUtf8(said + "could not be replaced by a private copy (" + std::strerror(err) +
                               "): " + reached + ". Replace it by hand, check it and change the secrets it holds."));
    } else {
      lines.push_back(
          FromUtf8(said + "is replaced by a private copy: " + reached + ". Check it and change the secrets it holds."));
    }
  }
}

}  // namespace

bool CopyFileBytes(int from, off_t offset, int to) {
  std::vector<char> buf(1 << 16);
  for (off_t at = offset;;) {
    const ssize_t n = ::pread(from, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    at += n;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

UniqueFd OpenPlainFileToWrite(const std::string& path, int flags, mode_t mode, std::string& why) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, mode));
  if (!fd.valid()) {
    // A FIFO without a reader refuses a non-blocking writer with ENXIO.
    if (errno == ELOOP) why = "it is a link";
    if (errno == ENXIO || errno == EISDIR) why = "it is not a plain file";
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    why = "it is not a plain file";
  } else if (st.st_nlink != 1) {
    why = "it has " + std::to_string(st.st_nlink) + " names";
  } else {
    // Not waiting was for the open only; whoever writes later gets the file as a plain one.
    ::fcntl(fd.get(), F_SETFL, flags & O_APPEND);
    return fd;
  }
  return UniqueFd();
}

UniqueFd OpenFileToAppend(const std::string& path, mode_t mode, std::string& why) {
  UniqueFd fd = OpenPlainFileToWrite(path, O_APPEND, mode, why);
  if (!fd.valid() && why.empty()) why = std::strerror(errno);
  return fd;
}

UniqueFd CreateFreshFileBeside(const std::string& path, std::string& created) {
  const fs::path given(path);
  const std::string extension = given.extension().string();
  std::string name = (given.parent_path() / given.stem()).string() + "-XXXXXX" + extension;
  // mkostemps makes the name with O_CREAT | O_EXCL, mode 0600.
  UniqueFd fd(::mkostemps(name.data(), static_cast<int>(extension.size()), O_CLOEXEC));
  if (fd.valid()) created = name;
  return fd;
}

bool WriteAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

FreshFile::FreshFile(int folder, const std::string& name) : folder_(folder), name_(name) { Create(); }

FreshFile::FreshFile(const std::string& path) {
  const fs::path given(path);
  const std::string folder = given.parent_path().empty() ? "." : given.parent_path().string();
  ownFolder_.Reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!ownFolder_.valid()) return;
  folder_ = ownFolder_.get();
  name_ = given.filename().string();
  Create();
}

void FreshFile::Create() {
  for (int tries = 0; tries < 100 && !file_.valid(); ++tries) {
    hidden_ = HiddenName(name_, ".");
    file_.Reset(::openat(folder_, hidden_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file_.valid() && errno != EEXIST) break;
  }
  if (!file_.valid()) {
    hidden_.clear();
    return;
  }
  // The umask may have taken the owner's bits.
  if (::fchmod(file_.get(), 0600) != 0) {
    const int err = errno;
    ::unlinkat(folder_, hidden_.c_str(), 0);
    hidden_.clear();
    file_.Reset();
    errno = err;
  }
}

FreshFile::~FreshFile() {
  if (!hidden_.empty() && !placed_) ::unlinkat(folder_, hidden_.c_str(), 0);
}

bool FreshFile::PutInPlace(mode_t mode, bool replace) {
  if (!file_.valid() || ::fsync(file_.get()) != 0 || ::fchmod(file_.get(), mode) != 0) return false;
  const char* from = hidden_.c_str();
  if (replace) {
    if (::renameat(folder_, from, folder_, name_.c_str()) != 0) return false;
  } else if (::renameat2(folder_, from, folder_, name_.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system that cannot refuse to replace: a second name, which nothing replaces, then the first
    // goes.
    if (errno != EINVAL || ::linkat(folder_, from, folder_, name_.c_str(), 0) != 0) return false;
    ::unlinkat(folder_, from, 0);
  }
  placed_ = true;
  return true;
}

bool CopyDirectory(const std::wstring& source, const std::wstring& destination, const std::set<std::wstring>& skipped) {
  std::set<std::string> names;
  for (const auto& name : skipped) names.insert(ToUtf8(name));
  return CopyTree(fs::path(ToUtf8(source)), fs::path(ToUtf8(destination)), names);
}

std::string DownloadFolderOf(const std::string& packagePath, const std::string& tempFolder) {
  const fs::path path(packagePath);
  fs::path temp = fs::path(tempFolder).lexically_normal();
  if (!temp.has_filename() && temp.has_relative_path()) temp = temp.parent_path();
  const fs::path folder = path.parent_path();
  const std::string name = folder.filename().string();
  const size_t prefix = sizeof kDownloadFolderPrefix - 1;
  if (!path.is_absolute() || !path.has_filename() || path.lexically_normal().string() != packagePath ||
      folder.parent_path().string() != temp.string() || name.compare(0, prefix, kDownloadFolderPrefix) != 0 ||
      !IsLowerUuid(name.substr(prefix))) {
    return std::string();
  }
  return folder.string();
}

bool RemoveTree(const std::wstring& path) {
  const std::string text = ToUtf8(path);
  UniqueFd parent;
  std::string name;
  return OpenParent(text, parent, name) && RemoveEntryAt(parent.get(), name, text);
}

std::string PrivateFolderProblem(const std::wstring& folder) {
  struct stat st {};
  if (::lstat(ToUtf8(folder).c_str(), &st) != 0) return std::strerror(errno);
  return ProblemOf(st);
}

std::vector<std::wstring> MakePrivateFolder(const std::wstring& folder) {
  const std::string path = ToUtf8(folder);
  const UniqueFd opened = FolderPathWalk(path, true).Walk();
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) ThrowErrno("cannot open folder", path);
  std::vector<std::wstring> lines;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return lines;
  // Changed through the descriptor that was judged.
  if (::fchmod(opened.get(), mode & ~077) != 0) ThrowErrno("cannot set folder mode", path);
  char line[64];
  std::snprintf(line, sizeof line, " was open to other accounts (mode %04o); it is now %04o.", mode, mode & ~077);
  lines.push_back(L"The folder " + folder + FromUtf8(line));
  ClearWhatOthersReached(opened.get(), path, (mode & (S_IWGRP | S_IWOTH)) != 0, lines);
  return lines;
}

std::string RefusalToRead(const std::wstring& folder) {
  try {
    FolderPathWalk(ToUtf8(folder), false).Walk();
  } catch (const FolderRefused& e) {
    return e.what();
  } catch (const fs::filesystem_error&) {
    // What cannot be reached cannot be read either; the reader reports it.
  }
  return std::string();
}

std::string RefusalOfFile(const std::string& path, const struct stat& st, bool oneName) {
  const auto refused = [&](const std::string& why) { return "The file " + path + " " + why + "; it is not used."; };
  if (!S_ISREG(st.st_mode)) return refused(S_ISLNK(st.st_mode) ? "is a link" : "is not a plain file");
  if (!IsTrustedOwner(st.st_uid)) {
    return refused("belongs to uid " + std::to_string(st.st_uid) + ", not to root or this program's account (uid " +
                   std::to_string(::geteuid()) + ")");
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return refused("is writable by other accounts (mode " + ModeText(st.st_mode) + ")");
  if (oneName && st.st_nlink != 1) return refused("has " + std::to_string(st.st_nlink) + " names");
  return std::string();
}

std::string RefusalToRun(const std::string& file, FileToRun* found) {
  std::string path = file;
  const auto refused = [&](const char* kind, const std::string& why) {
    return std::string("The ") + kind + " " + path + " " + why + "; it is not used.";
  };
  const auto unfollowed = [&](const std::string& at, const std::string& why) {
    return "The path of " + path + " cannot be followed to its end (" + why + (at.empty() ? "" : " at " + at) +
           "); it is not used.";
  };
  for (int links = 0; links <= kMaxLinks; ++links) {
    // Its own folder first, so that the name below leads where it was judged to. A folder that cannot be
    // followed is judged by nothing: the system may still find its way through it.
    const std::string folder = fs::path(path).parent_path().string();
    std::string folderRefusal;
    try {
      if (!FolderPathWalk(folder, false).Walk().valid()) return unfollowed("", std::strerror(ENOENT));
    } catch (const FolderRefused& e) {
      folderRefusal = e.what();
    } catch (const fs::filesystem_error& e) {
      return unfollowed(e.path1().string(), e.code().message());
    }
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
      if (!folderRefusal.empty()) return folderRefusal;
      return errno == ENOENT ? std::string() : unfollowed("", std::strerror(errno));
    }
    const bool trustedOwner = IsTrustedOwner(st.stx_uid);
    const bool writable = st.stx_mode & (S_IWGRP | S_IWOTH);
    if (found && S_ISREG(st.stx_mode)) {
      found->path = path;
      found->device = makedev(st.stx_dev_major, st.stx_dev_minor);
      found->inode = st.stx_ino;
      found->birthNs =
          (st.stx_mask & STATX_BTIME) ? int64_t(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec : 0;
      // Also behind a refused folder: the folder and the file may be mended at once.
      found->refusedItself = !trustedOwner || writable;
      found->behindRefusedFolder = !folderRefusal.empty();
    }
    if (!folderRefusal.empty()) return folderRefusal;
    const std::string owner = "belongs to uid " + std::to_string(st.stx_uid) +
                              ", not to root or this program's account (uid " + std::to_string(::geteuid()) + ")";
    if (S_ISLNK(st.stx_mode)) {
      if (!trustedOwner) return refused("link", owner);
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        return unfollowed(path, std::strerror(n < 0 ? errno : ENAMETOOLONG));
      }
      target.resize(static_cast<size_t>(n));
      // As the kernel takes it: relative to the folder of the link, ".." included.
      path = !target.empty() && target[0] == '/' ? target : folder + "/" + target;
      continue;
    }
    // Judged as any other file only root and this account may write; a link is not reached here.
    struct stat plain {};
    plain.st_mode = st.stx_mode;
    plain.st_uid = st.stx_uid;
    plain.st_nlink = st.stx_nlink;
    return RefusalOfFile(path, plain, false);
  }
  return unfollowed("", std::strerror(ELOOP));
}

bool RemovePrivateFolder(const std::wstring& folder, std::string& why) {
  const std::string text = ToUtf8(folder);
  UniqueFd parent;
  std::string name;
  errno = 0;
  if (!OpenParent(text, parent, name)) {
    why = errno == ENOENT ? std::string() : "it cannot be reached";
    return why.empty();
  }
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    why = errno == ENOENT ? std::string() : std::strerror(errno);
    return why.empty();
  }
  const UniqueFd opened = OpenFolderAt(parent.get(), name);
  // Judged by what was opened: the name may have changed since.
  if (!opened.valid() || ::fstat(opened.get(), &st) != 0) {
    why = S_ISDIR(st.st_mode) ? std::strerror(errno) : ProblemOf(st);
    return false;
  }
  why = ProblemOf(st);
  if (!why.empty()) return false;
  if (!RemoveFolderAt(parent.get(), name, text, opened)) {
    why = "some of it could not be deleted";
    return false;
  }
  return true;
}

void RemoveDownloadFolder(const std::string& packagePath, const std::string& tempFolder) {
  const std::string folder = DownloadFolderOf(packagePath, tempFolder);
  std::string why;
  if (folder.empty()) {
    TQ_LOG(warng) << L"Not a download folder of the agent: " << FromUtf8(packagePath);
  } else if (!RemovePrivateFolder(FromUtf8(folder), why)) {
    TQ_LOG(error) << L"Cannot remove the download folder " << FromUtf8(folder) << L": " << FromUtf8(why);
  }
}

void SetRemoveTreeHookForTests(RemoveTreeHook hook) { g_removeTreeHook = hook; }

}  // namespace tqagent
