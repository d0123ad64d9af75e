#include "common/flatlog/FLogSession.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/assembly/EventAssembler.h"
#include "common/core/Config.h"
#include "common/core/EventStats.h"
#include "common/flatlog/CopyTruncFacilitator.h"
#include "common/flatlog/FLogThreadPool.h"
#include "common/storage/DbStorage.h"
#include "common/storage/EventQueue.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace fs = std::filesystem;

namespace {

std::wstring NameOf(const std::wstring& path) { return FileNameOf(path); }

std::wstring Resolve(const std::wstring& directory, const std::wstring& base) {
  if (directory.empty()) return directory;
  fs::path p(ToUtf8(directory));
  if (p.is_relative()) {
    std::error_code ec;
    p = (base.empty() ? fs::current_path(ec) : fs::path(ToUtf8(base))) / p;
  }
  return FromUtf8(p.lexically_normal().string());
}

bool StatFile(const std::wstring& path, struct stat& st) { return ::stat(ToUtf8(path).c_str(), &st) == 0; }

bool IsDirectory(const std::wstring& path) {
  struct stat st;
  return ::stat(ToUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::wstring& path) {
  struct stat st;
  return ::stat(ToUtf8(path).c_str(), &st) == 0 || errno != ENOENT;
}

SimpleCounter& MissedFiles() {
  static SimpleCounter counter("FileLog: Missed Files");
  return counter;
}

// A file that went away meanwhile, or that fails otherwise, is logged and left as it is; a link that
// may not lend the file is handed back to be reported.
template <class Action>
std::optional<FLogSource::LinkRefused> LoggingFileErrors(const std::wstring& path, Action&& action) {
  try {
    action();
  } catch (const FLogSource::LinkRefused& e) {
    return e;
  } catch (const FLogSource::FileSlippedOutException&) {
    TQ_LOG(debug) << L"File '" << path << L"' suddenly disappeared.";
  } catch (const std::exception& e) {
    TQ_LOG_LIMITED(error) << L"File '" << path << L"': " << FromUtf8(e.what());
  }
  return std::nullopt;
}

void DeleteRows(DbStorage& storage, const FLogSource& source) {
  const Bookmark& stored = source.PreviousBookmark();
  const Bookmark& current = source.CurrentBookmark();
  if (CheckFLogBookmark(stored)) storage.RemoveBookmark(stored);
  if (current.sourceid != stored.sourceid && CheckFLogBookmark(current)) storage.RemoveBookmark(current);
}

}  // namespace

FLogSession::FLogSession(const std::wstring& name, const IniTree& section, std::unique_ptr<EventAssembler> assembler,
                         DirectoryMonitor& monitor, FLogThreadPool& pool, const std::wstring& baseDirectory)
    : section_(section),
      current_(name, section, std::wstring()),
      assembler_(std::move(assembler)),
      name_(name),
      nameUtf8_(ToUtf8(name)),
      baseDirectory_(baseDirectory),
      monitor_(monitor),
      pool_(pool) {
  current_.SetDefaults();
  current_.Validate();
  // Resolved before the check: a relative directory is watched below the data folder.
  directory_ = Resolve(current_.directory, baseDirectory_);
  if (!IsDirectory(directory_)) throw std::runtime_error("Invalid path specification in the 'directory' key.");
  current_.directory = directory_;
  filter_ = std::make_unique<FileNameFilter>(current_.include, current_.exclude);
}

FLogSession::~FLogSession() {
  try {
    Finalize();
  } catch (const std::exception& e) {
    TQ_LOG(error) << FromUtf8(e.what());
  }
}

DbStorage& FLogSession::Storage() { return queue_->Storage(); }

bool FLogSession::IsSessionRecord(const Bookmark& row) const {
  return row.collectorid == kFLogCollectorId && row.sectionid == nameUtf8_ && row.sourceid == kSessionSourceId;
}

void FLogSession::Start(EventQueue& queue) {
  guard_.reset();
  guard_ = std::make_unique<CopyTruncFacilitator>(
      *filter_, [this](Notification n) { OnNotification(std::move(n)); }, guardScheduler_);
  queue_ = &queue;
  LoadSessionRecord();
  {
    // No pass runs yet: the pool and the monitor start after every session.
    MutexLock pass(&passLock_);
    InitialScan();
  }
  auto filter = std::make_shared<FileNameFilter>(current_.include, current_.exclude);
  CopyTruncFacilitator* guard = guard_.get();
  monitor_.AddDirectory(
      directory_, [guard](Notification n) { guard->OnNotification(std::move(n)); },
      [filter](const std::wstring& name) { return filter->Match(name); });
}

void FLogSession::StopGuard() {
  if (guard_) guard_->Stop();
}

void FLogSession::LoadSessionRecord() {
  const std::string value = Storage().GetBookmark(BookmarkKey(kFLogCollectorId, nameUtf8_, kSessionSourceId));
  if (value.empty()) return;
  IniTree tree;
  try {
    std::wistringstream in(FromUtf8(value));
    IniFileParser().Parse(in, tree, &Config::ValidateSectionName, false);
  } catch (const std::exception& e) {
    TQ_LOG(warng) << L"The stored settings of channel <" << name_ << L"> cannot be read: " << FromUtf8(e.what());
    return;
  }
  const auto node = tree.find(L"filelog");
  if (node == tree.not_found() || node->second.empty()) return;
  stored_ = FLogSessionSettings(name_, node->second.begin()->second, std::wstring());
  stored_.directory = Resolve(stored_.directory, baseDirectory_);
}

void FLogSession::StoreSessionRecord() {
  std::wostringstream out;
  WriteIni(out, section_, L"filelog|" + name_);
  const Bookmark row(kFLogCollectorId, nameUtf8_, kSessionSourceId, ToUtf8(out.str()));
  DbStorage::ScopedLock lock(Storage());
  Storage().StoreBookmark(row, row);
}

void FLogSession::ParseBookmarks(std::list<Bookmark>& rows, FLogSource::Candidates& candidates,
                                 std::list<Bookmark>& doomed) {
  for (Bookmark& row : rows) {
    if (IsSessionRecord(row)) continue;
    if (CheckFLogBookmark(row)) {
      const uint64_t crc = std::strtoull(row.sourceid.substr(0, 16).c_str(), nullptr, 16);
      candidates.emplace(crc, std::move(row));
      continue;
    }
    std::wostringstream key;
    key << static_cast<const BookmarkKey&>(row);
    TQ_LOG(warng) << L"An invalid bookmark was received for channel <" << name_ << L">: " << key.str() << L", value:\""
                  << FromUtf8(row.value) << L"\"";
    doomed.push_back(std::move(row));
  }
}

std::vector<std::wstring> FLogSession::ListLogFiles() {
  struct Item {
    std::wstring path;
    int64_t time;
  };
  std::vector<Item> items;
  std::error_code ec;
  fs::directory_iterator it(fs::path(ToUtf8(directory_)), ec);
  // A folder that cannot be listed must not look empty: that would delete every bookmark.
  if (ec) throw std::runtime_error("Unable to list the directory '" + ToUtf8(directory_) + "': " + ec.message() + ".");
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    // No wide path names it, so it could not be opened; the directory monitor's polling reports it.
    if (!IsValidUtf8(name)) continue;
    if (!filter_->Match(FromUtf8(name))) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      // Gone since it was listed, or not readable: it is not a log file to resume now.
      TQ_LOG(debug) << L"Couldn't retrieve the type of an item: " << FromUtf8(path.string()) << L": "
                    << FromUtf8(std::strerror(errno));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    items.push_back({FromUtf8(path.string()), static_cast<int64_t>(st.st_mtime)});
  }
  if (ec) throw std::runtime_error("Unable to list the directory '" + ToUtf8(directory_) + "': " + ec.message() + ".");
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.time < b.time; });
  std::vector<std::wstring> paths;
  paths.reserve(items.size());
  for (Item& item : items) paths.push_back(std::move(item.path));
  return paths;
}

