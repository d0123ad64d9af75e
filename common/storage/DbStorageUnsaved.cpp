// Writes kept until they are committed, and how the storage carries on when the disk has no room.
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

void DbStorage::ForgetUnsaved() {
  unsaved_.clear();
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

bool DbStorage::WriteUnsavedAgain() {
  try {
    // What the open transaction holds is part of the writes at most: it goes, and they all come again.
    if (db_.InTransaction()) db_.Execute("ROLLBACK TRANSACTION");
    BeginTransaction();
    for (const UnsavedWrite& write : unsaved_) {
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
    writesLost_ = false;
    return true;
  } catch (const DbFullError& e) {
    NoteNoRoom(e);
    GiveUpTransaction();
    return false;
  }
}

}  // namespace tqagent
