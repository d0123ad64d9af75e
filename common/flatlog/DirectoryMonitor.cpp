#include "common/flatlog/DirectoryMonitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "common/flatlog/linux/InotifyQueue.h"
#include "common/utils/Logger.h"
#include "common/utils/OpenFileShared.h"
#include "common/utils/UniqueFd.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// How long a move-out waits for its move-in when a read ended between the two.
constexpr int kMovePairWaitMs = 10;
// Always watched: the directory itself going away. Changes of files already unlinked are of no use.
constexpr uint32_t kSelfMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

struct ProbeState {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  uint32_t mode = 0;
  uint64_t pass = 0;
  bool posted = false;  // the file was posted at least once since its first sight
};

int64_t Ns(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Regular files only, opened as the readers open them: others may write the folder, and a link they
// flip to a FIFO or a device between a look and an open must not make this program open it. The open
// makes a network file system fetch fresh attributes.
bool ReadProbeState(const std::string& path, ProbeState& out) {
  const UniqueFd fd(OpenWatchedFile(path));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return false;
  out.size = st.st_size;
  out.mtimeNs = Ns(st.st_mtim);
  out.mode = st.st_mode;
  return true;
}

// Calls visit(name) for each entry of the directory that is not a directory.
template <class Visit>
void ForEachFile(const std::string& dir, Visit&& visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), &::closedir);
  if (!handle) throw std::runtime_error("cannot list \"" + dir + "\": " + std::strerror(errno));
  while (const dirent* entry = ::readdir(handle.get())) {
    if (entry->d_type == DT_DIR) continue;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
        continue;
    }
    visit(std::string_view(entry->d_name));
  }
}

}  // namespace

struct DirectoryMonitor::Impl {
  struct Record {
    std::wstring path;
    std::string pathUtf8;
    std::wstring prefix;  // the path and one "/"
    Callback callback;
    NameFilter filter;
    std::atomic<bool> dropped{false};
    // Polling thread only.
    std::unordered_map<std::string, ProbeState> probed;
    uint64_t pass = 0;
    std::atomic<size_t> probedSize{0};
  };
  using RecordPtr = std::shared_ptr<Record>;

  struct PendingMove {
    int wd;
    uint32_t cookie;
    std::string name;
  };

  // A notification of the polling thread, delivered by the watcher thread.
  struct Posted {
    RecordPtr record;
    std::wstring path;
    int32_t type;
  };

  Impl(uint32_t flags, bool poll, std::chrono::milliseconds pass)
      : mask(InotifyMaskFromFlags(flags) | kSelfMask), polling(poll), pollingPass(pass.count()) {
    if (pollingPass < 4) pollingPass = 4;
  }

  void Execute();
  void ReadChanges();
  void Handle(const InotifyQueue::Change& change);
  void FlushPendingMove();
  void Deliver(int wd, int32_t type, std::string_view name, std::string_view newName = {});
  void Call(const Record& record, Notification notification);
  void DeliverPosted();
  void ReportOverflow();
  void DropWatch(int wd);
  void Poll();
  void PollDirectory(const RecordPtr& record);
  void WatchLostDirectories();
  void WatchAgain(const RecordPtr& record);
  // The directory's watch is wd: its changes are reported and, with polling, it is visited. With mutex.
  void Register(int wd, const RecordPtr& record);
  void UpdateInterval();  // with mutex

  // Calls visit(path) for each file of the directory that its filter lets through and a wide path can
  // name.
  template <class Visit>
  static void ForEachWatchedFile(const Record& record, Visit&& visit) {
    ForEachFile(record.pathUtf8, [&](std::string_view name) {
      if (!IsValidUtf8(name)) return;
      std::wstring wideName = FromUtf8(name);
      if (record.filter && !record.filter(wideName)) return;
      visit(record.prefix + wideName);
    });
  }

  const uint32_t mask;
  const bool polling;
  int64_t pollingPass;
  InotifyQueue queue;

  boost::mutex stateMutex;  // Start and Stop
  std::unique_ptr<boost::thread> watcher;
  std::unique_ptr<boost::thread> poller;
  std::atomic<bool> stopping{false};

