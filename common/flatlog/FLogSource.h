// One log file of a file-log channel: collection passes from a saved position, and the
// fingerprint bookmark that finds the file again after a restart, a rename or a rotation.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/core/Bookmark.h"
#include "common/core/Event.h"
#include "common/core/LogExtractor.h"
#include "common/flatlog/FLogConfig.h"
#include "common/storage/EventQueue.h"
#include "common/utils/OpenFileShared.h"

namespace tqagent {

class DbStorage;
class EventAssembler;
class EventQueue;
template <class CharT>
class basic_flogifstream;

inline constexpr const char* kFLogCollectorId = "filelog";
constexpr size_t kFLogBookmarkLength = 50;

// "%016llX;%016llX;%016llX": CRC of the first bytes, CRC of the bytes before the position, position.
std::string FormatFLogBookmark(uint64_t prologueCrc, uint64_t epilogueCrc, int64_t position);
// False when the text is not of that form.
bool ParseFLogBookmark(const std::string& text, uint64_t& prologueCrc, uint64_t& epilogueCrc, int64_t& position);
// Whether a stored row of this collector is a well-formed file bookmark (a broken one is logged).
bool CheckFLogBookmark(const Bookmark& bookmark);

// What a source uses of its session.
class FLogSourceOwner {
 public:
  virtual ~FLogSourceOwner() = default;
  virtual const FLogSessionSettings& CurrentSettings() const = 0;
  // The settings of the previous start; an empty directory when there was none.
  virtual const FLogSessionSettings& StoredSettings() const = 0;
  virtual const EventAssembler& Assembler() const = 0;
  virtual EventQueue& Queue() = 0;
  virtual DbStorage& Storage() = 0;
  // Asks for a collection pass over the file (a "modified" notification).
  virtual void QueueModified(const std::wstring& path) = 0;
};

class FLogSource {
 public:
  struct StartPosition {
    enum Direction { FromBegin, FromEnd };
    int64_t offset = 0;
    Direction direction = FromBegin;
  };

  class FileSlippedOutException : public std::exception {
   public:
    explicit FileSlippedOutException(std::wstring path);
    const char* what() const noexcept override { return what_.c_str(); }
    const std::wstring& GetPath() const { return path_; }

   private:
    std::wstring path_;
    std::string what_;
  };

  // The start constructor could not open the file.
  class OpenError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // The file is reached through a link that may not lend it to this program (OpenWatchedFile).
  class LinkRefused : public std::runtime_error {
   public:
    LinkRefused(const std::wstring& path, RefusedLink link);
    const RefusedLink& Link() const { return link_; }

   private:
    RefusedLink link_;
  };

  // Stored rows by the CRC of the file's first bytes.
  using Candidates = std::multimap<uint64_t, Bookmark>;

  // At the session's start: resumes at a matching stored bookmark (taken out of the candidates),
  // else at 0 for a file the channel had before, else at the end (at sizeAtStart, when the file is
  // opened later than the session started, so that what was written since is read). Raises
  // OpenError when the file cannot be opened, LinkRefused, std::runtime_error otherwise.
  FLogSource(const std::wstring& path, FLogSourceOwner& session, Candidates& candidates, int64_t sizeAtStart = -1);
  // A file met later. Raises FileSlippedOutException or LinkRefused.
  FLogSource(const std::wstring& path, FLogSourceOwner& session, StartPosition start);
  ~FLogSource();
  FLogSource(const FLogSource&) = delete;
  FLogSource& operator=(const FLogSource&) = delete;

  // Same file or its new name, at a new position. Raises FileSlippedOutException or LinkRefused.
  void Reopen(const std::wstring& path, StartPosition start);
  // The source's file was renamed to newPath: the source takes the new path and keeps its position,
  // or starts again at 0 when the file no longer holds what was read before it. False, changing
  // nothing, when another file is at newPath. Raises FileSlippedOutException or LinkRefused (the
  // source then has the new path).
  bool FollowRename(const std::wstring& newPath);
  // Whether the file now at path is known to be the source's, or known to be another one.
  bool IsFileAt(const std::wstring& path) const;
  bool IsOtherFileAt(const std::wstring& path) const;
  // Where the lines of a copy of the file (made by a copy-truncate rotation) that the source has not
  // read begin: the source's position, or its position before it last restarted at a truncation, when
  // the copy's bytes before it are those the source read; 0 when the copy starts with none of what the
  // source read; -1 when that cannot be told.
  int64_t UnreadStartIn(const std::wstring& copyPath);

