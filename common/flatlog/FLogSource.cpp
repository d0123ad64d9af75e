#include "common/flatlog/FLogSource.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/assembly/EventAssembler.h"
#include "common/flatlog/CRC64.h"
#include "common/flatlog/FLogEvent.h"
#include "common/flatlog/FLogStream.h"
#include "common/storage/DbStorage.h"
#include "common/storage/EventQueue.h"
#include "common/utils/CollectionGate.h"
#include "common/utils/HostName.h"
#include "common/utils/Logger.h"
#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

uint64_t Crc(const std::string& bytes) { return CRC64::Compute(bytes.data(), bytes.size()); }

bool StatPath(const std::wstring& path, struct stat& st) { return ::stat(ToUtf8(path).c_str(), &st) == 0; }

// Delivered events the queue handed back, with their list nodes, kept per worker thread: the next
// batches are made in them, so that a busy file's events cost no allocation.
constexpr size_t kMaxSpareEvents = 256;

std::list<EventPtr>& SpareEvents() {
  static thread_local std::list<EventPtr> spare;
  return spare;
}

}  // namespace

std::string FormatFLogBookmark(uint64_t prologueCrc, uint64_t epilogueCrc, int64_t position) {
  // Three fields of 16 upper-case hex digits, written by hand: this runs for every batch.
  std::string text(kFLogBookmarkLength, ';');
  auto put = [&text](size_t at, uint64_t v) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 16; i-- > 0; v >>= 4) text[at + i] = kDigits[v & 0xF];
  };
  put(0, prologueCrc);
  put(17, epilogueCrc);
  put(34, static_cast<uint64_t>(position));
  return text;
}

bool ParseFLogBookmark(const std::string& text, uint64_t& prologueCrc, uint64_t& epilogueCrc, int64_t& position) {
  if (text.size() != kFLogBookmarkLength || text[16] != ';' || text[33] != ';') return false;
  unsigned long long a = 0, b = 0, c = 0;
  if (std::sscanf(text.c_str(), "%llx;%llx;%llx", &a, &b, &c) != 3) return false;
  prologueCrc = a;
  epilogueCrc = b;
  position = static_cast<int64_t>(c);
  return true;
}

bool CheckFLogBookmark(const Bookmark& bookmark) {
  const std::string& id = bookmark.sourceid;
  if (id.empty()) return false;
  if (id.size() == kFLogBookmarkLength && id[16] == ';' && id[33] == ';' && bookmark.value.empty()) return true;
  TQ_LOG_LIMITED(warng) << L"A broken bookmark was received: " << FromUtf8(id) << L", with its effective size of "
                        << id.size() << L" bytes.";
  return false;
}

FLogSource::FileSlippedOutException::FileSlippedOutException(std::wstring path)
    : path_(std::move(path)), what_("Log file slipped out: " + ToUtf8(path_)) {}

FLogSource::LinkRefused::LinkRefused(const std::wstring& path, RefusedLink link)
    : std::runtime_error("Log file [" + ToUtf8(path) + "] is reached through a link that may not lend it."),
      link_(std::move(link)) {}

template <class Stream>
void FLogSource::ThrowIfRefused(const Stream& stream) const {
  if (stream.refused()) throw LinkRefused(path_, *stream.refused());
}