  // Guards the records, the watches, the rotation, the lost directories, the interval and the posted
  // notifications.
  mutable boost::mutex mutex;
  boost::condition_variable rotationChanged;
  std::vector<RecordPtr> records;
  // One directory added twice shares one watch descriptor.
  std::unordered_map<int, std::vector<RecordPtr>> watches;
  std::deque<RecordPtr> rotation;
  // Directories that went away (removed, or renamed and perhaps replaced): with polling, their paths
  // are looked for again at every visit, and watched again once they name a directory.
  std::vector<RecordPtr> lost;
  int64_t pollingInterval = -1;
  std::vector<Posted> posted;

  // Watcher thread only.
  std::optional<PendingMove> pendingMove;
  std::vector<RecordPtr> targets;
  std::vector<Posted> delivering;
};

void DirectoryMonitor::Impl::Execute() {
  LogThreadStart("DirectoryMonitor", GetCurrentThreadId());
  try {
    for (;;) {
      const int ready = queue.Wait(-1);
      const int err = errno;
      boost::this_thread::interruption_point();
      try {
        if (ready < 0) {
          TQ_LOG(debug) << L"DirectoryMonitor::Execute(): 'poll' failed: (" << err << L").";
          boost::this_thread::sleep_for(boost::chrono::milliseconds(50));
          continue;
        }
        if (ready & InotifyQueue::kWoken) {
          queue.ClearWake();
          if (stopping) return;
          // What the system queued was there before the polling thread posted: it goes first, so that a
          // new file's "added" reaches the receiver before the polling thread's "modified".
          ReadChanges();
          DeliverPosted();
        } else if (ready & InotifyQueue::kChanges) {
          ReadChanges();
        }
      } catch (const std::exception& e) {
        TQ_LOG_LIMITED(error) << L"DirectoryMonitor::Execute(): " << FromUtf8(e.what());
      }
    }
  } catch (const boost::thread_interrupted&) {
  }
}

void DirectoryMonitor::Impl::ReadChanges() {
  for (;;) {
    if (!queue.Read([this](const InotifyQueue::Change& change) { Handle(change); })) {
      const int err = errno;
      TQ_LOG(debug) << L"DirectoryMonitor::Execute(): 'read' failed: (" << err << L").";
      boost::this_thread::sleep_for(boost::chrono::milliseconds(50));
      break;
    }
    if (!pendingMove) return;
    // The move-in of a rename may still be on its way.
    const int ready = queue.Wait(kMovePairWaitMs);
    if (ready <= 0 || !(ready & InotifyQueue::kChanges)) break;
  }
  FlushPendingMove();
}

void DirectoryMonitor::Impl::Handle(const InotifyQueue::Change& c) {
  if (c.mask & IN_Q_OVERFLOW) {
    FlushPendingMove();
    ReportOverflow();
    return;
  }
  if (c.mask & IN_IGNORED) {
    if (pendingMove && pendingMove->wd == c.wd) FlushPendingMove();
    DropWatch(c.wd);
    return;
  }
  if (c.mask & IN_MOVE_SELF) {
    // Paths built from the old name would be wrong; IN_IGNORED follows and drops it.
    queue.RemoveWatch(c.wd);
    return;
  }
  if ((c.mask & (IN_ISDIR | IN_DELETE_SELF | IN_UNMOUNT)) || c.name.empty()) return;

  if (c.mask & IN_MOVED_FROM) {
    FlushPendingMove();
    pendingMove = PendingMove{c.wd, c.cookie, std::string(c.name)};
    return;
  }
  if (c.mask & IN_MOVED_TO) {
    if (pendingMove && pendingMove->cookie == c.cookie && pendingMove->wd == c.wd) {
      const PendingMove from = std::move(*pendingMove);
      pendingMove.reset();
      Deliver(c.wd, Notification::Renamed, from.name, c.name);
      return;
    }
    // Moved in from elsewhere (or from another watched directory: removed there, added here).
    FlushPendingMove();
    Deliver(c.wd, Notification::Added, c.name);
    return;
  }
  FlushPendingMove();
  if (c.mask & IN_CREATE)
    Deliver(c.wd, Notification::Added, c.name);
  else if (c.mask & IN_DELETE)
    Deliver(c.wd, Notification::Removed, c.name);
  else if (c.mask & (IN_MODIFY | IN_ATTRIB))
    Deliver(c.wd, Notification::Modified, c.name);
}

