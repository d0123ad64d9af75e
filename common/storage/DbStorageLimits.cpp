// Size limits of the event database and its maintenance thread (commits and incremental vacuum).
#include <algorithm>
#include <boost/thread/thread.hpp>
#include <filesystem>
#include <utility>

#include "common/core/Config.h"
#include "common/storage/DbStorage.h"
#include "common/storage/linux/DiskRoom.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {
constexpr uint64_t kReserve = 56623104;
constexpr uint64_t kHardToMax = 16777216;
constexpr uint64_t kMaxToFree = 20971520;
constexpr uint64_t kMinBudget = 65011712;
constexpr uint64_t kDefaultBudget = 200ULL * 1000000ULL;
constexpr int64_t kMs = 1000000;
constexpr int64_t kIdleBeforeCommitMs = 100;
constexpr int64_t kIdleBeforeVacuumMs = 5000;
constexpr uint64_t kFreeForVacuum = 262144;
}  // namespace

bool DbStorage::ApplyConfig(const Config& config) {
  return ApplyConfig(config.GetInt(ConfigKeys::StorageMaxDiskBuffer),
                     ToUtf8(config.GetString(ConfigKeys::StorageSyncMode)));
}

bool DbStorage::ApplyConfig(int64_t maxDiskBufferMb, const std::string& syncMode) {
  MutexLock lock(&mutex_);
  uint64_t budget = maxDiskBufferMb > 0 ? static_cast<uint64_t>(maxDiskBufferMb) * 1000000ULL : 0;
  if (budget < kMinBudget) {
    TQ_LOG(warng) << L"Configuration parameter " << ConfigKeys::StorageMaxDiskBuffer.section << L"."
                  << ConfigKeys::StorageMaxDiskBuffer.key << L" value is too small."
                  << L" Storage max size set to default value.";
    budget = kDefaultBudget;
  }
  SetLimits(budget, true);
  // Both settings commit around themselves: the storage's own commit goes first.
  CommitChanges();
  synchronousWanted_ = syncMode != "off";
  ApplyWantedSettings();
  return true;
}

// Without room, or between the pieces of a replay, the settings wait for the next commit.
void DbStorage::ApplyWantedSettings() {
  if (!synchronousWanted_ || diskFull_ || replaying_) return;
  db_.SetCacheSize(hardMax_ / 50);
  db_.SetSynchronous(*synchronousWanted_);
  synchronousWanted_.reset();
}

void DbStorage::SetLimits(uint64_t bytes, bool log) {
  hardMax_ = bytes > kReserve ? bytes - kReserve : 0;
  max_ = hardMax_ > kHardToMax ? hardMax_ - kHardToMax : 0;
  freeLevel_ = max_ > kMaxToFree ? max_ - kMaxToFree : 0;
  CheckStorageSize(log);
}

namespace {
uint64_t UncommittedShare(int32_t bytesSinceCommit) {
  return static_cast<uint64_t>(static_cast<double>(bytesSinceCommit) * 1.6);
}
}  // namespace

bool DbStorage::SizeCheckIsCached() const {
  const uint64_t extra = UncommittedShare(bytesSinceCommit_);
  return !sizeStale_ && !full_ && !diskLow_ && cachedSize_ + extra < max_ && extra + kDiskReserve < diskRoom_;
}

uint64_t DbStorage::ReadDiskRoom() const {
  return diskRoomProbe_ ? diskRoomProbe_() : DiskRoomFor(std::filesystem::path(ToUtf8(path_)).parent_path());
}

void DbStorage::CheckStorageSize(bool log) {
  if (sizeStale_) {
    cachedSize_ = db_.GetDbSize();
    diskRoom_ = ReadDiskRoom();
    sizeStale_ = false;
  }
  const uint64_t extra = UncommittedShare(bytesSinceCommit_);
  if (!full_ && !diskLow_ && cachedSize_ + extra < max_ && extra + kDiskReserve < diskRoom_) return;
  const uint64_t freeSpace = db_.GetFreeSpaceSize();
  const uint64_t total = cachedSize_ + extra;
  const uint64_t used = total > freeSpace ? total - freeSpace : 0;
  CheckDiskRoom(used);
  if (used > hardMax_) {
    const bool changed = !dropping_;
    full_ = true;
    dropping_ = true;
    if (changed && log) {
      TQ_LOG_LIMITED(warng) << L"Event storage exceeded hard maximum size of " << hardMax_ / 1024
                            << L" KB, the current size is " << used / 1024 << L" KB. Start to drop incoming events.";
      CommitCheckOutsideBatch();
    }
  } else if (used > max_) {
    const bool changed = !full_;
    dropping_ = false;
    full_ = true;
    if (changed && log) {
      TQ_LOG_LIMITED(trace) << L"Event storage is nearly full, the current size is " << used / 1024 << L" KB.\t\t";
      CommitCheckOutsideBatch();
    }
  } else if (used > freeLevel_) {
    const bool changed = dropping_;
    full_ = false;
    dropping_ = false;
    if (changed && log) {
      TQ_LOG_LIMITED(trace) << L"Event storage returned below maximum size of " << max_ / 1024
                            << L" KB, the current size is " << used / 1024 << L" KB. Will no longer drop events.";
    }
  } else {
    const bool changed = full_;
    dropping_ = false;
    full_ = false;
    if (changed && log) {
      TQ_LOG_LIMITED(trace) << L"Event storage has free space, the current size is " << used / 1024 << L" KB.";
    }
  }
}

