// Opening files that other programs keep writing, renaming and deleting, and comparing their state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tqagent {

// Descriptor of the regular file at path, opened read-only, or -1 with errno set (EISDIR for a
// directory, EINVAL for any other non-regular file). Never blocks on a FIFO or device.
int OpenFileShared(const std::wstring& path);

// A link that would lend this program a file of another account.
struct RefusedLink {
  std::wstring link;  // the path through which it was reached
  uint32_t linkOwner = 0;
  std::wstring file;  // where it leads
  uint32_t fileOwner = 0;
  // The link itself.
  uint64_t device = 0;
  uint64_t inode = 0;
};

// As OpenFileShared, for a file named in a folder that another account may write: a link on the way
// (the name itself, a link in a chain, a linked folder) is followed only when it belongs to root, to
// this program's account or to the owner of the file opened at the end; otherwise -1 with errno
// EPERM and `refused` naming the first link that is not. The path is walked one name at a time
// without following anything unread, and the links are judged against the file actually opened, so
// a link swapped in after a check is met and judged like any other.
int OpenWatchedFile(const std::wstring& path, RefusedLink* refused = nullptr);
// The same for a path given in its bytes, which need not be UTF-8.
int OpenWatchedFile(const std::string& path, RefusedLink* refused = nullptr);
// Tests: called with the path of each link that OpenWatchedFile has read, before it goes on.
void SetLinkReadHookForTests(std::function<void(const std::string& link)> hook);

// What tells one state of a file from another: identity, 64-bit size, nanosecond times, mode.
struct FileStats {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  uint32_t mode = 0;

  bool operator==(const FileStats& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs &&
           mode == o.mode;
  }
  bool operator!=(const FileStats& o) const { return !(*this == o); }
};

// False (logged at debug) when the statistics cannot be read; path only names the file in the log.
bool ReadFileStats(int fd, FileStats& stats, const std::wstring& path);

}  // namespace tqagent