// A move-out without its move-in: the file left the directory.
void DirectoryMonitor::Impl::FlushPendingMove() {
  if (!pendingMove) return;
  const PendingMove from = std::move(*pendingMove);
  pendingMove.reset();
  Deliver(from.wd, Notification::Removed, from.name);
}

void DirectoryMonitor::Impl::Deliver(int wd, int32_t type, std::string_view name, std::string_view newName) {
  // A name that is not UTF-8 has no wide path: a receiver could not open the file under it. A rename from
  // or to such a name is an arrival or a departure; the polling thread, where it runs, reports the file.
  if (type == Notification::Renamed && !IsValidUtf8(name)) {
    type = Notification::Added;
    name = newName;
  } else if (type == Notification::Renamed && !IsValidUtf8(newName)) {
    type = Notification::Removed;
  }
  if (!IsValidUtf8(name)) return;
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    const auto it = watches.find(wd);
    if (it == watches.end()) return;
    targets.assign(it->second.begin(), it->second.end());
  }
  const std::wstring wideName = FromUtf8(name);
  const std::wstring wideNewName = type == Notification::Renamed ? FromUtf8(newName) : std::wstring();
  for (const RecordPtr& record : targets) {
    Notification n;
    n.type = type;
    n.paths.reserve(type == Notification::Renamed ? 2 : 1);
    n.paths.push_back(record->prefix + wideName);
    if (type == Notification::Renamed) n.paths.push_back(record->prefix + wideNewName);
    Call(*record, std::move(n));
  }
  targets.clear();
}

// A failing receiver must not cost the others, nor the rest of the buffer, their notifications.
void DirectoryMonitor::Impl::Call(const Record& record, Notification notification) {
  try {
    record.callback(std::move(notification));
  } catch (const std::exception& e) {
    TQ_LOG_LIMITED(error) << L"Directory change handler failed for \"" << record.path << L"\": " << FromUtf8(e.what());
  }
}

void DirectoryMonitor::Impl::DeliverPosted() {
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    delivering.swap(posted);
  }
  for (Posted& p : delivering) {
    if (p.record->dropped) continue;
    Notification n;
    n.type = p.type;
    n.paths.push_back(std::move(p.path));
    Call(*p.record, std::move(n));
  }
  delivering.clear();
}

// Changes were lost: every file may have changed.
void DirectoryMonitor::Impl::ReportOverflow() {
  TQ_LOG(warng) << L"Directory change queue overflowed; every watched file is treated as modified.";
  std::vector<RecordPtr> all;
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    all = records;
  }
  for (const RecordPtr& record : all) {
    try {
      ForEachWatchedFile(*record, [&](std::wstring path) {
        Notification n;
        n.type = Notification::Modified;
        n.paths.push_back(std::move(path));
        Call(*record, std::move(n));
      });
    } catch (const std::exception& e) {
      TQ_LOG(debug) << L"DirectoryMonitor::Execute(): " << FromUtf8(e.what());
    }
  }
}

void DirectoryMonitor::Impl::DropWatch(int wd) {
  std::vector<RecordPtr> gone;
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    const auto it = watches.find(wd);
    if (it == watches.end()) return;
    gone = std::move(it->second);
    watches.erase(it);
    for (const RecordPtr& record : gone) {
      record->dropped = true;
      records.erase(std::remove(records.begin(), records.end(), record), records.end());
      rotation.erase(std::remove(rotation.begin(), rotation.end(), record), rotation.end());
      if (polling) lost.push_back(record);
    }
    UpdateInterval();
    rotationChanged.notify_all();
  }
  for (const RecordPtr& record : gone)
    TQ_LOG(warng) << L"Watched directory \"" << record->path << L"\" is gone; its changes are no longer reported.";
}

void DirectoryMonitor::Impl::WatchLostDirectories() {
  std::vector<RecordPtr> candidates;
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    candidates = lost;
  }
  for (const RecordPtr& record : candidates) {
    struct stat st;
    // A link to a directory counts: the watch follows it.
    if (::stat(record->pathUtf8.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) WatchAgain(record);
  }
}

