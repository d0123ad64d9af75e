// Opening files that other programs keep writing, renaming and deleting, and comparing their state.
#pragma once

#include <cstdint>
#include <string>

namespace tqagent {

// Descriptor of the regular file at path, opened read-only, or -1 with errno set (EISDIR for a
// directory, EINVAL for any other non-regular file). Never blocks on a FIFO or device.
int OpenFileShared(const std::wstring& path);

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
