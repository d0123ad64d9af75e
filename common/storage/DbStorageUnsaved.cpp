// Writes kept until they are committed, and how the storage carries on when the disk has no room.
#include <algorithm>
#include <boost/thread/thread.hpp>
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
  if (HasKept()) writesLost_ = true;
}

bool DbStorage::ContinuesLastBookmark(const BookmarkKey& oldKey, const Bookmark& bookmark) const {
  if (unsaved_.empty()) return false;
  const auto* last = std::get_if<UnsavedBookmark>(&unsaved_.back());
  const BookmarkKey& key = bookmark;
  return last && oldKey == key && last->oldKey == key && static_cast<const BookmarkKey&>(last->bookmark) == key;
}

void DbStorage::KeepEvents(int64_t firstId, const std::string& records, const std::vector<size_t>& ends, int32_t count,
                           const BookmarkKey& oldKey, const Bookmark& bookmark) {
  const size_t bytes = ends[static_cast<size_t>(count - 1)];
  const size_t begin = unsavedRecords_.size();
  UnsavedEvents* previous = nullptr;
  if (unsaved_.size() >= 2 && ContinuesLastBookmark(oldKey, bookmark)) {
    // The same source's last batch, right before its bookmark: its records end the kept ones.
    previous = std::get_if<UnsavedEvents>(&unsaved_[unsaved_.size() - 2]);
    if (previous && (previous->count == 0 || previous->firstId + previous->count != firstId ||
                     begin - previous->begin + bytes > kPieceBytes))
      previous = nullptr;
  }
  unsavedRecords_.append(records.data(), bytes);
  const size_t firstEnd = unsavedEnds_.size();
  for (int32_t i = 0; i < count; ++i) unsavedEnds_.push_back(begin + ends[static_cast<size_t>(i)]);
  if (previous) {
    previous->count += count;
  } else {
    unsaved_.emplace_back(UnsavedEvents{firstId, begin, firstEnd, count});
  }
}