void FLogSession::AddSourceAtStart(const std::wstring& path, FLogSource::Candidates& candidates) {
  try {
    auto source = std::make_unique<FLogSource>(path, *this, candidates);
    source->SetOpenRetryDelay(std::chrono::milliseconds(0));
    sources_[NameOf(path)] = std::move(source);
  } catch (const FLogSource::FileSlippedOutException&) {
    TQ_LOG(debug) << L"File '" << path << L"' suddenly disappeared.";
  } catch (const FLogSource::LinkRefused& e) {
    LeaveOut(path, e.Link());
  } catch (const std::exception& e) {
    if (!Exists(path)) {
      TQ_LOG(debug) << L"File '" << path << L"' suddenly disappeared.";
      return;
    }
    TQ_LOG_LIMITED(error) << L"Unable to process an incoming file: '" << path << L"'" << FromUtf8(e.what());
    if (dynamic_cast<const FLogSource::OpenError*>(&e)) {
      // Read from its start once it opens, it would deliver again what it delivered before: it is
      // tried again as an unreadable file is, and its stored row is kept for it meanwhile.
      struct stat st;
      startPending_[NameOf(path)] = StatFile(path, st) ? static_cast<int64_t>(st.st_size) : -1;
      QueueModified(path);
    }
  }
}

