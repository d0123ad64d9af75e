// Sends every queued event as one RFC 5424 line to a syslog receiver over TCP or TLS.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/syslog/SyslogConnection.h"
#include "common/transport/ConnectionOptions.h"
#include "common/transport/TransportBase.h"

namespace boost {
class thread;
}

namespace tqagent {

struct SyslogTransportTiming {
  SyslogTimeouts connection;
  // A connection that stayed up this long resets the back-off even when it delivered nothing.
  std::chrono::milliseconds stable{60000};
  std::chrono::milliseconds maxWait{15000};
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
  struct Control;

  void ControlThreadFunc();
  void Connect();
  void SendEvents();
  void OnStateChanged(SyslogConnection::State state);
  void OnSent(int64_t lastId, int32_t count);

  const std::wstring certFolder_;
  const Timing timing_;
  mutable std::mutex configMutex_;
  ConnectionOptions options_;
  // Only the control thread touches what follows, except where the control lock is named.
  std::shared_ptr<Control> control_;
  std::unique_ptr<boost::thread> thread_;
  std::unique_ptr<SyslogConnection> connection_;
  TransportQueue* queue_ = nullptr;
  ConnectionOptions runOptions_;
  int32_t backoff_ = 0;
  std::minstd_rand random_;
};

}  // namespace tqagent
