// Writes kept until they are committed, and how the storage carries on when the disk has no room.
#include <algorithm>
#include <type_traits>

#include "common/storage/DbStorage.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

void DbStorage::BeginTransaction() {
  {
    DbQueryResetGuard guard(&db_.BeginStatement());
    db_.BeginStatement().Step();
  }
  // A new transaction holds none of the writes that wait for a commit.
  if (!unsaved_.empty()) writesLost_ = true;
}

void DbStorage::KeepEvents(int64_t firstId, const std::string& records, const std::vector<size_t>& ends,
                           int32_t count) {
  const size_t begin = unsavedRecords_.size();
  unsavedRecords_.append(records.data(), ends[static_cast<size_t>(count - 1)]);
  const size_t firstEnd = unsavedEnds_.size();
  for (int32_t i = 0; i < count; ++i) unsavedEnds_.push_back(begin + ends[static_cast<size_t>(i)]);
  unsaved_.emplace_back(UnsavedEvents{firstId, begin, firstEnd, count});
}

void DbStorage::KeepBookmark(const BookmarkKey& oldKey, const Bookmark& bookmark) {
  const BookmarkKey& key = bookmark;
  if (lastBookmark_ < unsaved_.size() && oldKey == key) {
    // A source's batches each move its bookmark on: written again, only the last value counts.
    UnsavedBookmark& last = std::get<UnsavedBookmark>(unsaved_[lastBookmark_]);
    if (last.oldKey == key && static_cast<const BookmarkKey&>(last.bookmark) == key) {
      last.bookmark.value = bookmark.value;
      return;
    }
  }
  lastBookmark_ = unsaved_.size();
  unsaved_.emplace_back(UnsavedBookmark{oldKey, bookmark});
}

void DbStorage::ForgetDelivered(int64_t upTo) {
  for (; firstUndelivered_ < unsaved_.size(); ++firstUndelivered_) {
    auto* events = std::get_if<UnsavedEvents>(&unsaved_[firstUndelivered_]);
    if (!events || events->count == 0) continue;
    if (events->firstId > upTo) return;
    const int64_t delivered = std::min<int64_t>(events->count, upTo - events->firstId + 1);
    if (delivered < events->count) {
      const size_t gone = static_cast<size_t>(delivered);
      events->begin = unsavedEnds_[events->firstEnd + gone - 1];
      events->firstEnd += gone;
      events->firstId += delivered;
      events->count -= static_cast<int32_t>(delivered);
      return;
    }
    events->count = 0;
  }
  // Every unsaved event is delivered: the writes left refer to no record.
  unsavedRecords_.clear();
  unsavedEnds_.clear();
}

void DbStorage::ForgetUnsaved() {
  unsaved_.clear();
  firstUndelivered_ = 0;
  lastBookmark_ = SIZE_MAX;
  unsavedEnds_.clear();
  // Kept for the next batches: early commits hold it to about kUnsavedCap, but not while the disk had
  // no room, and that memory is given back.
  if (unsavedRecords_.capacity() > 2 * kUnsavedCap) {
    std::string().swap(unsavedRecords_);
  } else {
    unsavedRecords_.clear();
  }
}

void DbStorage::NoteNoRoom(const DbFullError& e) {
  if (diskFull_) return;
  diskFull_ = true;
  TQ_LOG(error) << L"Event storage cannot be written: " << FromUtf8(e.what())
                << L". Collection stops; stored events are kept and written when there is room again.";
}

// A write that found no room may have left part of itself, or SQLite may have dropped the transaction:
// either way it starts again empty, and every unsaved write waits for the next commit.
void DbStorage::GiveUpTransaction() {
  if (db_.InTransaction()) {
    try {
      db_.Execute("ROLLBACK TRANSACTION");
    } catch (const std::exception& e) {
      TQ_LOG(error) << L"Database error: " << FromUtf8(e.what());
    }
  }
  BeginTransaction();
  writesLost_ = true;
  RetryCommitLater();
}

void DbStorage::RetryCommitLater() {
  sizeStale_ = true;
  lastCommit_ = Now();
  pending_ = true;
}

void DbStorage::ApplyWrite(const UnsavedWrite& write) {
  std::visit(
      [this](const auto& w) REQUIRES(mutex_) {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, UnsavedEvents>) {
          WriteRows(w.firstId, unsavedRecords_.data(), unsavedEnds_.data() + w.firstEnd, w.count, w.begin);
        } else if constexpr (std::is_same_v<W, UnsavedBookmark>) {
          WriteBookmark(w.oldKey, w.bookmark);
        } else if constexpr (std::is_same_v<W, UnsavedEventRemoval>) {
          WriteEventRemoval(w.upTo);
        } else if constexpr (std::is_same_v<W, UnsavedRowRemoval>) {
          WriteRowRemoval(w.id);
        } else if constexpr (std::is_same_v<W, UnsavedBookmarkRemoval>) {
          WriteBookmarkRemoval(w.key);
        } else if constexpr (std::is_same_v<W, UnsavedConfig>) {
          WriteConfig(w.hash, w.text);
        } else {
          static_assert(std::is_same_v<W, UnsavedProperty>);
          WriteProperty(w.id, w.value);
        }
      },
      write);
}

bool DbStorage::WriteUnsavedAgain() {
  try {
    // What the open transaction holds is part of the writes at most: it goes, and they all come again.
    if (db_.InTransaction()) db_.Execute("ROLLBACK TRANSACTION");
    BeginTransaction();
    for (const UnsavedWrite& write : unsaved_) ApplyWrite(write);
    writesLost_ = false;
    return true;
  } catch (const DbFullError& e) {
    NoteNoRoom(e);
    GiveUpTransaction();
    return false;
  }
}

}  // namespace tqagent