void FLogSession::InitialScan() {
  std::list<Bookmark> rows = Storage().GetBookmarks(kFLogCollectorId, nameUtf8_);
  FLogSource::Candidates candidates;
  std::list<Bookmark> doomed;
  ParseBookmarks(rows, candidates, doomed);
  const std::vector<std::wstring> files = ListLogFiles();
  startPending_.clear();
  startCandidates_.clear();
  for (const std::wstring& path : files) AddSourceAtStart(path, candidates);
  if (startPending_.empty()) {
    for (auto& entry : candidates) doomed.push_back(std::move(entry.second));
  } else {
    startCandidates_ = std::move(candidates);
  }
  if (!doomed.empty()) Storage().RemoveBookmarks(doomed);
  StoreSessionRecord();
  if (files.empty()) {
    TQ_LOG(warng) << L"Currently there are no log files passing through the '" << L"include" << L"'/'" << L"exclude"
                  << L"' file name filter for channel <" << name_ << L">.";
  }
}

void FLogSession::Finalize() {
  TQ_LOG(debg2) << L"Finalizing session.";
  ReleasableMutexLock session(&sessionLock_);
  if (!passLock_.TryLock()) return;
  MutexLock pass(&passLock_, kAdoptLock);
  Notification n;
  while (pending_.Pop(n)) {
    if (n.type != kRemoved || n.paths.empty()) continue;
    session.Release();
    OnFileRemoved(n.paths.front());
    session.Reacquire();
  }
}

// ---- Notification queue ----

void FLogSession::OnNotification(Notification notification) {
  if (notification.paths.empty()) return;
  if (IsDirectory(notification.paths.front())) return;
  if (notification.type == kRemoved)
    OnFileDeleted(std::move(notification));
  else
    pending_.Push(std::move(notification), false);
  ScheduleProcessing();
}

void FLogSession::QueueModified(const std::wstring& path) { OnNotification(Notification{{path}, kModified}); }

std::vector<std::pair<int32_t, std::vector<std::wstring>>> FLogSession::QueuedNotifications() {
  return pending_.Snapshot();
}

void FLogSession::OnFileDeleted(Notification removal) {
  const std::wstring removed = removal.paths.front();
  if (!pending_.PushRemoval(std::move(removal)) || !filter_->Match(NameOf(removed))) return;
  TQ_LOG_LIMITED(warng) << L"Was unable to collect logs from " << removed << L" before it was deleted.";
  MissedFiles().Increment();
  if (queue_ && queue_->Stats()) queue_->Stats()->AddDropped(1);
}

void FLogSession::ScheduleProcessing() {
  const FLogSession* self = this;
  std::string key(reinterpret_cast<const char*>(&self), sizeof self);
  pool_.Push(std::make_unique<FLogThreadPool::Task>(std::move(key), [this] { return ProcessNotifications(); }));
}

void FLogSession::Defer(const std::wstring& path) { pending_.Defer(path, Clock::now() + retryDelay_); }

