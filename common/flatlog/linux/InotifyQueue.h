// One inotify descriptor plus an eventfd that wakes its reader: the change queue of the
// directory monitor.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tqagent {

// The inotify events that the watch flags of the directory monitor select.
uint32_t InotifyMaskFromFlags(uint32_t flags);

class InotifyQueue {
 public:
  struct Change {
    int wd;
    uint32_t mask;
    uint32_t cookie;
    std::string_view name;  // points into the read buffer; empty for the directory itself
  };
  enum : int { kChanges = 1, kWoken = 2 };

  InotifyQueue() = default;
  ~InotifyQueue() { Close(); }
  InotifyQueue(const InotifyQueue&) = delete;
  InotifyQueue& operator=(const InotifyQueue&) = delete;

  bool Open();  // false with errno set
  void Close();
  bool IsOpen() const { return inotifyFd_ >= 0; }

  // Watch descriptor, or -1 with errno set. The same directory always gets the same one.
  int AddWatch(const std::string& path, uint32_t mask);
  void RemoveWatch(int wd);

  // Waits up to timeoutMs (-1: no limit). Bits kChanges and kWoken; 0 on timeout; -1 on error.
  int Wait(int timeoutMs);
  void Wake();
  void ClearWake();

  // Reads what is pending and calls visit(const Change&) for each entry. False on a read error
  // (errno set); true, without calls, when nothing is pending.
  template <class Visit>
  bool Read(Visit&& visit) {
    const long n = ReadRaw();
    if (n < 0) return false;
    for (long at = 0; at + static_cast<long>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer_ + at);
      std::string_view name(ev->name, ev->len);
      name = name.substr(0, name.find('\0'));
      visit(Change{ev->wd, ev->mask, ev->cookie, name});
      at += static_cast<long>(sizeof(inotify_event)) + ev->len;
    }
    return true;
  }

 private:
  long ReadRaw();

  int inotifyFd_ = -1;
  int wakeFd_ = -1;
  alignas(inotify_event) char buffer_[64 * 1024];
};

}  // namespace tqagent
