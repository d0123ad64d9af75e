// The agent's daemon: starts, configures and stops the agent's parts in a fixed order. All
// configuration happens on its main thread, "AgentDaemon Main".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/service/Daemon.h"
#include "common/utils/linux/KnownFolders.h"
#include "daemon/AgentInfo.h"

namespace boost {
class thread;
class mutex;
class condition_variable;
}  // namespace boost

namespace tqagent {

class AgentDaemon : public Daemon {
 public:
  using CollectorFactory = std::function<void(AgentDaemon&, const std::vector<std::wstring>&)>;

  AgentDaemon(const std::wstring& dataDirectory, const std::wstring& logDirectory, CollectorFactory factory);
  ~AgentDaemon() override;

  // The process's daemon, created on the first call with the folders below `folder`.
  // Throws std::runtime_error when the folder cannot be told.
  static AgentDaemon* GetInstance(KnownFolder folder, const CollectorFactory& factory);
  static AgentDaemon* Instance();
  static void DeleteInstance();

  // Once per daemon, also when the first call failed.
  void Init(const std::vector<std::wstring>& startParameters) override;
  void Start() override;
  void Stop() override;

  // Due a configuration pass: the main thread runs one as soon as it can.
  void RequestConfiguration();
  int64_t TimeToNextStats() const;
  const AgentInfo& GetAgentInfo() const { return agentInfo_; }

  // True when the main thread could not start up; the daemon then asked for its own stop.
  bool StartUpFailed() const { return startUpFailed_; }
  // How the daemon asks for its own stop (default: SIGTERM to its own process).
  void SetStopRequester(std::function<void()> requester) { stopRequester_ = std::move(requester); }
  // Pause before a configuration pass that failed is tried again.
  void SetRetryPause(std::chrono::milliseconds pause) { retryPause_ = pause; }

 protected:
  // What a configuration pass takes from the merged configuration.
  struct AgentSettings {
    int32_t debugLevel = 0;
    int statsPeriodMinutes = 15;
  };

  // Runs on the main thread before its first configuration pass.
  virtual void StartUpMainThread() {}
  // Reads the configuration (local file merged with the server's) and writes the effective file;
  // runs under the configuration mutex. Without a configuration file the defaults apply.
  virtual AgentSettings LoadConfiguration() { return AgentSettings(); }
  // Configures the agent's parts; runs without the configuration mutex.
  virtual void Configure(const AgentSettings& settings) {}

 private:
  void Run();
  void StopMainThread();

  CollectorFactory collectorFactory_;
  std::atomic<bool> initialised_{false};
  std::unique_ptr<boost::mutex> stateMutex_;
  std::unique_ptr<boost::mutex> configMutex_;
  std::unique_ptr<boost::condition_variable> configCondition_;
  std::unique_ptr<boost::thread> mainThread_;
  bool configChanged_ = false;
  AgentInfo agentInfo_;
  std::atomic<int64_t> lastStatsNs_;
  std::atomic<int> statsPeriodMinutes_{15};
  std::atomic<bool> startUpFailed_{false};
  std::function<void()> stopRequester_;
  std::chrono::milliseconds retryPause_{10000};
};

}  // namespace tqagent