void FLogSession::ScheduleDeferred() {
  const std::optional<Clock::time_point> due = pending_.PlanWake(Clock::now());
  if (!due) return;
  const FLogSession* self = this;
  std::string key(reinterpret_cast<const char*>(&self), sizeof self);
  // Rounded up: a wake before the due time would find nothing to do and schedule nothing more.
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()) + std::chrono::milliseconds(1);
  pool_.PushAfter(std::make_unique<FLogThreadPool::Task>(std::move(key), [this] { return ProcessNotifications(); }),
                  std::max(delay, std::chrono::milliseconds(0)));
}

bool FLogSession::ProcessNotifications() {
  ReleasableMutexLock session(&sessionLock_);
  if (!passLock_.TryLock()) {
    // The running pass may be past its own look at the retries that just fell due.
    if (pending_.AnyDue(Clock::now())) {
      const FLogSession* self = this;
      pool_.PushAfter(
          std::make_unique<FLogThreadPool::Task>(std::string(reinterpret_cast<const char*>(&self), sizeof self),
                                                 [this] { return ProcessNotifications(); }),
          std::chrono::milliseconds(20));
    }
    return true;
  }
  MutexLock pass(&passLock_, kAdoptLock);
  pending_.QueueDue(Clock::now());
  const Clock::time_point deadline = Clock::now() + kPassTime;
  Notification n;
  if (pending_.Pop(n)) {
    do {
      session.Release();
      try {
        Handle(n);
      } catch (const boost::thread_interrupted&) {
        throw;
      } catch (const std::exception& e) {
        // One failing file must not leave the rest of the queue waiting for the next change.
        TQ_LOG_LIMITED(error) << FromUtf8(e.what());
      }
      session.Reacquire();
    } while (Clock::now() < deadline && pending_.Pop(n));
  }
  if (!pending_.IsEmpty()) ScheduleProcessing();
  ScheduleDeferred();
  return true;
}

// ---- Handlers ----

bool FLogSession::Passes(const std::wstring& path) const { return filter_->Match(NameOf(path)); }

FLogSource* FLogSession::FindSourceFor(const std::wstring& path) {
  const auto it = sources_.find(NameOf(path));
  return it == sources_.end() ? nullptr : it->second.get();
}

const FLogSource* FLogSession::FindSource(const std::wstring& name) const {
  MutexLock pass(&passLock_);
  const auto it = sources_.find(name);
  return it == sources_.end() ? nullptr : it->second.get();
}

size_t FLogSession::SourceCount() const {
  MutexLock pass(&passLock_);
  return sources_.size();
}

void FLogSession::Handle(Notification& n) {
  if (n.paths.empty()) return;
  switch (n.type) {
    case kAdded:
      return OnFileAdded(n, true);
    case kReset:
      return OnSourceReset(n);
    case kRemoved:
      return OnFileRemoved(n.paths.front());
    case kModified:
      return OnFileModified(n);
    case kRenamed:
      return OnFileRenamed(n);
    case kTruncated:
      return OnFileTruncated(n);
    default:
      return;
  }
}

FLogSource* FLogSession::AdoptSource(std::unique_ptr<FLogSource> source) {
  source->SetOpenRetryDelay(std::chrono::milliseconds(0));
  FLogSource* raw = source.get();
  sources_[NameOf(raw->GetPath())] = std::move(source);
  return raw;
}

bool FLogSession::RetryIfThere(const std::wstring& path) {
  if (!Exists(path)) {
    TQ_LOG(debug) << L"File '" << path << L"' suddenly disappeared.";
    return false;
  }
  // There but not readable (permissions): tried again later, the others go on meanwhile.
  TQ_LOG_LIMITED(trace) << L"Inaccessible log file: '" << path << L"'. Will try later.";
  Defer(path);
  return true;
}

FLogSource* FLogSession::AddNewSource(const std::wstring& path, FLogSource::StartPosition start) {
  try {
    return AdoptSource(std::make_unique<FLogSource>(path, *this, start));
  } catch (const FLogSource::FileSlippedOutException&) {
    RetryIfThere(path);
  } catch (const FLogSource::LinkRefused& e) {
    LeaveOut(path, e.Link());
  } catch (const std::exception& e) {
    TQ_LOG_LIMITED(error) << L"Unable to process an incoming file: '" << path << L"'" << FromUtf8(e.what());
  }
  return nullptr;
}

