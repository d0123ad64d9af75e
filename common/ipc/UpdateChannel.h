// The update channel: one file shared by the agent and the updater, holding records
// "Type|payload\0" that are only ever appended, read from the front and removed from the front, one
// or all. Every operation holds the lock file beside it ("update.dat.lock") and opens the file
// anew by path, so a file replaced meanwhile (a rollback restores it) is the one used. The lock
// lives in the channel's own folder, so only who may write the channel can make or hold it.
// Safe to share between threads; Open and Close only change which file later operations use.
// Never follows a link to the file and never reads or writes a record above 64 KiB.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/ipc/Message.h"
#include "common/utils/Mutex.h"

namespace IPC {

class IpcChannel {
 public:
  virtual ~IpcChannel() = default;
  virtual void Open(const std::string& path, int mode) = 0;
  virtual bool Read(Message::Ptr& out) = 0;
  virtual bool Write(const Message& message) = 0;
  virtual bool Clear() = 0;
  virtual void Close() = 0;
};

class UpdateChannel : public IpcChannel {
 public:
  enum Mode { kRead = 1, kWrite = 2, kTimedLock = 4 };
  // A whole record: type name, "|", payload and the zero byte.
  static constexpr size_t kMaxRecordSize = 64 * 1024;
  static constexpr std::chrono::milliseconds kLockWait{5000};

  // lockWait: how long a timed lock is waited for before it is taken as stuck and broken.
  explicit UpdateChannel(std::chrono::milliseconds lockWait = kLockWait) : lockWait_(lockWait) {}

  // Resolves the folder (which must exist) and creates the file 0660 when missing.
  void Open(const std::string& path, int mode) override;
  // The first record's message. Throws std::runtime_error for an empty file or a record that
  // cannot be read; false only when the lock is busy and the mode has no timed lock.
  bool Read(Message::Ptr& out) override;
  // Like Read, but an empty or missing file gives true with an empty `out` instead of an error, so
  // that a reader that looked before taking the lock is not misled by a Clear in between.
  bool ReadIfAny(Message::Ptr& out);
  // Appends the message's record; a record above kMaxRecordSize is refused with an error.
  bool Write(const Message& message) override;
  // Empties the file; false when the channel was never opened or the lock is busy without the
  // timed lock.
  bool Clear() override;
  // Removes the first record when `test` accepts its message, and keeps the records behind it; true
  // when it did. Throws std::runtime_error like Read for a first record that cannot be read.
  bool RemoveFirstIf(const std::function<bool(const Message&)>& test);
  void Close() override;

  // The full path as Open formed it.
  std::string GetPath() const;

 private:
  struct State {
    std::string path;
    std::string lockPath;
    int mode = 0;
    bool open = false;
  };
  State Snapshot() const;
  bool ReadRecord(Message::Ptr& out, bool emptyIsError);

  const std::chrono::milliseconds lockWait_;
  mutable tqagent::Mutex stateMutex_;
  State state_ GUARDED_BY(stateMutex_);
};

// The lock file of the channel at this path: the same name with ".lock" added.
std::string ChannelLockPath(const std::string& channelPath);

}  // namespace IPC
