// One connection of the syslog transport: its own I/O thread resolves, connects (TCP or TLS), reads and
// discards what the receiver sends, and writes the messages in order. Used once, then replaced.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/transport/ConnectionOptions.h"

namespace tqagent {

struct SyslogRecord;

struct SyslogTimeouts {
  std::chrono::milliseconds handshake{60000};
  // A disconnect waits this long for an outstanding write before it closes the socket.
  std::chrono::milliseconds drain{10000};
  // One second of a postponement.
  std::chrono::milliseconds second{1000};
};

class SyslogConnection {
 public:
  enum State { DISCONNECTED = 0, CONNECTING = 1, CONNECTED = 2, READYTOSEND = 3, SENDING = 4, DISCONNECTING = 5 };

  static constexpr uint32_t kHighWatermark = 0x40000;
  static constexpr uint32_t kLowWatermark = 0x20000;
  // Lines queued behind a write go out together in the next one, up to about this size.
  static constexpr size_t kMaxWriteBytes = 0x10000;

  using Timeouts = SyslogTimeouts;
  using StateCallback = std::function<void(State)>;
  // The last event of a completed write and how many events it carried.
  using SentCallback = std::function<void(int64_t lastId, int32_t count)>;

  SyslogConnection(const ConnectionOptions& options, const std::wstring& certFolder, StateCallback onState,
                   SentCallback onSent, Timeouts timeouts = Timeouts());
  // Disconnects and waits for the connection thread.
  ~SyslogConnection();
  SyslogConnection(const SyslogConnection&) = delete;
  SyslogConnection& operator=(const SyslogConnection&) = delete;

  void Postpone(int32_t seconds);
  // Formats the record at once; false when disconnected or disconnecting.
  bool Send(int64_t eventId, const SyslogRecord& record);
  // The same in two steps from one thread: records queued are handed over together by Flush.
  bool Queue(int64_t eventId, const SyslogRecord& record);
  // Bytes queued and not yet flushed.
  size_t QueuedBytes() const;
  void Flush();
  void Disconnect();
  State GetState() const;

  static std::wstring StateName(int state);

 private:
  struct SendItem;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<SendItem> outgoing_;
};

}  // namespace tqagent
