// Helpers of the storage tests: events, a settable clock, raw SQLite access and child processes.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/Event.h"
#include "common/storage/DbStorage.h"

namespace tqtest {

// Settable monotonic time for the storage's commit policy.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1000000000000LL);
  tqagent::DbStorage::Clock Fn() const {
    auto n = now;
    return [n] { return n->load(); };
  }
  void AdvanceMs(int64_t ms) { *now += ms * 1000000; }
};

inline tqagent::Event::Ptr MakeEvent(const std::string& text, size_t payload = 0) {
  auto event = std::make_shared<tqagent::Event>();
  event->SetText(text);
  tqagent::FieldMap fields;
  fields["host"] = tqagent::FieldValue(tqagent::Value(std::string("web-01")));
  if (payload) fields["payload"] = tqagent::FieldValue(tqagent::Value(std::string(payload, 'x')));
  event->SetFields(fields);
  return event;
}

inline std::list<tqagent::Event::Ptr> MakeBatch(int count, const std::string& prefix = "line ", size_t payload = 0) {
  std::list<tqagent::Event::Ptr> out;
  for (int i = 0; i < count; ++i) out.push_back(MakeEvent(prefix + std::to_string(i), payload));
  return out;
}

// Direct access to a database file that no DbStorage holds.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path);
  ~RawDb();
  void Exec(const std::string& sql);
  int64_t Int(const std::string& sql);
  std::string Text(const std::string& sql);
  std::vector<std::string> Column(const std::string& sql);
  void InsertBlob(const std::string& sql, int64_t id, const std::string& bytes);
  std::string Blob(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// A disk with little room, as SQLite meets one: while its room is limited, a write that makes a file
// larger takes the growth from the room and fails as it does on ENOSPC when the room is short; writes
// into space a file already has still succeed, and truncated or deleted files give their bytes back.
// SQLite opens every database through it from the first FullDisk on; the room is unlimited again when
// the object goes. Its syncs can be made to take as long as a slow disk's.
class FullDisk {
 public:
  FullDisk();
  ~FullDisk() {
    Set(false);
    SetSyncCost(std::chrono::microseconds(0));
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  // No room at all, or no limit.
  void Set(bool full) { SetRoom(full ? 0 : -1); }
  // Bytes by which the files may still grow; -1 for no limit.
  void SetRoom(int64_t bytes);
  // How long each sync of a file takes.
  void SetSyncCost(std::chrono::microseconds cost);
  // Writes refused for lack of room so far.
  uint64_t Refusals() const;
  // The room as the storage asks its disk for it.
  static uint64_t Room();
};

// Holds the storage's maintenance thread at its first pause between two pieces of a replay, with the
// storage unlocked, until released.
class PieceHold {
 public:
  // For DbStorage::SetBetweenPiecesHook; the object must outlive the storage.
  std::function<void()> Hook();
  bool WaitHeld();
  void Release();
  // The thread was held until released (not for the time the hook waits at most).
  bool HeldUntilReleased();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  enum { kFree, kHeld, kReleased } state_ = kFree;
  bool heldUntilReleased_ = false;
};

// Starts the helper program (helper/StorageHelper.cpp) in the given mode on the folder.
pid_t SpawnChild(const std::string& mode, const std::filesystem::path& folder,
                 const std::vector<std::string>& extra = {});
// Exit status of a finished child, -signal when killed.
int WaitChild(pid_t pid);

// Starts logging into the folder; the returned function reads what was written so far.
std::string StartLog(const std::filesystem::path& folder);
std::string ReadLog(const std::filesystem::path& folder);

std::wstring W(const std::filesystem::path& p);

// Inode, size and modification time, read without opening the file.
std::string FileStatus(const std::filesystem::path& p);

}  // namespace tqtest