FLogSource* FLogSession::AddPendingSource(const std::wstring& path) {
  const std::wstring name = NameOf(path);
  try {
    const auto pending = startPending_.find(name);
    const int64_t sizeAtStart = pending != startPending_.end() ? pending->second : -1;
    FLogSource* source = AdoptSource(std::make_unique<FLogSource>(path, *this, startCandidates_, sizeAtStart));
    ForgetPending(name);
    return source;
  } catch (const FLogSource::OpenError&) {
    if (RetryIfThere(path)) return nullptr;
  } catch (const FLogSource::LinkRefused& e) {
    LeaveOut(path, e.Link());
  } catch (const std::exception& e) {
    TQ_LOG_LIMITED(error) << L"Unable to process an incoming file: '" << path << L"'" << FromUtf8(e.what());
  }
  ForgetPending(name);
  return nullptr;
}

void FLogSession::ForgetPending(const std::wstring& name) {
  if (startPending_.erase(name) == 0 || !startPending_.empty() || startCandidates_.empty()) return;
  std::list<Bookmark> unclaimed;
  for (auto& entry : startCandidates_) unclaimed.push_back(std::move(entry.second));
  startCandidates_.clear();
  Storage().RemoveBookmarks(unclaimed);
}

void FLogSession::ReopenGuarded(FLogSource& source, const std::wstring& path, FLogSource::StartPosition start) {
  if (const auto refused = LoggingFileErrors(path, [&] { source.Reopen(path, start); }))
    LeaveOut(path, refused->Link());
}

// A file was renamed onto the name: whatever was tracked under it is gone, and its row would only
// mislead a later start.
void FLogSession::DropDisplaced(const std::wstring& name) {
  const auto it = sources_.find(name);
  if (it != sources_.end()) DropSource(it);
}

bool FLogSession::FollowRename(FLogSource& source, const std::wstring& newPath) {
  // Gone again already, it is followed all the same: the source goes with the rename, and the next one
  // of its file moves it on.
  bool followed = true;
  if (const auto refused = LoggingFileErrors(newPath, [&] { followed = source.FollowRename(newPath); }))
    LeaveOut(newPath, refused->Link());
  if (!followed) {
    TQ_LOG(debug) << L"'" << newPath << L"' is another file than the one read as '" << source.GetPath() << L"'.";
  }
  return followed;
}

void FLogSession::DropSource(SourceMap::iterator it) {
  DeleteRows(Storage(), *it->second);
  sources_.erase(it);
}

// Notifications name paths, and a path may name another file by the time its notification is
// handled (a rotation renamed the file and created a new one under its name). Reading the new
// file from the old file's position would mix the two; the queued rename or removal moves or
// drops the source, and the new file's own notification reads it from its start.
bool FLogSession::StillTheSameFile(const FLogSource& source) {
  if (!source.IsOtherFileAt(source.GetPath())) return true;
  TQ_LOG(debug) << L"Another file now has the name of '" << source.GetPath() << L"'; waiting for its rename.";
  return false;
}

void FLogSession::OnFileAdded(Notification& n, bool logIt) {
  const std::wstring& path = n.paths.back();
  if (!Passes(path)) return;
  if (logIt) {
    TQ_LOG_LIMITED(trace) << L"A new log file came into vision: " << path;
  }
  // Another file now has the name of one that waited since the start.
  ForgetPending(NameOf(path));
  FLogSource* source = FindSourceFor(path);
  if (!source) {
    source = AddNewSource(path, {0, FLogSource::StartPosition::FromBegin});
  } else if (!source->IsFileAt(path)) {
    if (pending_.LeavesName(path)) {
      // The source's file left the name, and its rename or removal is still queued: handled first, it
      // takes the source along, and the file now under the name is met behind it.
      pending_.Push(Notification{{path}, kAdded}, false);
      return;
    }
    TQ_LOG(debug) << L"Resetting the 'Source' object for '" << path << L"'";
    ReopenGuarded(*source, path, {0, FLogSource::StartPosition::FromBegin});
  }
  // Otherwise the source reads this very file already: its "added" was handled late, after the file
  // had been met through another notification, and must not read it again.
  if (source) {
    n.paths = {path};
    Collect(*source, n);
  }
}

