// Writes one zip archive for the support tool: one entry at a time, each with a name and a
// modification time. Single-threaded; every failure is a ZipError, nothing is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/utils/UniqueFd.h"

namespace tqagent {

class ZipError : public std::runtime_error {
 public:
  explicit ZipError(const std::string& what, int systemError = 0)
      : std::runtime_error(what), systemError_(systemError) {}
  // The error number when the system refused the operation, else 0.
  int SystemError() const { return systemError_; }

 private:
  int systemError_;
};

// Text of a minizip result code.
std::string ZipErrorText(int code);

// 1980-01-01 00:00:00 UTC: an entry without a time of its own.
constexpr int64_t kNoZipTime = 315532800;

class ZipFile {
 public:
  // Creates the archive as a new file, 0600; an existing file or link at the path is an error (the
  // archive holds configuration and may be made in a folder that others can write).
  explicit ZipFile(const std::wstring& path);
  // The archive in `file`, a new empty file that the caller made at `path`.
  ZipFile(const std::wstring& path, UniqueFd file);
  ~ZipFile();
  ZipFile(const ZipFile&) = delete;
  ZipFile& operator=(const ZipFile&) = delete;

  // utcTime in seconds since 1970; stored as local time, clamped to what zip dates can hold.
  void OpenEntry(const std::wstring& name, int64_t utcTime = kNoZipTime);
  void Write(const void* bytes, size_t count);
  void CloseEntry();

 private:
  void* handle_ = nullptr;
  const int level_ = -1;
  bool entryOpen_ = false;
};

// Closes the entry when the copy into it ends, also by an exception.
class ZipEntryGuard {
 public:
  explicit ZipEntryGuard(ZipFile& zip) : zip_(zip) {}
  ~ZipEntryGuard() {
    try {
      zip_.CloseEntry();
    } catch (const ZipError&) {
    }
  }
  ZipEntryGuard(const ZipEntryGuard&) = delete;
  ZipEntryGuard& operator=(const ZipEntryGuard&) = delete;

 private:
  ZipFile& zip_;
};

}  // namespace tqagent
