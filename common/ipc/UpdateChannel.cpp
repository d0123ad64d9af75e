#include "common/ipc/UpdateChannel.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "common/utils/Logger.h"
#include "common/utils/UniqueFd.h"
#include "common/utils/Utf8.h"

namespace IPC {

namespace {

namespace bip = boost::interprocess;
using Clock = std::chrono::steady_clock;
using tqagent::UniqueFd;

// A semaphore's name becomes the file "sem.<name>" of a file system with 255-byte names.
constexpr size_t kMaxMutexName = 251;
// Lock waits are cut into slices so that an interrupted listener stops promptly.
constexpr std::chrono::milliseconds kLockSlice{50};

std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

// Holds the cross-process mutex for one operation; the mutex object is opened anew each time.
class NamedLock {
 public:
  explicit NamedLock(const std::string& name) {
    try {
      bip::permissions permissions;
      permissions.set_permissions(0660);
      mutex_.emplace(bip::open_or_create, name.c_str(), permissions);
    } catch (const bip::interprocess_exception& e) {
      throw std::runtime_error("Cannot open the update channel lock " + name + ": " + e.what());
    }
  }
  ~NamedLock() {
    if (held_) mutex_->unlock();
  }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  bool TryLock() { return held_ = mutex_->try_lock(); }

  bool LockFor(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      boost::this_thread::interruption_point();
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      const auto slice = std::min<std::chrono::microseconds>(left, kLockSlice);
      // Timed waits of the named mutex take an absolute UTC time.
      const auto until =
          boost::posix_time::microsec_clock::universal_time() + boost::posix_time::microseconds(slice.count());
      if (mutex_->timed_lock(until)) return held_ = true;
    }
  }

 private:
  std::optional<bip::named_mutex> mutex_;
  bool held_ = false;
};

// Runs op under the lock. Without the timed lock a busy lock gives false; with it, a lock held for
// longer than `wait` is taken as left behind by a process that ended, removed, and taken anew.
template <class Op>
bool WithLock(const std::string& name, int mode, std::chrono::milliseconds wait, Op op) {
  for (;;) {
    NamedLock lock(name);
    if ((mode & UpdateChannel::kTimedLock) == 0) {
      if (!lock.TryLock()) return false;
      op();
      return true;
    }
    if (lock.LockFor(wait)) {
      op();
      return true;
    }
    TQ_LOG(warng) << L"The update channel lock " << tqagent::FromUtf8(name) << L" was held for more than "
                  << wait.count() << L" ms; breaking it";
    bip::named_mutex::remove(name.c_str());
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

// Up to `limit` bytes from the start of the file.
std::string ReadHead(int fd, const std::string& path, size_t limit) {
  std::string bytes(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::pread(fd, bytes.data() + got, limit - got, static_cast<off_t>(got));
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

std::string Digest(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace

std::string ChannelMutexName(const std::string& path) {
  std::string name = path;
  std::replace(name.begin(), name.end(), '/', '|');
  std::replace(name.begin(), name.end(), '\\', '|');
  if (name.size() > kMaxMutexName) name = "tq-channel-" + Digest(name);
  return name;
}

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
  state_.mutexName = ChannelMutexName(full);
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
  const bool locked = WithLock(state.mutexName, state.mode, lockWait_, [&] {
    const UniqueFd file(OpenChannelFile(state.path, O_RDONLY));
    const std::string head = file.get() < 0 ? std::string() : ReadHead(file.get(), state.path, kMaxRecordSize);
    if (head.empty()) {
      if (emptyIsError) throw std::runtime_error("The update channel is empty: " + state.path);
      return;
    }
    const size_t bar = head.find('|');
    const size_t end = bar == std::string::npos ? std::string::npos : head.find('\0', bar + 1);
    if (end == std::string::npos && head.size() == kMaxRecordSize) {
      throw std::runtime_error("The first record of the update channel is larger than " +
                               std::to_string(kMaxRecordSize) + " bytes: " + state.path);
    }
    if (bar == std::string::npos) throw std::runtime_error("The update channel holds no record: " + state.path);
    // The end of the file also ends a payload, as long as it has one.
    if (end == std::string::npos && bar + 1 == head.size()) {
      throw std::runtime_error("The record of the update channel is cut short: " + state.path);
    }
    const std::string type = head.substr(0, bar);
    const std::string payload = head.substr(bar + 1, (end == std::string::npos ? head.size() : end) - (bar + 1));
    message = FindMessageFactory(type);
    if (!message) throw std::runtime_error("Unknown message type in the update channel: " + type);
    message->Deserialize(payload);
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
  return WithLock(state.mutexName, state.mode, lockWait_, [&] {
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
  return WithLock(state.mutexName, state.mode, lockWait_, [&] {
    const UniqueFd file(OpenChannelFile(state.path, O_WRONLY));
    if (file.get() >= 0 && ::ftruncate(file.get(), 0) != 0) {
      throw std::runtime_error("Cannot clear the update channel " + state.path + ": " + ErrnoText(errno));
    }
  });
}

void UpdateChannel::Close() {
  tqagent::MutexLock lock(&stateMutex_);
  state_.open = false;
}

}  // namespace IPC
