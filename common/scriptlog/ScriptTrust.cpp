#include "common/scriptlog/ScriptTrust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/utils/FileUtils.h"
#include "common/utils/Logger.h"
#include "common/utils/UniqueFd.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// The system runs an interpreter that is itself a script no deeper than this.
constexpr int kMaxInterpreters = 5;
// What the system reads of a file to find its "#!" line.
constexpr size_t kFirstLineBytes = 256;

std::string StaysRefused(const std::string& path) {
  return " Whoever could write the file " + path +
         " may still hold it open: it stays refused, whatever its mode and owner become, until a new file replaces "
         "it (for example: install -m 0755 -o root <new script> " +
         path + ").";
}

// The interpreter that the "#!" line of the file names, as the system reads it: the first word after
// "#!"; empty when the file has no such line (the shell then runs it itself) or cannot be read (the
// runner says why).
std::string InterpreterOf(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return std::string();
  char head[kFirstLineBytes];
  ssize_t n;
  do {
    n = ::pread(file.get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 2 || head[0] != '#' || head[1] != '!') return std::string();
  const std::string line(head + 2, static_cast<size_t>(n) - 2);
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  const size_t end = line.find_first_of(std::string(" \t\n\0", 4), start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

ScriptTrust::ScriptTrust(std::string memoryFile) : memoryFile_(std::move(memoryFile)) {
  MutexLock lock(&mutex_);
  if (!memoryFile_.empty()) Load();
}

std::string ScriptTrust::Refusal(const std::string& path, const std::string& workingFolder) {
  return Judge(path, workingFolder, 0);
}

std::string ScriptTrust::Judge(const std::string& path, const std::string& workingFolder, int depth) {
  FileToRun found;
  const std::string refusal = RefusalToRun(path, &found);
  const Identity identity(found.device, found.inode, found.birthNs);
  if (!refusal.empty()) {
    if (!found.refusedItself) return refusal;
    MutexLock lock(&mutex_);
    bool changed = false;
    if (!found.behindRefusedFolder) {
      changed = refused_.insert(identity).second;
    } else if (!refused_.count(identity)) {
      // Also when another path holds it: that one's may change.
      const auto [at, first] = behindRefusedFolders_.try_emplace(found.path, identity);
      changed = first || at->second != identity;
      at->second = identity;
    }
    if (changed && !memoryFile_.empty()) Save();
    return refusal + StaysRefused(found.path);
  }
  // Nothing there: the runner says so.
  if (found.path.empty()) return std::string();
  {
    MutexLock lock(&mutex_);
    if (Remembered(identity)) {
      return "The file " + found.path + " was refused before as one that another account could write; it is not " +
             "used." + StaysRefused(found.path);
    }
  }
  const std::string interpreter = InterpreterOf(found.path);
  if (interpreter.empty()) return std::string();
  // The system would not run it either.
  if (depth == kMaxInterpreters) {
    return "The file " + found.path + " names an interpreter deeper than the system follows; it is not used.";
  }
  // The system looks for a relative interpreter from the run's current folder.
  const std::string at = interpreter[0] == '/' ? interpreter : workingFolder + "/" + interpreter;
  const std::string why = Judge(at, workingFolder, depth + 1);
  if (why.empty()) return std::string();
  return "The interpreter " + interpreter + " that the first line of " + found.path + " names is refused: " + why;
}

bool ScriptTrust::Remembered(const Identity& identity) const {
  if (refused_.count(identity)) return true;
  for (const auto& entry : behindRefusedFolders_) {
    if (entry.second == identity) return true;
  }
  return false;
}

// Only root and the agent's account can write in the data folder, and the file is written only whole
// (below): a line that does not read as an identity is dropped with a word, and the rest is kept.
void ScriptTrust::Load() {
  const UniqueFd file(::open(memoryFile_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  std::string why;
  if (!file.valid()) {
    if (errno == ENOENT) return;
    why = errno == ELOOP ? "it is a link" : std::strerror(errno);
  } else if (::fstat(file.get(), &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a plain file";
  }
  if (!why.empty()) {
    TQ_LOG(error) << L"Cannot read the scripts refused before from " << FromUtf8(memoryFile_) << L": " << FromUtf8(why)
                  << L". They are judged by their mode and owner alone.";
    return;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  size_t lineNumber = 0;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    ++lineNumber;
    uint64_t device = 0, inode = 0;
    int64_t birth = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNd64 "%n", &device, &inode, &birth, &used) == 3 &&
        static_cast<size_t>(used) == line.size()) {
      refused_.emplace(device, inode, birth);
    } else {
      TQ_LOG(error) << L"Line " << lineNumber << L" of " << FromUtf8(memoryFile_)
                    << L" does not name a refused script; it is skipped.";
    }
  }
}

// A fresh private file beside the old one, renamed over it: never written through a link or a second
// name that stands there, and a crash leaves the old list or the new one.
void ScriptTrust::Save() {
  std::set<Identity> all = refused_;
  for (const auto& entry : behindRefusedFolders_) all.insert(entry.second);
  std::string text;
  char line[80];
  for (const auto& [device, inode, birth] : all) {
    std::snprintf(line, sizeof line, "%" PRIu64 " %" PRIu64 " %" PRId64 "\n", device, inode, birth);
    text += line;
  }
  FreshFile fresh(memoryFile_);
  if (fresh.valid() && WriteAll(fresh.fd(), text) && fresh.PutInPlace(0600)) return;
  const int err = errno;
  TQ_LOG(error) << L"Cannot write the refused scripts to " << FromUtf8(memoryFile_) << L": "
                << FromUtf8(std::strerror(err)) << L". After a restart they are judged by their mode and owner alone.";
}

}  // namespace tqagent
