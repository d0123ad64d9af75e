// Change notification for the update channel file: the listener's wait ends as soon as the file is
// written or replaced, or when another thread wakes it. Without inotify (limits reached) the wait
// simply lasts its whole period. One waiting thread; Wake may be called from any thread.
#pragma once

#include <chrono>
#include <string>

namespace IPC {

class ChannelWatch {
 public:
  explicit ChannelWatch(const std::string& channelPath);
  ~ChannelWatch();
  ChannelWatch(const ChannelWatch&) = delete;
  ChannelWatch& operator=(const ChannelWatch&) = delete;

  // Returns when the file changed, Wake was called or the period ran out.
  void Wait(std::chrono::milliseconds period);
  void Wake();

 private:
  // Drains the notifications; true when one concerns the channel file.
  bool ChannelChanged();

  std::string fileName_;
  int inotifyFd_ = -1;
  int wakeFd_ = -1;
};

}  // namespace IPC
