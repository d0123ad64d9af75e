// Sends every queued event as one RFC 5424 line to a syslog receiver over TCP or TLS.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/syslog/SyslogConnection.h"
#include "common/transport/ConnectionOptions.h"
#include "common/transport/TransportBase.h"
#include "common/utils/Mutex.h"

namespace boost {
class thread;
}

namespace tqagent {

struct SyslogTransportTiming {
  SyslogTimeouts connection;
  // A connection that stayed up this long resets the back-off even when it delivered nothing.
  std::chrono::milliseconds stable{60000};
  std::chrono::milliseconds maxWait{15000};
  // While batches keep coming, the sender looks for the next one after this instead of being woken
  // for each: a wake-up per batch costs the collecting thread more than the batch's own storing.
  std::chrono::microseconds busyPoll{1000};
  // One minute of the reconnect period.
  std::chrono::milliseconds minute{60000};
};

class SyslogTransport : public TransportBase {
 public:
  static constexpr int32_t kPlainPort = 514;
  static constexpr int32_t kTlsPort = 6514;
  static constexpr int32_t kMaxBackoff = 300;
  static constexpr int kSendBatch = 128;

  using Timing = SyslogTransportTiming;

  SyslogTransport(std::shared_ptr<EventStats> stats, const std::wstring& certFolder, Timing timing = Timing());
  ~SyslogTransport() override;

  std::wstring GetName() const override { return L"syslog"; }
  bool Configure(const Config& config) override;
  bool Start(TransportQueue* queue) override;
  void Stop() override;
  bool Reconfigure(const Config& config) override;
  std::string GetHost() const override;

  // Seconds to wait before the next attempt, from the back-off and a random number.
  static int32_t BackoffDelay(int32_t backoff, uint32_t random);
  static int32_t NextBackoff(int32_t backoff);

 private:
  // What the control thread waits on. Shared with the queue's callback, which may still run briefly
  // after the transport unregistered it.
  struct Control {
    Mutex mutex;
    CondVar condition;
    int32_t reconnectMinutes GUARDED_BY(mutex) = 30;
    int64_t connectTimeNs GUARDED_BY(mutex) = 0;
    bool connectedSinceAttempt GUARDED_BY(mutex) = false;
    // Set when a write of the current connection completed.
    std::atomic<bool> delivered{false};

    // The collectors call this for every batch they store: only a thread waiting for events is signalled.
    void Notify() EXCLUDES(mutex) {
      // The section orders this after a waiter's check; notifying after it leaves the woken
      // thread a free mutex instead of one it must wait for again.
      {
        MutexLock lock(&mutex);
        if (waiters == 0) return;
      }
      condition.SignalAll();
    }
    int32_t waiters GUARDED_BY(mutex) = 0;
  };

  void ControlThreadFunc();
  void Connect();
  void SendEvents();
  void OnStateChanged(SyslogConnection::State state);
  void OnSent(int64_t lastId, int32_t count);

  const std::wstring certFolder_;
  const Timing timing_;
  const std::shared_ptr<Control> control_;
  mutable Mutex configMutex_ ACQUIRED_BEFORE(control_->mutex);
  ConnectionOptions options_ GUARDED_BY(configMutex_);
  // Start and Stop change what follows while no control thread runs; the control thread and the
  // connection's callbacks touch it otherwise, under the control mutex where it says so.
  std::unique_ptr<boost::thread> thread_;
  std::unique_ptr<SyslogConnection> connection_;
  TransportQueue* queue_ = nullptr;
  ConnectionOptions runOptions_;
  int32_t backoff_ = 0;
  std::minstd_rand random_;
};

}  // namespace tqagent