void DbStorage::KeepBookmark(const BookmarkKey& oldKey, const Bookmark& bookmark) {
  if (ContinuesLastBookmark(oldKey, bookmark)) {
    // Nothing came between: written again, only the last value counts.
    std::get<UnsavedBookmark>(unsaved_.back()).bookmark.value = bookmark.value;
    return;
  }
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

void DbStorage::ForgetCommitted(size_t count) {
  unsaved_.erase(unsaved_.begin(), unsaved_.begin() + static_cast<std::ptrdiff_t>(count));
  firstUndelivered_ = firstUndelivered_ > count ? firstUndelivered_ - count : 0;
}

void DbStorage::ForgetUnsaved() {
  unsaved_.clear();
  keptRemoval_ = 0;
  firstUndelivered_ = 0;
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

void DbStorage::WriteKeptAgain() {
  try {
    // What the open transaction holds is part of the writes at most: it goes, and they all come again.
    if (db_.InTransaction()) db_.Execute("ROLLBACK TRANSACTION");
    BeginTransaction();
    for (const UnsavedWrite& write : unsaved_) ApplyWrite(write);
    writesLost_ = false;
  } catch (const DbFullError& e) {
    NoteNoRoom(e);
    GiveUpTransaction();
  }
}

template <class Write>
void DbStorage::CommitPiece(const Write& write) {
  try {
    {
      DbQueryResetGuard guard(&db_.BeginStatement());
      db_.BeginStatement().Step();
    }
    write();
    DbQueryResetGuard guard(&db_.CommitStatement());
    db_.CommitStatement().Step();
  } catch (...) {
    if (db_.InTransaction()) db_.Execute("ROLLBACK TRANSACTION");
    throw;
  }
}

// Each piece needs room for its own journal and growth only, so that the room a commit needs does not
// grow with the length of an outage: the removal of what was delivered meanwhile would otherwise need
// a journal of about the whole file.
void DbStorage::Replay(CommitBy by) {
  const int64_t start = Now();
  bool shrunk = false;
  try {
    if (!replaying_) {
      // The open transaction held the kept writes for reads at most.
      if (db_.InTransaction()) db_.Execute("ROLLBACK TRANSACTION");
      replaying_ = true;
    }
    // Until the last piece, writes are kept only, to follow it.
    writesLost_ = true;
    while (CommitNextPiece(false, shrunk)) {
      if (by == CommitBy::kUser && Now() - start >= kSliceMs * 1000000LL) {
        pending_ = true;
        return;
      }
      if (by == CommitBy::kMaintenance) {
        LetWaitingUsersIn();
        // A user wrote the last piece meanwhile: the open transaction is theirs. A replay begun since
        // then opened none, and goes on.
        if (!replaying_) return;
      }
    }
  } catch (const boost::thread_interrupted&) {
    // The storage is going: its last commit goes on from here.
    throw;
  } catch (const DbFullError& e) {
    replaying_ = false;
    tellQueue_ = true;
    NoteNoRoom(e);
    WriteKeptAgain();
    RetryCommitLater();
    return;
  } catch (...) {
    replaying_ = false;
    if (!db_.InTransaction()) BeginTransaction();
    RetryCommitLater();
    throw;
  }
  replaying_ = false;
  tellQueue_ = true;
  Committed();
}

bool DbStorage::CommitNextPiece(bool removalOnly, bool& shrunk) {
  for (;;) {
    const bool removal = keptRemoval_ != 0;
    if (!removal && (removalOnly || unsaved_.empty())) return false;
    int32_t units = 0;
    size_t bytes = 0;
    int64_t removalEnd = 0;
    size_t writes = 0;
    if (removal) {
      removalEnd = RemovalPieceEnd(keptRemoval_, pieceBytes_, units, bytes);
      if (removalEnd == 0) {
        keptRemoval_ = 0;
        continue;
      }
    } else {
      writes = KeptPieceEnd(pieceBytes_, units, bytes);
    }
    try {
      CommitPiece([&]() REQUIRES(mutex_) {
        if (removal) {
          WriteEventRemoval(removalEnd);
        } else {
          for (size_t i = 0; i < writes; ++i) ApplyWrite(unsaved_[i]);
        }
      });
    } catch (const DbFullError&) {
      // Split until a piece fits; when one of a single unit does not, what is left waits for more room.
      if (units == 1) {
        removalFails_ = removal;
        throw;
      }
      shrunk = true;
      pieceBytes_ = std::max<size_t>(1, bytes / 2);
      continue;
    }
    if (removal) {
      removalFails_ = false;
    } else {
      ForgetCommitted(writes);
    }
    if (!shrunk) pieceBytes_ = std::min(kPieceBytes, 2 * pieceBytes_);
    return true;
  }
}

size_t DbStorage::KeptPieceEnd(size_t budget, int32_t& units, size_t& bytes) const {
  size_t end = 0;
  units = 0;
  bytes = 0;
  while (end < unsaved_.size()) {
    // A batch goes with its bookmark, which always follows it. It is not split: after a crash its events
    // would be stored and read again from the bookmark before them.
    // A unit counts a byte at least, so that halving the budget always makes a piece smaller.
    size_t next = end + 1;
    size_t size = 1;
    if (const auto* events = std::get_if<UnsavedEvents>(&unsaved_[end])) {
      next = std::min(unsaved_.size(), end + 2);
      if (events->count != 0)
        size += unsavedEnds_[events->firstEnd + static_cast<size_t>(events->count) - 1] - events->begin;
    }
    if (units != 0 && bytes + size > budget) break;
    bytes += size;
    end = next;
    ++units;
  }
  return end;
}

void DbStorage::CommitRemovalWhileFull() {
  // The open transaction holds the kept writes for reads, unless they found no room either.
  const bool readable = !writesLost_;
  try {
    if (db_.InTransaction()) db_.Execute("ROLLBACK TRANSACTION");
    const int64_t start = Now();
    bool shrunk = false;
    while (CommitNextPiece(true, shrunk) && Now() - start < kSliceMs * 1000000LL) {
    }
  } catch (const DbFullError&) {
    // Tried again once a second with the rest.
  }
  sizeStale_ = true;
  if (readable) {
    WriteKeptAgain();
  } else {
    BeginTransaction();
    writesLost_ = true;
  }
}

void DbStorage::LetWaitingUsersIn() {
  mutex_.Unlock();
  try {
    if (betweenPieces_) betweenPieces_();
    // A waiting user takes the lock before the next piece does, but users that keep coming do not hold
    // the pieces up for long.
    for (int i = 0; i < 50 && HasWaitingUsers(); ++i) boost::this_thread::sleep_for(boost::chrono::microseconds(200));
    boost::this_thread::interruption_point();
  } catch (...) {
    mutex_.Lock();
    throw;
  }
  mutex_.Lock();
}

void DbStorage::Committed() {
  ForgetUnsaved();
  writesLost_ = false;
  BeginTransaction();
  bytesSinceCommit_ = 0;
  sizeStale_ = true;
  lastCommit_ = Now();
  pending_ = false;
  if (diskFull_) {
    diskFull_ = false;
    pieceBytes_ = kPieceBytes;
    removalFails_ = false;
    TQ_LOG(trace) << L"Event storage has room again: the events kept meanwhile are stored.";
  }
  ApplyWantedSettings();
  // The estimate of uncommitted bytes is gone: it may have held the storage above its maximum, or held
  // the disk's last room.
  if (full_ || diskLow_) {
    CheckStorageSize(false);
    tellQueue_ = tellQueue_ || !IsFull();
  }
}

}  // namespace tqagent