// The copy of a copy-truncate rotation holds lines already read from the live file. It is read from
// where the live file's source read it up to, so that lines written just before the rotation and not
// yet read are not lost; when the source cannot tell, the copy is followed from its end. That source
// is the one under the live name or, when a rename took it from there before the copy's turn came,
// the one the rename moved. A copy that no source read any of is read whole.
FLogSource::StartPosition FLogSession::CopyStart(const std::wstring& copyPath, const std::wstring& livePath) {
  FLogSource* const live = FindSourceFor(livePath);
  FLogSource* moved = nullptr;
  const auto away = renamedAway_.find(NameOf(livePath));
  if (away != renamedAway_.end()) moved = FindSourceFor(away->second);
  int64_t unread = 0;
  for (FLogSource* source : {live, moved}) {
    if (source && unread == 0) unread = source->UnreadStartIn(copyPath);
  }
  if (unread < 0) return {0, FLogSource::StartPosition::FromEnd};
  return {unread, FLogSource::StartPosition::FromBegin};
}

void FLogSession::OnSourceReset(Notification& n) {
  const std::wstring path = n.paths.front();
  if (!Passes(path)) return;
  const FLogSource::StartPosition start = n.paths.size() > 1
                                              ? CopyStart(path, n.paths[1])
                                              : FLogSource::StartPosition{0, FLogSource::StartPosition::FromEnd};
  ForgetPending(NameOf(path));
  FLogSource* source = FindSourceFor(path);
  if (!source) {
    source = AddNewSource(path, start);
  } else {
    TQ_LOG(debug) << L"Resetting the 'Source' object for '" << path << L"'";
    ReopenGuarded(*source, path, start);
  }
  if (source) {
    n.paths = {path};
    Collect(*source, n);
  }
}

void FLogSession::OnFileRemoved(const std::wstring& path) {
  if (Passes(path)) {
    TQ_LOG_LIMITED(trace) << L"A log file went out of vision: " << path;
  }
  const auto it = sources_.find(NameOf(path));
  if (it != sources_.end()) DropSource(it);
  ForgetPending(NameOf(path));
  ForgetRefused(NameOf(path));
}

void FLogSession::OnFileModified(Notification& n) {
  const std::wstring& path = n.paths.front();
  if (!Passes(path)) return;
  FLogSource* source = FindSourceFor(path);
  if (!source && startPending_.count(NameOf(path)))
    source = AddPendingSource(path);
  else if (!source)
    source = AddNewSource(path, {0, FLogSource::StartPosition::FromBegin});
  else if (!StillTheSameFile(*source))
    return;
  if (source) Collect(*source, n);
}

void FLogSession::OnFileRenamed(Notification& n) {
  if (n.paths.size() < 2) return OnFileAdded(n, true);
  const std::wstring oldPath = n.paths[0];
  const std::wstring newPath = n.paths[1];
  const bool oldPasses = Passes(oldPath);
  const bool newPasses = Passes(newPath);
  MoveRefused(NameOf(oldPath), NameOf(newPath));
  if (oldPasses && newPasses) {
    TQ_LOG_LIMITED(trace) << L"Log file renaming detected." << L" From: " << oldPath << L" To: " << newPath;
    const std::wstring oldName = NameOf(oldPath);
    const std::wstring newName = NameOf(newPath);
    const auto oldIt = sources_.find(oldName);
    if (oldIt == sources_.end() && startPending_.count(oldName) && newName != oldName) {
      DropDisplaced(newName);
      // Still waiting to be opened: it waits under its new name.
      const int64_t sizeAtStart = startPending_[oldName];
      startPending_.erase(oldName);
      startPending_[newName] = sizeAtStart;
      if (FLogSource* source = AddPendingSource(newPath)) {
        n.paths = {newPath};
        n.type = kModified;
        Collect(*source, n);
      }
      return;
    }
    if (newName != oldName) ForgetPending(newName);
    if (oldIt != sources_.end() && FollowRename(*oldIt->second, newPath)) {
      std::unique_ptr<FLogSource> moved = std::move(oldIt->second);
      sources_.erase(oldIt);
      DropDisplaced(newName);
      FLogSource& source = *moved;
      sources_[newName] = std::move(moved);
      // A name whose source is gone vouches for no copy: dropping it keeps the map as small as the sources.
      for (auto it = renamedAway_.begin(); it != renamedAway_.end();) {
        it = sources_.count(it->second) != 0 ? std::next(it) : renamedAway_.erase(it);
      }
      renamedAway_[oldName] = newName;
      n.paths = {newPath};
      n.type = kModified;
      Collect(source, n);
      return;
    }
    // No source reads the renamed file: it had none (a temporary file replaced the log, say), or a
    // later file took the old name before this rename was handled and its source stays with it. The
    // renamed file is met as a new one, read from its start unless a source follows it already.
    Notification added{{newPath}, kAdded};
    OnFileAdded(added, false);
  } else if (oldPasses) {
    TQ_LOG_LIMITED(trace) << L"A log file went out of vision: " << oldPath;
    OnFileRemoved(oldPath);
  } else if (newPasses) {
    TQ_LOG_LIMITED(trace) << L"A new log file came into vision: " << newPath;
    Notification added{{newPath}, kAdded};
    OnFileAdded(added, false);
  }
}

