/*
 * Gives tests a uniquely named folder that lives as long as its object, with small helpers to
 * read, write and search files. The file helpers raise no errors: an unreadable file gives an
 * empty string, and a failed write shows only when the file is read back.
 */
#include "tests/support/TempDir.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tqtest {

namespace {

std::string TmpDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would be made directly under the root.
  return base && *base ? base : "/tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(TmpDir()) {}

TempDir::TempDir(const std::string& base) {
  std::string pattern = base + "/tqtest-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

std::string MemoryTempBase() {
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return TmpDir();
}

TempDir::~TempDir() {
  // The error-code form is used because an exception leaving a destructor would end the test
  // program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void AppendFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

std::string AllLogs(const std::filesystem::path& dir) {
  std::string text;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return text;
  // Only log files: reading a FIFO put there would wait for a writer.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) text += ReadFile(e.path());
  }
  return text;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Advancing by one counts overlapping matches: "aa" is found twice in "aaa". An empty `what`
  // gives text.size() + 1.
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

}  // namespace tqtest
