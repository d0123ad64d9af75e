#include "common/ipc/UpdateChannel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "common/utils/FileUtils.h"
#include "common/utils/Logger.h"
#include "common/utils/UniqueFd.h"
#include "common/utils/Utf8.h"

namespace IPC {

namespace {

using Clock = std::chrono::steady_clock;
using tqagent::UniqueFd;

// Polls of a busy lock start short and grow to this; an interrupted listener stops within one.
constexpr std::chrono::milliseconds kLockSliceMax{20};

std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Holds the channel's lock file for one operation; the file is opened anew each time. The lock is
// the kernel's (flock): it belongs to this open file, so threads exclude each other as processes
// do, and a holder that dies lets go at once.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : path_(path) {
    fd_.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0660));
    if (!fd_.valid()) {
      const int err = errno;
      if (err == ELOOP) throw std::runtime_error("The update channel lock is a link: " + path);
      throw std::runtime_error("Cannot open the update channel lock " + path + ": " + ErrnoText(err));
    }
    if (::fstat(fd_.get(), &st_) != 0 || !S_ISREG(st_.st_mode) || st_.st_nlink != 1) {
      throw std::runtime_error("The update channel lock is not a plain file: " + path);
    }
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool TryLock() {
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return false;
      if (errno != EINTR) throw std::runtime_error("Cannot lock the update channel " + path_ + ": " + ErrnoText(errno));
    }
    return true;
  }

  bool LockFor(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    std::chrono::milliseconds slice{1};
    for (;;) {
      boost::this_thread::interruption_point();
      if (TryLock()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      boost::this_thread::sleep_for(boost::chrono::milliseconds(std::min(slice, left).count()));
      slice = std::min(slice * 2, kLockSliceMax);
    }
  }

  // False when the file was broken (removed) since it was opened: its lock excludes nobody any more.
  bool IsCurrent() const {
    struct stat now {};
    return ::lstat(path_.c_str(), &now) == 0 && SameFile(now, st_);
  }

  // Removes the file when it is still the one this lock waited for, so the next operation makes a
  // new one that the holder does not hold.
  void Break() const {
    if (IsCurrent()) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  UniqueFd fd_;
  struct stat st_ {};
};

// Runs op under the lock. Without the timed lock a busy lock gives false; with it, a lock held for
// longer than `wait` is taken as stuck, broken, and taken anew.
template <class Op>
bool WithLock(const std::string& lockPath, int mode, std::chrono::milliseconds wait, Op op) {
  for (;;) {
    FileLock lock(lockPath);
    if ((mode & UpdateChannel::kTimedLock) == 0) {
      if (!lock.TryLock()) return false;
    } else if (!lock.LockFor(wait)) {
      TQ_LOG(warng) << L"The update channel lock " << tqagent::FromUtf8(lockPath) << L" was held for more than "
                    << wait.count() << L" ms; breaking it";
      lock.Break();
      continue;
    }
    if (!lock.IsCurrent()) continue;
    op();
    return true;
  }
}

// Opens the channel file without following a link, refusing anything but a plain file with one
// name: whoever could point the channel elsewhere would make the updater, which runs as root,
// read, truncate or append to that file. Owns nothing when the file is missing and not to be created.
UniqueFd OpenChannelFile(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0660));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT && (flags & O_CREAT) == 0) return UniqueFd();
    if (err == ELOOP) throw std::runtime_error("The update channel is a link: " + path);
    throw std::runtime_error("Cannot open the update channel " + path + ": " + ErrnoText(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    throw std::runtime_error("The update channel is not a plain file: " + path);
  }
  return fd;
}

