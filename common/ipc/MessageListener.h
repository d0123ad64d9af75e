// Watches the update channel on a thread of its own and hands the first record's message to the
// handler registered for its type. It never removes a record that a handler took: the handlers
// decide when the channel is cleared. It empties the channel only when a record cannot be read or
// its handler fails, and leaves a record without a handler in place.
// Threads: the listener thread (reads, runs handlers without the handlers lock); RegisterHandler
// from any thread; Start and Stop from the owner's thread, one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/ipc/Message.h"
#include "common/utils/Mutex.h"

namespace boost {
class thread;
}

namespace IPC {

class ChannelWatch;

class MessageListener {
 public:
  using Handler = std::function<void(const Message::Ptr&)>;
  static constexpr std::chrono::milliseconds kPollPeriod{5000};

  // The file is looked at whenever it changes, and at the latest every pollPeriod.
  explicit MessageListener(const std::string& channelPath, std::chrono::milliseconds pollPeriod = kPollPeriod);
  ~MessageListener();
  MessageListener(const MessageListener&) = delete;
  MessageListener& operator=(const MessageListener&) = delete;

  // Replaces an earlier handler of the type.
  void RegisterHandler(const std::string& typeName, const Handler& handler) EXCLUDES(handlersMutex_);
  void Start();
  // Interrupts the thread and waits for its end; no handler runs afterwards.
  void Stop();
  // The thread body.
  void Listen();

 private:
  bool Dispatch(const Message::Ptr& message) EXCLUDES(handlersMutex_);

  const std::string channelPath_;
  const std::chrono::milliseconds pollPeriod_;
  // Owner's thread only.
  std::unique_ptr<boost::thread> thread_;
  bool running_ = false;
  // Made by Start before the thread runs, released by Stop after it ended.
  std::unique_ptr<ChannelWatch> watch_;
  tqagent::Mutex handlersMutex_;
  std::map<std::string, Handler> handlers_ GUARDED_BY(handlersMutex_);
};

}  // namespace IPC