FLogSource::FLogSource(const std::wstring& path, FLogSourceOwner& session, Candidates& candidates, int64_t sizeAtStart)
    : session_(session),
      assembler_(session.Assembler()),
      extractor_(session.CurrentSettings().event_marker),
      queue_(session.Queue()) {
  SetPath(path);
  ByteStream bytes;
  if (!bytes.open(path_)) {
    ThrowIfRefused(bytes);
    const int err = bytes.error();
    throw OpenError("Unable to open log file [" + pathUtf8_ + "]: " + std::strerror(err) + ".");
  }
  if (!BelongsToChannel(path_, session.CurrentSettings()))
    throw std::runtime_error("An erroneous attempt to handle an outsider log file [" + pathUtf8_ + "].");
  RememberIdentity(bytes.fd());
  const int64_t size = std::max<int64_t>(bytes.Size(), 0);
  const FLogSessionSettings& stored = session.StoredSettings();
  const bool known = BelongsToChannel(path_, stored);
  int64_t start = known ? 0 : sizeAtStart >= 0 ? std::min(sizeAtStart, size) : size;
  bool matched = false;
  if ((known || stored.directory.empty()) && !candidates.empty()) {
    const std::string head = ReadPrologue(bytes, stored.crcDataSize);
    const uint64_t crc = head.size() < stored.crcDataSize ? 0 : Crc(head);
    auto found = FindBookmark(candidates, crc, bytes);
    // A bookmark taken while the file was shorter than the fingerprint has a zero prologue CRC.
    if (found.first == candidates.end() && crc != 0) found = FindBookmark(candidates, 0, bytes);
    if (found.first != candidates.end()) {
      matched = true;
      start = std::min(found.second, size);
      previous_.sourceid = current_.sourceid = found.first->second.sourceid;
      candidates.erase(found.first);
    }
  }
  InitBookmarks();
  position_ = start;
  LoadPrologue(bytes, start);
  LoadEpilogue(bytes, start);
  if (!matched) StoreNewBookmark();
  if (start < size) session.QueueModified(path_);
}

FLogSource::FLogSource(const std::wstring& path, FLogSourceOwner& session, StartPosition start)
    : session_(session),
      assembler_(session.Assembler()),
      extractor_(session.CurrentSettings().event_marker),
      queue_(session.Queue()) {
  InitBookmarks();
  Reopen(path, start);
}

FLogSource::~FLogSource() = default;

void FLogSource::SetPath(const std::wstring& path) {
  path_ = path;
  pathUtf8_ = ToUtf8(path);
}

void FLogSource::InitBookmarks() {
  const std::string section = ToUtf8(session_.CurrentSettings().name);
  for (Bookmark* b : {&previous_, &current_}) {
    b->collectorid = kFLogCollectorId;
    b->sectionid = section;
  }
}

void FLogSource::Reopen(const std::wstring& path, StartPosition start) {
  SetPath(path);
  ByteStream bytes;
  if (!bytes.open(path_)) {
    ThrowIfRefused(bytes);
    throw FileSlippedOutException(path_);
  }
  int64_t offset = start.offset;
  if (start.direction == StartPosition::FromEnd) {
    const int64_t size = bytes.Size();
    offset = size < 0 ? -1 : size + start.offset;
  }
  if (offset < 0) throw FileSlippedOutException(path_);
  RememberIdentity(bytes.fd());
  position_ = offset;
  extractor_.ForgetContext();
  LoadPrologue(bytes, position_);
  LoadEpilogue(bytes, position_);
}

bool FLogSource::FollowRename(const std::wstring& newPath) {
  ByteStream bytes;
  if (!bytes.open(newPath)) {
    SetPath(newPath);
    ThrowIfRefused(bytes);
    throw FileSlippedOutException(path_);
  }
  if (!IsTheSourcesFile(bytes.fd())) return false;
  SetPath(newPath);
  RememberIdentity(bytes.fd());
  // The same file may have been emptied and written again past the position before it was renamed.
  RestartIfTruncated(bytes);
  return true;
}

bool FLogSource::IsFileAt(const std::wstring& path) const {
  struct stat st;
  return identityKnown_ && StatPath(path, st) && HasIdentityOf(st);
}

bool FLogSource::IsOtherFileAt(const std::wstring& path) const {
  struct stat st;
  return identityKnown_ && StatPath(path, st) && !HasIdentityOf(st);
}

bool FLogSource::BelongsToChannel(const std::wstring& path, const FLogConfig& settings) {
  const std::string p = ToUtf8(path);
  struct stat parent, directory;
  const bool haveParent = ::stat(std::filesystem::path(p).parent_path().c_str(), &parent) == 0;
  const bool haveDirectory = StatPath(settings.directory, directory);
  if (!haveParent && !haveDirectory)
    throw std::runtime_error("Unable to compare the folder of [" + p + "] with the channel's directory.");
  if (!haveParent || !haveDirectory || parent.st_dev != directory.st_dev || parent.st_ino != directory.st_ino)
    return false;
  return FileNameFilter(settings.include, settings.exclude).Match(FileNameOf(path));
}