// The file's first bytes, up to a whole record; empty when it is missing.
std::string ReadHead(const UniqueFd& file, const std::string& path) {
  if (!file.valid()) return std::string();
  constexpr size_t limit = UpdateChannel::kMaxRecordSize;
  std::string bytes(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::pread(file.get(), bytes.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("Cannot read the update channel " + path + ": " + ErrnoText(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Empties the file at `path`, when there is one.
void EmptyChannelFile(const std::string& path) {
  const UniqueFd file(OpenChannelFile(path, O_WRONLY));
  if (file.valid() && ::ftruncate(file.get(), 0) != 0) {
    throw std::runtime_error("Cannot clear the update channel " + path + ": " + ErrnoText(errno));
  }
}

// Puts the bytes of `file` from `offset` on in its place at `path`, as a whole: a crash leaves either
// the old file or the new one. The new file gets the old one's owner and mode.
void ReplaceWithRest(int file, const struct stat& st, size_t offset, const std::string& path) {
  const std::string next = path + ".next";
  ::unlink(next.c_str());
  UniqueFd out(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (!out.valid()) throw std::runtime_error("Cannot rewrite the update channel " + path + ": " + ErrnoText(errno));
  bool ok = (st.st_uid == ::geteuid() && st.st_gid == ::getegid()) || ::fchown(out.get(), st.st_uid, st.st_gid) == 0;
  ok = ok && ::fchmod(out.get(), st.st_mode & 0777) == 0 &&
       tqagent::CopyFileBytes(file, static_cast<off_t>(offset), out.get());
  if (ok && ::close(out.Release()) == 0 && ::rename(next.c_str(), path.c_str()) == 0) return;
  const int err = errno;
  ::unlink(next.c_str());
  throw std::runtime_error("Cannot rewrite the update channel " + path + ": " + ErrnoText(err));
}

// The message of the first record in `head` (the file's first bytes, up to a record's limit) and
// the record's length.
std::pair<Message::Ptr, size_t> ParseFirstRecord(const std::string& head, const std::string& path) {
  const size_t bar = head.find('|');
  const size_t end = bar == std::string::npos ? std::string::npos : head.find('\0', bar + 1);
  if (end == std::string::npos && head.size() == UpdateChannel::kMaxRecordSize) {
    throw std::runtime_error("The first record of the update channel is larger than " +
                             std::to_string(UpdateChannel::kMaxRecordSize) + " bytes: " + path);
  }
  if (bar == std::string::npos) throw std::runtime_error("The update channel holds no record: " + path);
  // The end of the file also ends a payload, as long as it has one.
  if (end == std::string::npos && bar + 1 == head.size()) {
    throw std::runtime_error("The record of the update channel is cut short: " + path);
  }
  const std::string type = head.substr(0, bar);
  const size_t payloadEnd = end == std::string::npos ? head.size() : end;
  Message::Ptr message = FindMessageFactory(type);
  if (!message) throw std::runtime_error("Unknown message type in the update channel: " + type);
  message->Deserialize(head.substr(bar + 1, payloadEnd - (bar + 1)));
  return {message, end == std::string::npos ? head.size() : end + 1};
}

}  // namespace

std::string ChannelLockPath(const std::string& channelPath) { return channelPath + ".lock"; }

void UpdateChannel::Open(const std::string& path, int mode) {
  namespace fs = std::filesystem;
  if (path.empty()) throw std::runtime_error("Unable to open unnamed channel.");
  {
    tqagent::MutexLock lock(&stateMutex_);
    if (state_.open) throw std::runtime_error("The channel is already open. To reopen, first close it.");
  }
  const fs::path given(path);
  fs::path directory = given.parent_path();
  if (!directory.empty()) {
    std::error_code ec;
    if (!fs::exists(directory, ec) || ec) {
      throw std::runtime_error("The directory for update channel does not exist: " + directory.string());
    }
    directory = fs::canonical(directory);
  }
  const std::string full = directory.empty() ? given.string() : (directory / given.filename()).string();
  if ((mode & (kRead | kWrite)) == 0) throw std::runtime_error("Cannot open the update channel " + full + ": no mode");
  UniqueFd file(OpenChannelFile(full, O_RDWR | O_CREAT | O_APPEND));

  tqagent::MutexLock lock(&stateMutex_);
  if (state_.open) throw std::runtime_error("The channel is already open. To reopen, first close it.");
  state_.path = full;
  state_.lockPath = ChannelLockPath(full);
  state_.mode = mode;
  state_.open = true;
}

UpdateChannel::State UpdateChannel::Snapshot() const {
  tqagent::MutexLock lock(&stateMutex_);
  return state_;
}

std::string UpdateChannel::GetPath() const { return Snapshot().path; }

bool UpdateChannel::Read(Message::Ptr& out) { return ReadRecord(out, true); }

bool UpdateChannel::ReadIfAny(Message::Ptr& out) {
  out.reset();
  return ReadRecord(out, false);
}

bool UpdateChannel::ReadRecord(Message::Ptr& out, bool emptyIsError) {
  const State state = Snapshot();
  if (!state.open || (state.mode & kRead) == 0) throw std::runtime_error("The channel is not open for reading.");
  Message::Ptr message;
  const bool locked = WithLock(state.lockPath, state.mode, lockWait_, [&] {
    const UniqueFd file(OpenChannelFile(state.path, O_RDONLY));
    const std::string head = ReadHead(file, state.path);
    if (head.empty()) {
      if (emptyIsError) throw std::runtime_error("The update channel is empty: " + state.path);
      return;
    }
    message = ParseFirstRecord(head, state.path).first;
  });
  if (locked && message) out = message;
  return locked;
}

bool UpdateChannel::Write(const Message& message) {
  const State state = Snapshot();
  if (!state.open || (state.mode & kWrite) == 0) throw std::runtime_error("The channel is not open for writing.");
  const std::string& type = message.GetTypeName();
  const std::string record = type + '|' + message.Serialize() + '\0';
  if (record.size() > kMaxRecordSize) {
    throw std::runtime_error("The message is too large for the update channel: " + std::to_string(record.size()) +
                             " bytes, at most " + std::to_string(kMaxRecordSize));
  }
  if (type.find('|') != std::string::npos || record.find('\0') != record.size() - 1) {
    throw std::runtime_error("The message cannot be written to the update channel: " + type);
  }
  return WithLock(state.lockPath, state.mode, lockWait_, [&] {
    const UniqueFd file(OpenChannelFile(state.path, O_WRONLY | O_CREAT | O_APPEND));
    struct stat st {};
    ::fstat(file.get(), &st);
    size_t done = 0;
    while (done < record.size()) {
      const ssize_t n = ::write(file.get(), record.data() + done, record.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : ENOSPC;
        // A record cut short would spoil every record behind it.
        if (::ftruncate(file.get(), st.st_size) != 0) {
          TQ_LOG(error) << L"Cannot take back a record cut short: " << tqagent::FromUtf8(state.path);
        }
        throw std::runtime_error("Cannot write to the update channel " + state.path + ": " + ErrnoText(err));
      }
      done += static_cast<size_t>(n);
    }
  });
}

bool UpdateChannel::Clear() {
  const State state = Snapshot();
  if (state.path.empty()) return false;
  return WithLock(state.lockPath, state.mode, lockWait_, [&] { EmptyChannelFile(state.path); });
}

bool UpdateChannel::RemoveFirstIf(const std::function<bool(const Message&)>& test) {
  const State state = Snapshot();
  if (state.path.empty()) return false;
  bool removed = false;
  WithLock(state.lockPath, state.mode, lockWait_, [&] {
    const UniqueFd file(OpenChannelFile(state.path, O_RDONLY));
    const std::string head = ReadHead(file, state.path);
    if (head.empty()) return;
    const auto [message, length] = ParseFirstRecord(head, state.path);
    if (!test(*message)) return;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
      throw std::runtime_error("Cannot read the update channel " + state.path + ": " + ErrnoText(errno));
    }
    if (static_cast<size_t>(st.st_size) <= length) {
      EmptyChannelFile(state.path);
    } else {
      ReplaceWithRest(file.get(), st, length, state.path);
    }
    removed = true;
  });
  return removed;
}

void UpdateChannel::Close() {
  tqagent::MutexLock lock(&stateMutex_);
  state_.open = false;
}

}  // namespace IPC
