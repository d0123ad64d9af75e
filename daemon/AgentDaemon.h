// The agent's daemon: owns the collectors, the event database, the statistics, the event queue,
// the update client and the transport, and starts, configures and stops them in a fixed order. All
// configuration happens on its main thread, "AgentDaemon Main".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/assembly/EventCollector.h"
#include "common/cfapi/CFApiTransport.h"
#include "common/service/Daemon.h"
#include "common/utils/CollectionGate.h"
#include "common/utils/Mutex.h"
#include "common/utils/linux/KnownFolders.h"
#include "daemon/AgentInfo.h"
#include "daemon/StatusReport.h"

namespace boost {
class thread;
}  // namespace boost

namespace tqagent {

class Config;
class DbStorage;
class EventQueue;
class EventStats;
class FileMonitor;
class TransportBase;
class UpdateHelper;

class AgentDaemon : public Daemon {
 public:
  using CollectorFactory = std::function<void(AgentDaemon&)>;
  using MachineIdSource = std::function<std::wstring()>;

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

  void AddCollector(EventCollector::Ptr collector) EXCLUDES(stateMutex_);
  void ForEachCollector(const std::function<void(EventCollector&)>& fn) EXCLUDES(stateMutex_);

  // The local configuration file changed: the main thread runs a configuration pass.
  void OnConfigFileChanged() EXCLUDES(configMutex_);
  // A configuration from the server: saved, then applied by the main thread.
  void ApplyServerConfig(const std::string& hash, const std::string& text) EXCLUDES(configMutex_);
  // Hash of the server configuration read at the last configuration pass.
  std::string GetConfigHash() const EXCLUDES(configMutex_);

  // The stored UID, else the machine's UUID, else a random one that is then stored.
  std::wstring GetAgentUid() EXCLUDES(uidMutex_);
  // A new random UID, stored; it wins over the machine's UUID from then on.
  void RegenerateAgentUid() EXCLUDES(uidMutex_);

  // "Throttled" while storage is full, else "Collecting".
  std::wstring GetCollectionState() const;
  int64_t TimeToNextStats() const;
  const AgentInfo& GetAgentInfo() const { return agentInfo_; }

  // True when the main thread could not start up; the daemon then asked for its own stop.
  bool StartUpFailed() const { return startUpFailed_; }
  // How the daemon asks for its own stop (default: SIGTERM to its own process).
  void SetStopRequester(std::function<void()> requester) { stopRequester_ = std::move(requester); }
  // Pause before a configuration pass that failed is tried again.
  void SetRetryPause(std::chrono::milliseconds pause) { retryPauseMs_ = pause.count(); }
  // Where the machine's UUID comes from (default: the cached system query).
  void SetMachineIdSource(MachineIdSource source) { machineIdSource_ = std::move(source); }

 protected:
  // Database schema and maintenance, statistics, queue and agent UID; on the main thread.
  virtual void StartUpMainThread();
  // Merges the local file with the saved server configuration and writes the effective file;
  // runs under the configuration mutex. Nothing when the local file cannot be read and a
  // configuration already runs: that one stays, and so does its effective file.
  virtual std::optional<Config> LoadConfiguration();
  // Applies the configuration in order: storage and queue, the update client, collectors (with
  // their bookmark clean-up and the parser definitions), transport. Runs under the state mutex only.
  virtual void Configure(const Config& config);

  // The update client's handler, given to each new HTTP transport; none while there is no update client.
  virtual std::shared_ptr<CFApiTransport::UpdateHandler> GetUpdateHandler() REQUIRES(stateMutex_);

  // For overrides of the hooks that run under it.
  Mutex& StateMutex() RETURN_CAPABILITY(stateMutex_) { return stateMutex_; }
  const std::shared_ptr<DbStorage>& GetStorage() const { return storage_; }
  EventQueue* GetQueue() const { return queue_.get(); }
  CollectionGate& GetGate() { return gate_; }

 private:
  void Run();
  void StopMainThread();
  void WriteStatusReport();
  void GenerateAgentUid() REQUIRES(uidMutex_);
  // Creates, starts, reconfigures or drops the update client by [update] auto_update.
  void ConfigureUpdateClient(const Config& config) REQUIRES(stateMutex_);
  std::shared_ptr<TransportBase> CreateTransport(const Config& config) REQUIRES(stateMutex_);

  CollectorFactory collectorFactory_;
  std::atomic<bool> initialised_{false};
  // Held while the parts are started, configured or stopped.
  Mutex stateMutex_;
  // Held while the configuration is read; a change is signalled under it.
  mutable Mutex configMutex_ ACQUIRED_AFTER(stateMutex_);
  CondVar configCondition_;
  Mutex uidMutex_ ACQUIRED_AFTER(stateMutex_);
  std::shared_ptr<EventStats> stats_;
  std::shared_ptr<DbStorage> storage_;
  std::unique_ptr<EventQueue> queue_;
  std::vector<EventCollector::Ptr> collectors_ GUARDED_BY(stateMutex_);
  // Present while automatic update is on; created by the first configuration that turns it on.
  std::shared_ptr<UpdateHelper> updateHelper_ GUARDED_BY(stateMutex_);
  std::shared_ptr<TransportBase> transport_;
  // The update handler that the HTTP transport was made with: another one needs another transport.
  std::shared_ptr<CFApiTransport::UpdateHandler> transportHandler_ GUARDED_BY(stateMutex_);
  std::string configHash_ GUARDED_BY(configMutex_);
  std::unique_ptr<boost::thread> mainThread_;
  bool configChanged_ GUARDED_BY(configMutex_) = false;
  // A configuration was applied; main thread only.
  bool configuredOnce_ = false;
  std::wstring agentUid_ GUARDED_BY(uidMutex_);
  std::wstring machineUid_ GUARDED_BY(uidMutex_);
  AgentInfo agentInfo_;
  CpuMeter cpuMeter_;
  std::atomic<int> statsPeriodMinutes_{15};
  CollectionGate gate_;
  std::unique_ptr<FileMonitor> configWatcher_;
  std::atomic<bool> startUpFailed_{false};
  std::function<void()> stopRequester_;
  // Set while the main thread may be pausing.
  std::atomic<int64_t> retryPauseMs_{10000};
  MachineIdSource machineIdSource_;
};

}  // namespace tqagent
