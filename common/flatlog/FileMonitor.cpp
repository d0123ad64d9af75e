#include "common/flatlog/FileMonitor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/thread/thread.hpp>
#include <cerrno>
#include <cstring>

#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What a change of the file's content or access shows in. Identity and change time are left out: a
// new link, or an owner or mode set to what it was, alter nothing and must cost no configuration pass.
bool SameState(const FileStats& a, const FileStats& b) {
  return a.size == b.size && a.mtimeNs == b.mtimeNs && a.mode == b.mode;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool IsSameFileName(const std::wstring& notifiedPath, const std::wstring& fileName) {
  const size_t slash = notifiedPath.rfind(L'/');
  const size_t start = slash == std::wstring::npos ? 0 : slash + 1;
  return notifiedPath.compare(start, std::wstring::npos, fileName) == 0;
}

FileMonitor::FileMonitor(Callback callback, int64_t periodMs)
    : callback_(std::move(callback)), periodMs_(periodMs), monitor_(0xFFFFFFFFu, false) {}

void FileMonitor::Start(const std::wstring& directory, const std::wstring& fileName) {
  fileName_ = fileName;
  monitor_.AddDirectory(
      directory, [this](DirectoryMonitor::Notification n) { OnNotification(std::move(n)); },
      [fileName](const std::wstring& name) { return IsSameFileName(name, fileName); });
  monitor_.Start();
}

void FileMonitor::OnNotification(DirectoryMonitor::Notification notification) {
  if (notification.paths.empty()) return;
  // A rename onto the watched name counts as a change of the watched file.
  const bool renamedOnto = notification.type == DirectoryMonitor::Notification::Renamed &&
                           notification.paths.size() > 1 && !IsSameFileName(notification.paths[0], fileName_);
  const std::wstring& path = renamedOnto ? notification.paths[1] : notification.paths[0];
  if (IsSameFileName(path, fileName_) && HasChanged(path)) {
    TQ_LOG(trace) << L"File change detected for \"" << path << L"\"";
    callback_();
  }
}

bool FileMonitor::HasChanged(const std::wstring& path) {
  TQ_LOG(debug) << L"File change notification received from \"" << path << L"\"";
  const std::string name = ToUtf8(path);
  const FdCloser file{OpenFileShared(path)};
  const int openError = errno;
  FileStats stats;
  if (file.fd < 0 && IsRegularFile(name)) {
    TQ_LOG(debug) << L"Unable to open file \"" << path << L"\"";
    return false;
  }
  if (file.fd >= 0 && ReadFileStats(file.fd, stats, path) && SameState(stats, last_)) return false;

  for (int pass = 1;; ++pass) {
    if (periodMs_ > 0) boost::this_thread::sleep_for(boost::chrono::milliseconds(periodMs_));
    // Removed or moved away: the owner must hear of it.
    if (!IsRegularFile(name)) return true;
    if (file.fd < 0) {
      TQ_LOG(debug) << L"Couldn't read file stats at " << path << L" : " << FromUtf8(std::strerror(openError));
      return false;
    }
    if (!ReadFileStats(file.fd, stats, path)) return false;
    // Back where it was in the first pass; stable for one period in a later one.
    if (SameState(stats, last_)) return pass > 1;
    last_ = stats;
  }
}

}  // namespace tqagent
