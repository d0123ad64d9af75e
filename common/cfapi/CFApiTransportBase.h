// The part of the server API transport that does not depend on its schedule: the [server] options, the
// HTTP connection, and the send job that packs queued events into one gzipped {"messages":[...]} batch
// sized to what the server accepts. Events leave the queue only when their batch is accepted or when they
// are deliberately dropped (counted); every other outcome puts the queue's cursor back so that they are
// read again. Threads: Configure, Reconfigure and GetHost run on the daemon's thread; everything else runs
// on the owner's control thread. It never talks to the server on its own: the subclass's schedule does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "common/cfapi/CurlConnection.h"
#include "common/transport/ConnectionOptions.h"
#include "common/transport/TransportBase.h"
#include "common/utils/Mutex.h"

namespace tqagent {

class Event;
class JsonMsg;

// The byte limit of a batch: it grows by half after seven accepted batches that were each at least half
// full, shrinks to a third of a batch that the server could not take, and never leaves [kFloor, maximum].
// The maximum only ever falls (to the floor, when the server answers 413). Control thread only.
class BatchSizeController {
 public:
  static constexpr uint32_t kMaximum = 1021952;
  static constexpr uint32_t kStart = 340650;
  static constexpr uint32_t kFloor = 100352;

  uint32_t Maximum() const { return maximum_; }
  uint32_t Limit() const { return limit_; }
  int32_t Fills() const { return fills_; }

  // After an accepted batch of `length` bytes.
  void IncreaseBatchSize(size_t length);
  // After a batch of `length` bytes that got no reply or a server error.
  void DecreaseBatchSize(size_t length);
  // After 413: the maximum falls to the floor for good.
  void LowerMaximumToFloor();

 private:
  uint32_t maximum_ = kMaximum;
  uint32_t limit_ = kStart;
  int32_t fills_ = 0;
};

// Time, chance and the limits of the schedule; tests shorten and script them.
struct CFApiTiming {
  // Monotonic milliseconds; empty: the system's coarse monotonic clock.
  std::function<int64_t()> clock;
  // The back-off's random numbers; empty: a generator started from the time at which the control thread starts.
  std::function<uint32_t()> random;
  // One second of a connection back-off.
  std::chrono::milliseconds backoffSecond{1000};
  std::chrono::milliseconds statusPeriod{30000};
  std::chrono::milliseconds configPeriod{30000};
  // One minute of the `reconnect` period.
  std::chrono::milliseconds minute{60000};
  // How often a delivery that waits behind one refused event says so.
  std::chrono::milliseconds waitingReportPeriod{60000};
  CurlLimits limits;
};

// What the transport asks of the agent that runs it; each may be empty (no daemon).
struct CFApiAgentHooks {
  std::function<std::wstring()> getAgentUid;
  std::function<void()> regenerateAgentUid;
  std::function<std::string()> getConfigHash;
  // A configuration from the server, with its hash: saved and applied by the daemon's main thread.
  std::function<void(const std::string& hash, const std::string& text)> applyServerConfig;
};

class CFApiTransportBase : public TransportBase {
 public:
  static constexpr int32_t kPlainPort = 9000;
  static constexpr int32_t kTlsPort = 9543;
  // A batch closes this long after the previous send; a batch clock older than the stale time restarts.
  static constexpr int64_t kBatchCloseMs = 5000;
  static constexpr int64_t kBatchClockStaleMs = 10000;
  // How long a job waits for more events, and in which steps.
  static constexpr int64_t kWaitForMoreMs = 100;
  static constexpr int64_t kWaitStepMs = 20;

  CFApiTransportBase(std::shared_ptr<EventStats> stats, const std::wstring& certFolder, CFApiAgentHooks hooks,
                     CFApiTiming timing);
  ~CFApiTransportBase() override;

  std::wstring GetName() const override { return L"cfapi"; }
  // Reads the options and creates the connection; before Start, or after Stop.
  bool Configure(const Config& config) override;
  // Takes a new reconnect period at once; true when nothing else of the connection settings changed.
  bool Reconfigure(const Config& config) override;
  std::string GetHost() const override;
  // The agent identifier that the requests carry.
  virtual std::wstring GetAgentUid() = 0;

  // One batch: read, packed, sent, and then removed from the queue or read again.
  void DoSendJob();

  const BatchSizeController& Batch() const { return batch_; }

 protected:
  // What the control thread waits on; shared with the queue's wake-up callback, which may run once more
  // after the transport has unregistered it.
  struct ControlSignals {
    Mutex mutex;
    CondVar control;
    CondVar connectWait;
    // Stop has begun: back-off waits end.
    bool stopping GUARDED_BY(mutex) = false;

    void WakeControl() {
      MutexLock lock(&mutex);
      control.SignalAll();
    }
  };

  void CreateConnection();
  void OnConnectionStateChanged(CurlConnection::State state);
  void OnIngestResult(int64_t lastId, int32_t count, int32_t ingested);

  int64_t NowMs() const;
  uint32_t Random();
  // The multiplier after a server error: the next connection waits 5 to 14 seconds.
  int32_t ServerErrorBackoff() { return static_cast<int32_t>(Random() % 6 + 10); }

  const std::wstring certFolder_;
  const CFApiAgentHooks hooks_;
  const CFApiTiming timing_;
  const std::shared_ptr<ControlSignals> signals_;
  ConnectionOptions options_ GUARDED_BY(signals_->mutex);

  // Created by Configure, deleted by Stop; used by the control thread between them.
  std::unique_ptr<CurlConnection> connection_;
  TransportQueue* queue_ = nullptr;

  // The schedule: control thread only.
  int32_t backoffMultiplier_ = 1;
  int32_t retryDelayMs_ = 0;
  int64_t lastSendMs_ = 0;
  int64_t lastStatusMs_ = 0;
  int64_t lastConfigMs_ = 0;
  int64_t lastConnectionMs_ = 0;
  bool connectionLost_ = false;
  bool connected_ = false;
  // Used when the timing brings no random source; started anew by the control thread.
  std::minstd_rand generator_;

 private:
  // The event's JSON form appended to the body; false (logged) when it has none.
  bool AppendEvent(const Event& event, std::string& body);
  // Removes the first event of a batch that can never be sent, and counts it.
  void DropEvent(const Event& event);
  void CheckIngestResult(bool accepted, int32_t httpCode, const std::string& errorText, bool drop, int32_t count,
                         int64_t lastId, size_t bodyLength, bool atFloor, const Event& first);
  // The server refused the batch's only event as too large; its body is still in body_.
  void OnRefusedAlone(const Event& event, size_t bodyLength);
  // Sends the event after the refused one alone when its body is smaller both unpacked and as sent; true when
  // the server took it (or dropped it as malformed): the refused event has left the queue with it.
  bool SmallerNextTaken(size_t bodyLength);

  BatchSizeController batch_;
  // Events up to this identifier go one per batch: they were in a batch at the floor that the server
  // refused as too large, or the server refused the event itself alone.
  int64_t singleEventsThroughId_ = 0;
  // When delivery last said that it waits behind one event; none yet.
  std::optional<int64_t> waitReportedMs_;
  // Reused from job to job: reserved once at the maximum, and one message for every event.
  std::string body_;
  std::unique_ptr<JsonMsg> json_;
};

}  // namespace tqagent