  // The error of a pass that found another file under the source's path: nothing was read.
  static constexpr int kFileReplaced = -1;
  // The error of a pass that found the path leading through a link that may not lend the file (Refusal()).
  static constexpr int kLinkRefused = -2;

  // One collection pass: (unfinished because collection is suspended, error number, kFileReplaced or
  // kLinkRefused).
  std::pair<bool, int> Collect();
  // The link of the last pass that ended with kLinkRefused.
  const RefusedLink& Refusal() const { return refusal_; }

  static bool BelongsToChannel(const std::wstring& path, const FLogConfig& settings);

  const std::wstring& GetPath() const { return path_; }
  int64_t GetPosition() const { return position_; }
  const Bookmark& PreviousBookmark() const { return previous_; }
  const Bookmark& CurrentBookmark() const { return current_; }
  LogExtractor& Extractor() { return extractor_; }
  // Tests shorten the wait before the one retry of an open that failed.
  void SetOpenRetryDelay(std::chrono::milliseconds delay) { openRetryDelay_ = delay; }

 private:
  using TextStream = basic_flogifstream<wchar_t>;
  using ByteStream = basic_flogifstream<char>;

  void SetPath(const std::wstring& path);
  // Raises LinkRefused when the failed open of the stream was refused for a link.
  template <class Stream>
  void ThrowIfRefused(const Stream& stream) const;
  void InitBookmarks();
  // kFileReplaced when another file than the source's now has its path (a rotation under way).
  int OpenStreams(TextStream& text, ByteStream& bytes);
  void RememberIdentity(int fd);
  bool IsTheSourcesFile(int fd) const;
  bool HasIdentityOf(const struct stat& st) const;
  void RestartIfTruncated(ByteStream& bytes);
  void OnEvents(LogExtractor::Batch& texts, int64_t resumeOffset, const TextStream& stream, ByteStream& bytes);
  // Adds the batches cut so far; without waiting, nothing happens while the queue is busy.
  void AddPending(bool wait);
  void UpdateBookmark(int64_t offset, const TextStream& text, ByteStream& bytes);
  void FormatBookmark();
  void SaveBookmark(TextStream& text, ByteStream& bytes);
  void StoreNewBookmark();
  void StorePair();
  std::pair<Candidates::iterator, int64_t> FindBookmark(Candidates& candidates, uint64_t crc, ByteStream& bytes);
  std::string ReadPrologue(ByteStream& bytes, uint64_t n) const;
  std::string ReadEpilogue(ByteStream& bytes, int64_t position) const;
  void LoadPrologue(ByteStream& bytes, int64_t position);
  void LoadEpilogue(ByteStream& bytes, int64_t position);
  // Makes event over when it is a delivered file event, else makes a new one; empty when dropped.
  void CreateEvent(const std::wstring& text, const std::string& hostName, Event::Ptr& event);

  std::wstring path_;
  std::string pathUtf8_;
  std::string prologue_;
  std::string epilogue_;
  std::string prologueOfCrc_;  // the bytes prologueCrc_ was worked out from
  // The prologue and epilogue are of an earlier position: the file was emptied before they were read.
  bool fingerprintStale_ = false;
  // What the source had read when it last restarted at a truncation (position -1: none since).
  int64_t positionBeforeRestart_ = -1;
  bool staleBeforeRestart_ = false;
  std::string prologueBeforeRestart_;
  std::string epilogueBeforeRestart_;
  uint64_t prologueCrc_ = 0;
  int64_t position_ = 0;
  // Device and inode of the file the position belongs to; unknown when they could not be read.
  bool identityKnown_ = false;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  Bookmark previous_;
  Bookmark current_;
  RefusedLink refusal_;
  FLogSourceOwner& session_;
  const EventAssembler& assembler_;
  LogExtractor extractor_;
  EventQueue& queue_;
  std::chrono::milliseconds openRetryDelay_{1000};
  // Batches cut while the queue was busy (the sender removing what it sent): the next ones are cut
  // meanwhile and all go in together. Each keeps its own bookmark, so a crash before they are added
  // loses nothing: the stored bookmark is still before them. Added at the latest when
  // kMaxPendingBatches are waiting, and before the pass ends.
  static constexpr size_t kMaxPendingBatches = 8;
  std::vector<EventQueue::Batch> pending_;
  size_t pendingCount_ = 0;
};

}  // namespace tqagent