void DirectoryMonitor::Impl::WatchAgain(const RecordPtr& record) {
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    const int wd = queue.AddWatch(record->pathUtf8, mask);
    if (wd < 0) {
      const int err = errno;
      TQ_LOG(debug) << L"Cannot watch \"" << record->path << L"\" again: " << FromUtf8(std::strerror(err));
      return;
    }
    lost.erase(std::remove(lost.begin(), lost.end(), record), lost.end());
    record->dropped = false;
    Register(wd, record);
  }
  TQ_LOG(trace) << L"Watched directory \"" << record->path << L"\" is back; its changes are reported again.";
  record->probed.clear();
  record->probedSize = 0;
  // The files that came with the directory were never reported; those made since the watch was set
  // may be reported twice, which the receivers take as the same file.
  try {
    ForEachWatchedFile(*record, [&](std::wstring path) {
      boost::lock_guard<boost::mutex> lock(mutex);
      posted.push_back({record, std::move(path), Notification::Added});
    });
  } catch (const std::exception& e) {
    TQ_LOG(debug) << L"Directory monitor polling issue: " << FromUtf8(e.what());
  }
  queue.Wake();
}

void DirectoryMonitor::Impl::Register(int wd, const RecordPtr& record) {
  watches[wd].push_back(record);
  records.push_back(record);
  rotation.push_back(record);
  UpdateInterval();
  rotationChanged.notify_all();
}

void DirectoryMonitor::Impl::UpdateInterval() {
  if (records.empty()) return;
  pollingInterval = std::min<int64_t>(pollingPass / static_cast<int64_t>(records.size()), pollingPass / 4);
}

void DirectoryMonitor::Impl::Poll() {
  LogThreadStart("DirectoryMonitor Polling", GetCurrentThreadId());
  try {
    for (;;) {
      WatchLostDirectories();
      RecordPtr record;
      {
        boost::unique_lock<boost::mutex> lock(mutex);
        if (rotation.empty()) {
          if (lost.empty())
            rotationChanged.wait(lock);
          else
            rotationChanged.wait_for(lock, boost::chrono::milliseconds(std::max<int64_t>(pollingInterval, 1)));
          continue;
        }
        record = rotation.front();
        rotation.pop_front();
      }
      bool keep = true;
      try {
        PollDirectory(record);
      } catch (const std::exception& e) {
        TQ_LOG(debug) << L"Directory monitor polling issue: " << FromUtf8(e.what());
        keep = false;
        record->probed.clear();
        record->probedSize = 0;
      }
      int64_t interval = 0;
      {
        boost::lock_guard<boost::mutex> lock(mutex);
        if (keep && !record->dropped) rotation.push_back(record);
        interval = pollingInterval;
      }
      if (keep) boost::this_thread::sleep_for(boost::chrono::milliseconds(std::max<int64_t>(interval, 1)));
    }
  } catch (const boost::thread_interrupted&) {
    TQ_LOG(debug) << L"Exiting...";
  }
}

void DirectoryMonitor::Impl::PollDirectory(const RecordPtr& recordPtr) {
  Record& record = *recordPtr;
  const uint64_t pass = ++record.pass;
  std::string path = record.pathUtf8;
  if (path.empty() || path.back() != '/') path += '/';
  const size_t base = path.size();
  bool postedAny = false;

  ForEachFile(record.pathUtf8, [&](std::string_view name) {
    boost::this_thread::interruption_point();
    if (record.filter && !record.filter(FromUtf8(name))) return;
    path.resize(base);
    path += name;
    ProbeState now;
    if (!ReadProbeState(path, now)) return;
    now.pass = pass;
    const auto [it, inserted] = record.probed.try_emplace(std::string(name), now);
    if (!IsValidUtf8(name)) {
      // No notification can name it (see Deliver): said once while it stays.
      if (inserted) {
        TQ_LOG_LIMITED(warng) << L"Log file '" << record.prefix << FromUtf8Escaped(name)
                              << L"' is left out: its name is not valid UTF-8.";
      }
      it->second.pass = pass;
      return;
    }
    if (inserted) return;  // first sight: nothing to compare with yet
    ProbeState& last = it->second;
    // A file is posted once even when nothing changes after its first sight: where the system reports
    // nothing, one written once would otherwise never be read. Waiting for the next visit lets the
    // system's own "added" of a new file come first. As "modified", the file is read from its start
    // when the receiver does not know it yet and from where it was when it does, where "added"
    // would read a known file (unreadable for a while, say) again from its start.
    if (!last.posted || last.size != now.size || last.mtimeNs != now.mtimeNs || last.mode != now.mode) {
      boost::lock_guard<boost::mutex> lock(mutex);
      posted.push_back({recordPtr, record.prefix + FromUtf8(name), Notification::Modified});
      postedAny = true;
    }
    now.posted = true;
    last = now;
  });

  // Forget files that are gone, so that the map follows the directory.
  for (auto it = record.probed.begin(); it != record.probed.end();)
    it = it->second.pass == pass ? std::next(it) : record.probed.erase(it);
  record.probedSize = record.probed.size();
  if (postedAny) queue.Wake();
}