std::pair<FLogSource::Candidates::iterator, int64_t> FLogSource::FindBookmark(Candidates& candidates, uint64_t crc,
                                                                              ByteStream& bytes) {
  struct Entry {
    Candidates::iterator it;
    uint64_t epilogueCrc;
    int64_t position;
  };
  std::vector<Entry> rows;
  const auto range = candidates.equal_range(crc);
  for (auto it = range.first; it != range.second; ++it) {
    uint64_t pro, epi;
    int64_t pos;
    if (ParseFLogBookmark(it->second.sourceid, pro, epi, pos)) rows.push_back({it, epi, pos});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Entry& a, const Entry& b) { return a.position < b.position; });
  for (const Entry& row : rows) {
    const std::string tail = ReadEpilogue(bytes, row.position);
    if (!tail.empty() && Crc(tail) == row.epilogueCrc) return {row.it, row.position};
  }
  return {candidates.end(), 0};
}

std::string FLogSource::ReadPrologue(ByteStream& bytes, uint64_t n) const {
  return bytes.ReadAt(0, std::min<uint64_t>(n, session_.CurrentSettings().crcDataSize));
}

std::string FLogSource::ReadEpilogue(ByteStream& bytes, int64_t position) const {
  const int64_t m = std::min<int64_t>(position, session_.CurrentSettings().crcDataSize);
  if (m <= 0) return std::string();
  return bytes.ReadAt(position - m, static_cast<size_t>(m));
}

// Both are read again for every batch, into the buffers they already have.
void FLogSource::LoadPrologue(ByteStream& bytes, int64_t position) {
  const int64_t m = std::min<int64_t>(position, session_.CurrentSettings().crcDataSize);
  if (m <= 0)
    prologue_.clear();
  else
    bytes.ReadAt(0, static_cast<size_t>(m), prologue_);
}

void FLogSource::LoadEpilogue(ByteStream& bytes, int64_t position) {
  fingerprintStale_ = false;
  const int64_t m = std::min<int64_t>(position, session_.CurrentSettings().crcDataSize);
  if (m <= 0)
    epilogue_.clear();
  else
    bytes.ReadAt(position - m, static_cast<size_t>(m), epilogue_);
}

void FLogSource::FormatBookmark() {
  if (prologue_.empty() || epilogue_.empty()) return;
  // The head of a growing file stays as it is: its CRC is worked out again only when its bytes change.
  if (prologue_ != prologueOfCrc_) {
    prologueCrc_ = Crc(prologue_);
    prologueOfCrc_ = prologue_;
  }
  const uint64_t head = prologue_.size() < session_.CurrentSettings().crcDataSize ? 0 : prologueCrc_;
  current_.sourceid = FormatFLogBookmark(head, Crc(epilogue_), position_);
}

// The fingerprint is taken from the bytes that the text stream decoded while it still holds them: the
// file may hold others by now (emptied and written again by a copy-truncate rotation). Bytes read
// from the file again are checked to be there at least.
void FLogSource::UpdateBookmark(int64_t offset, const TextStream& text, ByteStream& bytes) {
  if (offset < 0) return;
  const size_t m = static_cast<size_t>(std::min<int64_t>(offset, session_.CurrentSettings().crcDataSize));
  if (offset == position_ && !fingerprintStale_ && prologue_.size() == m && epilogue_.size() == m) {
    FormatBookmark();
    return;
  }
  position_ = offset;
  // The head of a file that keeps growing stays as it is.
  const bool headKept = prologue_.size() == m && m == session_.CurrentSettings().crcDataSize && !fingerprintStale_;
  const bool headRead = headKept || text.Buffered(0, m, prologue_);
  const bool tailRead = text.Buffered(offset - m, m, epilogue_);
  if (!headRead || !tailRead) {
    if (bytes.Size() < offset) {
      fingerprintStale_ = true;
      return;
    }
    if (!headRead) LoadPrologue(bytes, offset);
    if (!tailRead) LoadEpilogue(bytes, offset);
  }
  fingerprintStale_ = false;
  FormatBookmark();
}

void FLogSource::StorePair() {
  if (!CheckFLogBookmark(current_)) return;
  DbStorage& storage = session_.Storage();
  {
    DbStorage::ScopedLock lock(storage);
    storage.StoreBookmark(previous_, current_);
  }
  previous_.sourceid = current_.sourceid;
}

