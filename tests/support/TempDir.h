// A fresh folder under $TMPDIR, removed with everything in it at the end of the test.
#pragma once

#include <filesystem>
#include <string>

namespace tqtest {

class TempDir {
 public:
  TempDir();
  // Under `base` instead.
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A folder for trees of many folders that the tests make and remove at once: /dev/shm when it is a
// memory file system (a disk may take a minute for 30,000 nested folders), else $TMPDIR.
std::string MemoryTempBase();

// Whole file as bytes; empty when missing.
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
void AppendFile(const std::filesystem::path& path, const std::string& bytes);
// Every file of a folder (the agent's log folder) joined; empty when the folder is missing.
std::string AllLogs(const std::filesystem::path& dir);
size_t CountOf(const std::string& text, const std::string& what);

}  // namespace tqtest