DirectoryMonitor::DirectoryMonitor(uint32_t flags, bool polling, std::chrono::milliseconds pollingPass)
    : impl_(std::make_unique<Impl>(flags, polling, pollingPass)) {
  if (!impl_->queue.Open()) throw std::runtime_error("DirectoryMonitor::DirectoryMonitor(): 'inotify_init1' failed.");
}

DirectoryMonitor::~DirectoryMonitor() {
  try {
    Stop();
  } catch (const std::exception& e) {
    TQ_LOG(error) << FromUtf8(e.what());
  }
}

void DirectoryMonitor::AddDirectory(const std::wstring& path, Callback callback, NameFilter filter) {
  const std::string utf8 = ToUtf8(path);
  struct stat st;
  if (path.empty() || ::stat(utf8.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::invalid_argument("DirectoryMonitor::AddDirectory(): Invalid directory path.");
  if (!callback) throw std::invalid_argument("DirectoryMonitor::AddDirectory(): No event handler callback.");

  auto record = std::make_shared<Impl::Record>();
  record->path = path;
  record->pathUtf8 = utf8;
  record->prefix = path;
  if (record->prefix.back() != L'/') record->prefix += L'/';
  record->callback = std::move(callback);
  record->filter = std::move(filter);

  Impl& m = *impl_;
  boost::lock_guard<boost::mutex> lock(m.mutex);
  const int wd = m.queue.AddWatch(utf8, m.mask);
  if (wd < 0) {
    const int err = errno;
    TQ_LOG(error) << L"Cannot watch \"" << path << L"\": " << FromUtf8(std::strerror(err));
    throw std::runtime_error("DirectoryMonitor::AddDirectory(): 'inotify_add_watch' failed.");
  }
  m.Register(wd, record);
}

void DirectoryMonitor::Start() {
  Impl& m = *impl_;
  boost::lock_guard<boost::mutex> lock(m.stateMutex);
  if (m.watcher) return;
  // Only when a failed Stop left the monitor without its queue.
  if (!m.queue.IsOpen() && !m.queue.Open())
    throw std::runtime_error("DirectoryMonitor::Start(): 'inotify_init1' failed.");
  m.stopping = false;
  m.watcher = std::make_unique<boost::thread>([&m] { m.Execute(); });
  if (m.polling) m.poller = std::make_unique<boost::thread>([&m] { m.Poll(); });
}

void DirectoryMonitor::Stop() {
  Impl& m = *impl_;
  boost::lock_guard<boost::mutex> lock(m.stateMutex);
  if (!m.watcher) return;
  if (m.poller) {
    m.poller->interrupt();
    m.poller->join();
    m.poller.reset();
  }
  m.stopping = true;
  m.queue.Wake();
  m.watcher->interrupt();
  m.watcher->join();
  m.watcher.reset();
  {
    boost::lock_guard<boost::mutex> guard(m.mutex);
    m.records.clear();
    m.watches.clear();
    m.rotation.clear();
    m.lost.clear();
    m.posted.clear();
    m.pollingInterval = -1;
  }
  m.pendingMove.reset();
  // A fresh queue drops every watch and whatever was still queued.
  if (!m.queue.Open()) throw std::runtime_error("DirectoryMonitor::Stop(): 'inotify_init1' failed.");
}

int64_t DirectoryMonitor::PollingInterval() const {
  boost::lock_guard<boost::mutex> lock(impl_->mutex);
  return impl_->pollingInterval;
}

size_t DirectoryMonitor::ProbedFileCount() const {
  boost::lock_guard<boost::mutex> lock(impl_->mutex);
  size_t count = 0;
  for (const auto& record : impl_->records) count += record->probedSize;
  return count;
}

}  // namespace tqagent