void FLogSource::SaveBookmark(TextStream& text, ByteStream& bytes) {
  UpdateBookmark(text.Tell(), text, bytes);
  StorePair();
}

void FLogSource::StoreNewBookmark() {
  FormatBookmark();
  StorePair();
}

// Rewritten or emptied in place since it was last read: what lies before the position is no
// longer what was read, so the file is read again from its start.
void FLogSource::RestartIfTruncated(ByteStream& bytes) {
  if (position_ <= 0) return;
  const int64_t size = bytes.Size();
  if (size < 0) return;
  if (size >= position_ && ReadEpilogue(bytes, position_) == epilogue_ &&
      bytes.ReadAt(0, prologue_.size()) == prologue_)
    return;
  TQ_LOG(trace) << L"Log file '" << path_ << L"' was truncated (size " << size << L", position " << position_
                << L"); reading it again from the beginning.";
  // A copy made before the truncation may still hold what was not read (UnreadStartIn).
  positionBeforeRestart_ = position_;
  staleBeforeRestart_ = fingerprintStale_;
  prologueBeforeRestart_.swap(prologue_);
  epilogueBeforeRestart_.swap(epilogue_);
  position_ = 0;
  LoadPrologue(bytes, 0);
  LoadEpilogue(bytes, 0);
}

int64_t FLogSource::UnreadStartIn(const std::wstring& copyPath) {
  ByteStream copy;
  if (!copy.open(copyPath)) return -1;
  const int64_t size = copy.Size();
  struct Read {
    int64_t position;
    const std::string& prologue;
    const std::string& epilogue;
    bool stale;  // the fingerprint is of an earlier position: only its head tells the lines apart
  };
  const Read before{positionBeforeRestart_, prologueBeforeRestart_, epilogueBeforeRestart_, staleBeforeRestart_};
  const Read now{position_, prologue_, epilogue_, fingerprintStale_};
  bool sameStart = false;
  for (const Read* read : {&before, &now}) {
    if (read->position < 0 || (read->stale && read->prologue.empty())) continue;
    const std::string head =
        ReadPrologue(copy, read->stale ? read->prologue.size() : static_cast<uint64_t>(read->position));
    const bool headMatches = head == read->prologue;
    if (size >= read->position && headMatches &&
        (read->stale || ReadEpilogue(copy, read->position) == read->epilogue)) {
      if (read == &before) positionBeforeRestart_ = -1;  // one copy holds those bytes
      return read->position;
    }
    sameStart = sameStart || headMatches || read->prologue.compare(0, head.size(), head) == 0;
  }
  // Neither of what the source read: the copy holds lines that the live file had only between two
  // passes (rotated twice in between, say).
  return sameStart ? -1 : 0;
}

void FLogSource::RememberIdentity(int fd) {
  struct stat st;
  identityKnown_ = fd >= 0 && ::fstat(fd, &st) == 0;
  if (!identityKnown_) return;
  device_ = static_cast<uint64_t>(st.st_dev);
  inode_ = static_cast<uint64_t>(st.st_ino);
}

bool FLogSource::HasIdentityOf(const struct stat& st) const {
  return static_cast<uint64_t>(st.st_dev) == device_ && static_cast<uint64_t>(st.st_ino) == inode_;
}

bool FLogSource::IsTheSourcesFile(int fd) const {
  struct stat st;
  return !identityKnown_ || ::fstat(fd, &st) != 0 || HasIdentityOf(st);
}