// The live file of a copy-truncate rotation. Its source reads it again from the start only when it
// is now shorter than the position or the bytes before the position changed (checked by every
// pass), so a write that merely looked like a rotation is neither lost nor read twice.
void FLogSession::OnFileTruncated(Notification& n) { OnFileModified(n); }

void FLogSession::Collect(FLogSource& source, Notification& n) {
  std::pair<bool, int> result;
  try {
    result = source.Collect();
  } catch (const boost::thread_interrupted&) {
    TQ_LOG(debug) << L"Collection thread interrupted. Keeping the notification for the future.";
    pending_.Push(Notification{{source.GetPath()}, kModified}, true);
    throw;
  }
  if (result.first) {
    TQ_LOG(debug) << L"Collection remained unfinished. Keeping the notification for the future.";
    pending_.Push(Notification{{source.GetPath()}, kModified}, true);
  } else if (result.second == FLogSource::kLinkRefused) {
    LeaveOut(source.GetPath(), source.Refusal());
  } else if (result.second == FLogSource::kFileReplaced) {
    TQ_LOG(debug) << L"Another file now has the name of '" << source.GetPath() << L"'; waiting for its rename.";
  } else if (result.second == EACCES) {
    // Tried again after a pause, behind the other files, so one unreadable file starves none.
    TQ_LOG_LIMITED(trace) << L"Inaccessible log file: '" << source.GetPath() << L"'. Will try later.";
    Defer(source.GetPath());
  } else if (result.second != 0) {
    TQ_LOG_LIMITED(trace) << FromUtf8(std::strerror(result.second)) << L" (" << result.second
                          << L") when collecting from '" << source.GetPath() << L"'";
  } else {
    TQ_LOG(debg2) << L"Collected from '" << source.GetPath() << L"' up to " << source.GetPosition() << L".";
  }
}

// Another account may plant a link in the folder to have this program read, and deliver, a file that
// account cannot read itself. Left out for as long as the link is there: a warning each time the
// file changes (or each poll) would fill the log, and so would one for each link that account makes
// anew.
void FLogSession::LeaveOut(const std::wstring& path, const RefusedLink& link) {
  if (!refusedLinks_.emplace(std::make_pair(link.device, link.inode), NameOf(path)).second) return;
  TQ_LOG_LIMITED(warng)
      << L"Log file '" << path << L"' is left out: it leads through the link '" << link.link << L"' of uid "
      << link.linkOwner << L" to '" << link.file << L"' of uid " << link.fileOwner
      << L"; a link is followed only when it belongs to root, to this program's account or to the owner "
         L"of the file it leads to.";
}

void FLogSession::ForgetRefused(const std::wstring& name) {
  for (auto it = refusedLinks_.begin(); it != refusedLinks_.end();)
    it = it->second == name ? refusedLinks_.erase(it) : std::next(it);
}

void FLogSession::MoveRefused(const std::wstring& oldName, const std::wstring& newName) {
  if (oldName == newName) return;
  ForgetRefused(newName);  // what had the new name is gone
  for (auto& entry : refusedLinks_)
    if (entry.second == oldName) entry.second = newName;
}

}  // namespace tqagent