// New events may take the file's free pages, and make it grow only while the disk keeps the reserve: the
// removal of delivered events needs room on the disk for its journal, or a disk that collection filled
// would stay full for good. The pause ends at a point that delivery can reach: the journal keeps room
// that the free pages it gives back never make up for.
void DbStorage::CheckDiskRoom(uint64_t used) {
  const uint64_t growth = diskRoom_ > kDiskReserve ? diskRoom_ - kDiskReserve : 0;
  const uint64_t limit = cachedSize_ + std::min(growth, UINT64_MAX - cachedSize_);
  const uint64_t room = limit > used ? limit - used : 0;
  const bool nothingStored = maxEventId_ < std::max<int64_t>(minEventId_, 1);
  if (!diskLow_ && room == 0) {
    diskLow_ = true;
    const uint64_t grown = used > cachedSize_ ? used - cachedSize_ : 0;
    const uint64_t left = diskRoom_ > grown ? diskRoom_ - grown : 0;
    TQ_LOG_LIMITED(warng) << L"Event storage leaves the last " << kDiskReserve / 1024
                          << L" KB of the disk to its own commits (" << left / 1024
                          << L" KB are free). Collection pauses until delivered events make room.";
  } else if (diskLow_ && (room >= kResumeRoom || (room != 0 && nothingStored))) {
    diskLow_ = false;
    TQ_LOG_LIMITED(trace) << L"Event storage has room for new events again: " << room / 1024 << L" KB.";
  }
}

// Inside a batch the commit waits for the batch's end, so that its events never go without their bookmark.
void DbStorage::CommitCheckOutsideBatch() {
  if (inBatch_) {
    pending_ = true;
  } else {
    CheckAndCommit();
  }
}

// The open transaction's pages are not counted: they may not be on the disk yet, or never get there.
uint64_t DbStorage::GetStorageSize() const {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(std::filesystem::path(ToUtf8(path_)), ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

int64_t DbStorage::IdleMilliseconds() const { return (Now() - lastUse_.load()) / kMs; }

bool DbStorage::IsCommitOverdue() const {
  return pending_.load() && (Now() - lastCommit_.load()) / kMs >= kCommitIntervalMs;
}

void DbStorage::SetFullClearedCallback(std::function<void()> callback) {
  MutexLock lock(&fullClearedMutex_);
  fullCleared_ = std::move(callback);
}

void DbStorage::Maintenance() {
  LogThreadStart("DbStorage Maintenance", GetCurrentThreadId());
  TQ_LOG(trace) << L"DbStorage maintenance thread started.";
  try {
    while (!boost::this_thread::interruption_requested()) {
      try {
        do {
          boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
        } while (IdleMilliseconds() < kIdleBeforeCommitMs && !IsCommitOverdue() && !replaying_);

        ReleasableMutexLock lock(&mutex_);
        static TimeCounter lockedCounter("DbStorage_Maintenance");
        ScopedTimer lockedTimer(lockedCounter);
        ++maintenancePasses_;
        if (IdleMilliseconds() < kIdleBeforeCommitMs && !IsCommitOverdue() && !replaying_) continue;
        // Without room on the disk the commit is tried once a second, not at every idle moment; what
        // waited and goes to the disk in pieces goes on at once.
        if (replaying_ || (pending_ && (!diskFull_ || IsCommitOverdue()))) Commit(CommitBy::kMaintenance);
        // The storage may be below its limits again, or writes that waited readable, also after reads between
        // the pieces missed them.
        bool fullCleared = std::exchange(tellQueue_, false);
        if (diskLow_ && !diskFull_ && !pending_) {
          // Room that others give back on the disk counts without a commit.
          sizeStale_ = true;
          CheckStorageSize(false);
          fullCleared = fullCleared || !IsFull();
        }
        if (fullCleared) {
          lock.Release();
          MutexLock callbackLock(&fullClearedMutex_);
          if (fullCleared_) fullCleared_();
          continue;
        }
        // Near a full disk a vacuum would only take journal room that the removal needs.
        if (!HasWaitingUsers() && !diskFull_ && !diskLow_ && IdleMilliseconds() >= kIdleBeforeVacuumMs &&
            db_.GetFreeSpaceSize() > kFreeForVacuum) {
          if (Logger::DebugLevel != 0) {
            TQ_LOG(debug) << L"Vacuuming started";
          }
          static TimeCounter vacuumCounter("DbStorage_Vacuum");
          ScopedTimer vacuumTimer(vacuumCounter);
          const int64_t start = Now();
          bool finished = false;
          try {
            for (;;) {
              DbQueryResetGuard guard(&vacuumStep_);
              if (vacuumStep_.Step() == DbQuery::kDone) {
                finished = true;
                break;
              }
              if (HasWaitingUsers()) {
                if (Logger::DebugLevel != 0) {
                  TQ_LOG(debug) << L"DbStorage lock requested";
                }
                break;
              }
              if ((Now() - start) / kMs >= vacuumBudgetMs_) break;
            }
          } catch (const DbError& e) {
            TQ_LOG(error) << L"Database error: " << FromUtf8(e.what());
          }
          Commit(CommitBy::kMaintenance);
          lastUse_ = Now();
          if (Logger::DebugLevel != 0) {
            TQ_LOG(debug) << (finished ? L"Vacuuming finished" : L"Vacuuming interrupted");
          }
        }
      } catch (const boost::thread_interrupted&) {
        throw;
      } catch (const std::exception& e) {
        TQ_LOG(error) << L"Unexpected exception in DbStorage maintenance thread: " << FromUtf8(e.what());
      }
    }
  } catch (const boost::thread_interrupted&) {
  }
  TQ_LOG(trace) << L"DbStorage maintenance thread interrupted.";
}

}  // namespace tqagent