// The path is opened afresh for every pass, and a rotation may have given it to a new file since the
// session last looked: the position then belongs to the other file, and reading the new one from it
// (or from its start, taken for a truncation) would deliver lines twice once the rename is handled.
int FLogSource::OpenStreams(TextStream& text, ByteStream& bytes) {
  for (int attempt = 0;; ++attempt) {
    errno = 0;
    bool ok = bytes.open(path_);
    if (ok && !IsTheSourcesFile(bytes.fd())) {
      bytes.close();
      return kFileReplaced;
    }
    if (ok) RestartIfTruncated(bytes);
    ok = ok && text.OpenWithCharset(path_, position_, session_.CurrentSettings().charset);
    if (ok && !IsTheSourcesFile(text.fd())) {
      text.close();
      bytes.close();
      return kFileReplaced;
    }
    if (ok) return 0;
    const std::optional<RefusedLink>& refused = bytes.is_open() ? text.refused() : bytes.refused();
    if (refused) {
      refusal_ = *refused;
      return kLinkRefused;
    }
    const int err = bytes.is_open() ? text.error() : bytes.error();
    struct stat st;
    if (attempt == 0 && (StatPath(path_, st) || errno != ENOENT)) {
      boost::this_thread::sleep_for(boost::chrono::milliseconds(openRetryDelay_.count()));
      text.close();
      bytes.close();
      continue;
    }
    return err != 0 ? err : EBADF;
  }
}

void FLogSource::CreateEvent(const std::wstring& text, const std::string& hostName, Event::Ptr& event) {
  FLogEvent::Create(event, text, pathUtf8_, hostName, NowUtc(), assembler_);
}

void FLogSource::OnEvents(LogExtractor::Batch& texts, int64_t resumeOffset, const TextStream& stream,
                          ByteStream& bytes) {
  std::list<EventPtr>& spare = SpareEvents();
  std::list<EventPtr> events;
  const std::string hostName = GetHostName();
  for (const std::wstring& text : texts) {
    if (spare.empty()) spare.emplace_back();
    const auto node = spare.begin();
    try {
      CreateEvent(text, hostName, *node);
      if (*node) events.splice(events.end(), spare, node);
    } catch (const std::exception& e) {
      node->reset();
      // Only this text is lost; the rest of the batch goes on.
      TQ_LOG_LIMITED(error) << L"Unable to make an event of a text from log file '" << path_ << L"': "
                            << FromUtf8(e.what());
    }
  }
  // The batch moves the bookmark only past its own texts, so a crash before the next one loses none.
  UpdateBookmark(resumeOffset, stream, bytes);
  if (pendingCount_ == pending_.size()) pending_.emplace_back();
  EventQueue::Batch& batch = pending_[pendingCount_++];
  batch.events.swap(events);
  batch.oldKey = previous_;
  batch.bookmark = current_;
  // The next batch replaces this one's row: batches are added in the order they were cut.
  previous_.sourceid = current_.sourceid;
  AddPending(pendingCount_ >= kMaxPendingBatches);
}

void FLogSource::AddPending(bool wait) {
  if (pendingCount_ == 0 || !queue_.AddBatches(pending_.data(), pendingCount_, wait)) return;
  std::list<EventPtr>& spare = SpareEvents();
  for (size_t i = 0; i < pendingCount_; ++i) spare.splice(spare.end(), pending_[i].events);
  pendingCount_ = 0;
  while (spare.size() > kMaxSpareEvents) spare.pop_back();
}

std::pair<bool, int> FLogSource::Collect() {
  CollectionGate* gate = queue_.Gate();
  if (gate && gate->IsThrottled()) {
    TQ_LOG(debug) << L"Collection of new events from files is suspended.";
    gate->WaitWhileThrottled();
  }
  TextStream text;
  ByteStream bytes;
  if (const int err = OpenStreams(text, bytes)) return {false, err};

  bool unfinished = false;
  extractor_.SetCallback(
      [this, &text, &bytes](LogExtractor::Batch& texts, int64_t resume) { OnEvents(texts, resume, text, bytes); });
  extractor_.SetStopPredicate([gate, &unfinished] {
    if (!gate || !gate->IsThrottled()) return false;
    unfinished = true;
    return true;
  });
  auto reset = [this] {
    extractor_.SetCallback(LogExtractor::Callback());
    extractor_.SetStopPredicate(LogExtractor::StopPredicate());
  };
  try {
    extractor_.Extract(text);
  } catch (...) {
    reset();
    try {
      AddPending(true);
      SaveBookmark(text, bytes);
    } catch (const std::exception& e) {
      TQ_LOG(error) << L"Unable to save the bookmark of log file '" << path_ << L"': " << FromUtf8(e.what());
    }
    throw;
  }
  reset();
  AddPending(true);
  SaveBookmark(text, bytes);
  return {unfinished, 0};
}

}  // namespace tqagent
