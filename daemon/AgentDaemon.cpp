/*
 * Runs the agent's life around one worker thread. Start creates the storage, raises a
 * configuration-changed flag and launches the thread, which builds the queue and then waits for
 * that flag or for the next status report. A changed file or a server configuration raises the
 * flag; the thread merges both sources under configMutex_ and applies the result under
 * stateMutex_. Stop joins the thread first, then takes the parts down from the collectors to the
 * storage, and the updater last. stateMutex_ is taken before configMutex_ or uidMutex_.
 */
#include "daemon/AgentDaemon.h"

#include <signal.h>
#include <unistd.h>

#include <boost/thread/thread.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <stdexcept>

#include "common/core/Config.h"
#include "common/core/ConfigKeys.h"
#include "common/core/EventStats.h"
#include "common/flatlog/FileMonitor.h"
#include "common/parsers/ParserManager.h"
#include "common/storage/DbStorage.h"
#include "common/storage/EventQueue.h"
#include "common/syslog/SyslogTransport.h"
#include "common/update/UpdateHandler.h"
#include "common/update/UpdateHelper.h"
#include "common/utils/ErrorReport.h"
#include "common/utils/FileUtils.h"
#include "common/utils/Logger.h"
#include "common/utils/SystemInfo.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {
AgentDaemon* g_daemon = nullptr;
// The LL suffix makes the whole product 64-bit: 60,000,000,000 does not fit a 32-bit int.
constexpr int64_t kNsPerMinute = 60LL * 1000 * 1000 * 1000;
const wchar_t kConfigFileName[] = L"tqagent.ini";
const wchar_t kEffectiveConfigFileName[] = L"tqagent-effective.ini";
const wchar_t kUidProperty[] = L"uid";
}  // namespace

AgentDaemon::AgentDaemon(const std::wstring& dataDirectory, const std::wstring& logDirectory, CollectorFactory factory)
    : Daemon(dataDirectory, logDirectory),
      collectorFactory_(std::move(factory)),
      configWatcher_(std::make_unique<FileMonitor>([this] { OnConfigFileChanged(); }, 500)),
      stopRequester_([] { ::kill(::getpid(), SIGTERM); }) {}

AgentDaemon::~AgentDaemon() {
  // The thread works on this object's members and must end before they go. A daemon deleted
  // without Stop, as after an exception, relies on this join.
  StopMainThread();
  configWatcher_->Stop();
}

AgentDaemon* AgentDaemon::GetInstance(KnownFolder folder, const CollectorFactory& factory) {
  std::wstring base;
  if (!GetKnownFolderPath(folder, base)) throw std::runtime_error("Cannot get Application Data directory.");
  const std::wstring dataDirectory = JoinPath(base, GetProductDataSubfolder());
  // The first call decides: later calls get the same daemon, and their factory is ignored.
  if (!g_daemon) g_daemon = new AgentDaemon(dataDirectory, JoinPath(dataDirectory, L"log"), factory);
  g_daemon->SetName(L"tqagent");
  return g_daemon;
}

AgentDaemon* AgentDaemon::Instance() { return g_daemon; }

void AgentDaemon::DeleteInstance() {
  AgentDaemon* daemon = g_daemon;
  // Cleared before the delete, so that Instance() gives null while the destructor runs. A log
  // header written at that moment then leaves out the agent information instead of reading a
  // half-destroyed object.
  g_daemon = nullptr;
  delete daemon;
}

void AgentDaemon::Init(const std::vector<std::wstring>& startParameters) {
  if (initialised_.exchange(true)) return;
  Daemon::Init(startParameters);
  if (!collectorFactory_) throw std::bad_function_call();
  // Called without stateMutex_, since AddCollector takes it for each collector.
  collectorFactory_(*this);
}

void AgentDaemon::AddCollector(EventCollector::Ptr collector) {
  MutexLock lock(&stateMutex_);
  collectors_.push_back(std::move(collector));
}

void AgentDaemon::ForEachCollector(const std::function<void(EventCollector&)>& fn) {
  MutexLock lock(&stateMutex_);
  // The callback runs with stateMutex_ held, so it must not call AddCollector or ForEachCollector,
  // which would wait for the same mutex.
  for (const auto& collector : collectors_) fn(*collector);
}

void AgentDaemon::Start() {
  TQ_LOG(trace) << L"AgentDaemon start requested.";
  MutexLock lock(&stateMutex_);
  // The start time is set before the header handler is installed and the information logged,
  // because both print it.
  agentInfo_.SetStartTimeNow();
  Logger::SetFileOpenHandler(&WriteLogFileHeader);
  agentInfo_.Log();
  LogLibraryVersions();
  TQ_LOG(trace) << L"Data directory: " << GetDataDirectory();
  const std::wstring storageFolder = JoinPath(GetDataDirectory(), L"storage");
  // The database is the agent's alone, as its data folder is.
  for (const auto& line : MakePrivateFolder(storageFolder)) TQ_LOG(warng) << line;
  auto storage = std::make_shared<DbStorage>(storageFolder);
  storage->SetBookmarkMigrator(
      [this](const std::string& serverConfig, const std::list<Ver4Bookmark>& old, std::list<Bookmark>& converted) {
        const Config config(JoinPath(GetDataDirectory(), kConfigFileName), serverConfig);
        // ForEachCollector takes stateMutex_, which Start holds at this point. Start only
        // registers the migration; it has to run later, on a thread that does not hold the mutex.
        ForEachCollector([&](EventCollector& c) { c.UpdateBookmarksFromVer4(config, old, converted); });
      });
  {
    // GenerateAgentUid tests and uses storage_ under uidMutex_, so the pointer is also changed
    // under it, here and in Stop.
    MutexLock uidLock(&uidMutex_);
    storage_ = std::move(storage);
  }
  // Raises the flag by hand, so that the thread's first wait ends at once and a configuration is
  // applied without any file change.
  OnConfigFileChanged();
  configWatcher_->Start(GetDataDirectory(), kConfigFileName);
  TQ_LOG(trace) << L"Starting AgentDaemon configuration thread";
  // stateMutex_ is still held, so the new thread can begin its start-up, but its Configure waits
  // until Start has returned.
  mainThread_ = std::make_unique<boost::thread>([this] { Run(); });
}

void AgentDaemon::Stop() {
  TQ_LOG(trace) << L"AgentDaemon stop requested. Stopping configuration thread...";
  // Joined before stateMutex_ is taken: the thread may be in Configure waiting for that mutex, and
  // a join under it would never end.
  StopMainThread();
  MutexLock lock(&stateMutex_);
  configWatcher_->Stop();
  TQ_LOG(trace) << L"Stopping collectors...";
  // Collectors and transport were given a raw pointer to the queue, so both must be stopped before
  // queue_.reset() below.
  for (const auto& collector : collectors_) collector->Stop();
  TQ_LOG(trace) << L"All collectors stopped. Stopping transport...";
  if (transport_) {
    transport_->Stop();
    transport_.reset();
  }
  TQ_LOG(trace) << L"Transport stopped.";
  try {
    // The report reads the statistics and the storage, so it comes before they are released. The
    // transport is already gone, so no connection is filled in.
    WriteStatusReport();
  } catch (const std::exception& e) {
    // The storage must still be closed.
    TQ_LOG(error) << L"Cannot write the status report: " << FromUtf8(e.what());
  }
  TQ_LOG(trace) << L"Closing storage...";
  queue_.reset();
  {
    MutexLock uidLock(&uidMutex_);
    storage_.reset();
  }
  stats_.reset();
  if (updateHelper_) {
    // Last: the updater takes the stopped message as leave to back up the data folder.
    TQ_LOG(trace) << L"Stopping auto-updater...";
    updateHelper_->Stop();
  }
  TQ_LOG(trace) << L"AgentDaemon stopped successfully";
}

void AgentDaemon::StopMainThread() {
  // Without a thread there is nothing to do, so Stop and the destructor can both call this.
  if (!mainThread_) return;
  // Boost delivers the interruption at the thread's next interruption point; a configuration pass
  // under way may run on until it reaches one.
  mainThread_->interrupt();
  mainThread_->join();
  mainThread_.reset();
}

void AgentDaemon::OnConfigFileChanged() {
  MutexLock lock(&configMutex_);
  // The flag carries the news, not the signal: several changes before the next pass become one,
  // and a change that comes while nobody waits is still seen.
  configChanged_ = true;
  configCondition_.SignalAll();
}

void AgentDaemon::ApplyServerConfig(const std::string& hash, const std::string& text) {
  MutexLock lock(&configMutex_);
  // Saved before the flag is raised and under the same mutex, so the pass that follows reads this
  // text. The caller does not wait for that pass.
  if (storage_) storage_->SaveConfig(hash, text);
  configChanged_ = true;
  configCondition_.SignalAll();
}

std::string AgentDaemon::GetConfigHash() const {
  MutexLock lock(&configMutex_);
  return configHash_;
}

std::wstring AgentDaemon::GetCollectionState() const { return gate_.IsThrottled() ? L"Throttled" : L"Collecting"; }

// Nanoseconds until the next status report, never negative. With a period of 15 minutes, 4 minutes
// elapsed give 660,000,000,000 (11 minutes) and 20 minutes elapsed give 0, so the report is due at
// once. The period is read on each call, so a new one counts from the next wait.
int64_t AgentDaemon::TimeToNextStats() const {
  const int64_t elapsed = MonotonicNowNs() - cpuMeter_.LastReportNs();
  const int64_t period = statsPeriodMinutes_.load() * kNsPerMinute;
  return elapsed >= period ? 0 : period - elapsed;
}

void AgentDaemon::StartUpMainThread() {
  storage_->Init();
  stats_ = std::make_shared<EventStats>(60000, 5000);
  queue_ = std::make_unique<EventQueue>(storage_, stats_, &gate_);
  const std::wstring stored = storage_->GetProperty(kUidProperty);
  {
    // Scoped so that the mutex is free again before GetAgentUid below locks it. An empty value
    // means that no UID has been stored yet.
    MutexLock lock(&uidMutex_);
    agentUid_ = stored;
  }
  if (!stored.empty()) {
    TQ_LOG(trace) << L"Read from storage Agent UID: " << stored;
  } else {
    TQ_LOG(trace) << L"Agent UID:" << GetAgentUid();
  }
}

std::optional<Config> AgentDaemon::LoadConfiguration() {
  configMutex_.AssertHeld();
  std::string hash;
  std::string serverText;
  if (storage_->GetConfig(hash, serverText)) {
    TQ_LOG(trace) << L"Reading configuration received from server. Hash = " << FromUtf8(hash);
  } else {
    TQ_LOG(trace) << L"There's no config received from the server";
  }
  configHash_ = hash;
  Config config(JoinPath(GetDataDirectory(), kConfigFileName), serverText);
  // A file that cannot be read or parsed is not an empty one: what runs stays, with its effective file.
  if (config.LocalFileUnreadable() && configuredOnce_) return std::nullopt;
  config.DumpEffectiveConfig(JoinPath(GetDataDirectory(), kEffectiveConfigFileName));
  config.RemoveComments();
  return config;
}

void AgentDaemon::Configure(const Config& config) {
  TQ_LOG(trace) << L"AgentDaemon Configuring...";
  MutexLock lock(&stateMutex_);
  TQ_LOG(trace) << L"Configuring queue...";
  storage_->ApplyConfig(config);
  queue_->UpdateGate();
  // Ahead of the transport, because the handler compared and handed over below comes from this
  // client.
  ConfigureUpdateClient(config);
  // Bookmarks and parsers are dealt with before ConfigureAndStart, so that a collector does not
  // start on old bookmarks or earlier parser definitions.
  for (const auto& collector : collectors_) collector->CleanupBookmarks(config, *storage_);
  ParserManager::Configure(config);
  TQ_LOG(trace) << L"Configuring collectors...";
  for (const auto& collector : collectors_) collector->ConfigureAndStart(config, queue_.get());
  TQ_LOG(trace) << L"Configuring transport...";
  if (transport_) {
    const std::string oldHost = transport_->GetHost();
    // Reconfigure is asked only when the kind and the update handler stay; true means the connection stays.
    const bool handlerChanged = transport_->GetName() == L"cfapi" && transportHandler_ != GetUpdateHandler();
    if (transport_->GetName() != config.GetString(ConfigKeys::ServerProto) || handlerChanged ||
        !transport_->Reconfigure(config)) {
      transport_->Stop();
      transport_.reset();
      transport_ = CreateTransport(config);
      // The host decides, not the new transport object: a change from cfapi to syslog on the same
      // host keeps the statistics, another host clears them.
      if (transport_ && transport_->GetHost() != oldHost) {
        stats_->Reset();
        TQ_LOG(trace) << L"Server changed. Resetting all stats.";
      }
      TQ_LOG(trace) << L"Restarting transport...";
      if (transport_) transport_->Start(queue_.get());
    }
  } else {
    transport_ = CreateTransport(config);
    TQ_LOG(trace) << L"Starting transport...";
    if (transport_) transport_->Start(queue_.get());
  }
  TQ_LOG(trace) << L"AgentDaemon configured successfully";
}

void AgentDaemon::ConfigureUpdateClient(const Config& config) {
  if (config.GetBool(ConfigKeys::UpdateAutoUpdate)) {
    TQ_LOG(trace) << L"Auto update enabled...";
    if (!updateHelper_) {
      try {
        updateHelper_ = std::make_shared<UpdateHelper>(ToUtf8(JoinPath(GetDataDirectory(), L"update.dat")));
        updateHelper_->Start(config, storage_);
      } catch (const std::exception& e) {
        TQ_LOG(error) << L"Cannot start auto-updater: " << FromUtf8(e.what());
        // Dropping the client lets the configuration go on without updates, and the next pass that
        // still has auto update on tries again.
        updateHelper_.reset();
      }
    }
  } else {
    TQ_LOG(trace) << L"Auto update disabled...";
    updateHelper_.reset();
  }
  if (updateHelper_) {
    TQ_LOG(trace) << L"Reconfiguring update helper...";
    updateHelper_->Reconfigure(config, storage_);
  }
}

std::shared_ptr<CFApiTransport::UpdateHandler> AgentDaemon::GetUpdateHandler() {
  if (!updateHelper_) return nullptr;
  return updateHelper_->GetUpdateHandler();
}

std::shared_ptr<TransportBase> AgentDaemon::CreateTransport(const Config& config) {
  const std::wstring proto = config.GetString(ConfigKeys::ServerProto);
  std::shared_ptr<TransportBase> transport;
  // Cleared first, so that a syslog transport does not leave the handler of an earlier cfapi
  // transport behind.
  transportHandler_.reset();
  if (proto == L"syslog") {
    TQ_LOG(trace) << L"Creating syslog transport";
    transport = std::make_shared<SyslogTransport>(stats_, JoinPath(GetDataDirectory(), L"cert"));
  } else {
    if (proto != L"cfapi") {
      TQ_LOG(warng) << L"Config [server].proto has unknown value: " << proto;
    }
    TQ_LOG(trace) << L"Creating cfapi transport";
    CFApiAgentHooks hooks;
    // The hooks keep a bare pointer to the daemon, so the transport has to be stopped before the
    // daemon goes. None of them takes stateMutex_: Stop and Configure hold it while they stop the
    // transport, and a hook waiting for it could block them.
    hooks.getAgentUid = [this] { return GetAgentUid(); };
    hooks.regenerateAgentUid = [this] { RegenerateAgentUid(); };
    hooks.getConfigHash = [this] { return GetConfigHash(); };
    hooks.applyServerConfig = [this](const std::string& hash, const std::string& text) {
      ApplyServerConfig(hash, text);
    };
    transportHandler_ = GetUpdateHandler();
    transport = std::make_shared<CFApiTransport>(stats_, JoinPath(GetDataDirectory(), L"cert"), transportHandler_,
                                                 std::move(hooks));
  }
  transport->Configure(config);
  return transport;
}

// Reads the pointers without stateMutex_. While the thread runs, only that thread replaces them,
// and Stop does so after joining it; these are also the two callers.
void AgentDaemon::WriteStatusReport() {
  StatusReportSources sources;
  sources.meter = &cpuMeter_;
  sources.stats = stats_.get();
  sources.storage = storage_.get();
  sources.dataDirectory = GetDataDirectory();
  sources.collectionState = GetCollectionState();
  sources.agentUid = GetAgentUid();
  if (transport_) sources.connection = transport_->GetUrl();
  LogStatusReport(sources);
}

// The order is agentUid_, the machine's present answer, its last known answer, then a random UID.
// Remembering the last answer keeps the identity steady: if the source gives "M" once and nothing
// the next time, the second call still returns "M" and no random UID is made.
std::wstring AgentDaemon::GetAgentUid() {
  MutexLock lock(&uidMutex_);
  if (!agentUid_.empty()) return agentUid_;
  const std::wstring machine = machineIdSource_ ? machineIdSource_() : GetMachineId();
  if (!machine.empty()) {
    if (machine != machineUid_) machineUid_ = machine;
    return machine;
  }
  if (machineUid_.empty()) {
    GenerateAgentUid();
    return agentUid_;
  }
  return machineUid_;
}

void AgentDaemon::RegenerateAgentUid() {
  MutexLock lock(&uidMutex_);
  GenerateAgentUid();
}

void AgentDaemon::GenerateAgentUid() {
  boost::uuids::random_generator generator;
  agentUid_ = FromUtf8(boost::uuids::to_string(generator()));
  TQ_LOG(trace) << L"Generated new UID: " << agentUid_;
  // Without a storage the UID lives in memory only.
  if (storage_) storage_->SetProperty(kUidProperty, agentUid_);
}

void AgentDaemon::Run() {
  LogThreadStart("AgentDaemon Main", GetCurrentThreadId());
  TQ_LOG(trace) << L"AgentDaemon main thread started";
  try {
    // boost::thread_interrupted does not derive from std::exception, so a stop during start-up
    // needs its own handler and is not counted as a failure.
    StartUpMainThread();
  } catch (const boost::thread_interrupted&) {
    TQ_LOG(trace) << L"AgentDaemon main thread exited.";
    return;
  } catch (const std::exception& e) {
    ReportEventLogError(L"Cannot start AgentDaemon: " + FromUtf8(e.what()));
    TQ_LOG(error) << L"AgentDaemon - EXCEPTION: " << FromUtf8(e.what());
    // Without its queue the agent cannot work: stop rather than run doing nothing.
    startUpFailed_ = true;
    // Stop cannot be called from here, as it joins this very thread; the request goes out instead.
    // startUpFailed_ is set first, so that whoever acts on the request can see the cause.
    if (stopRequester_) stopRequester_();
    return;
  }

  bool startedLogged = false;
  for (;;) {
    // True while a pass can fail with the change flag still raised. An exception from
    // LoadConfiguration leads to a pause and another try; one from Configure comes after the flag
    // is cleared and is only logged until the next change.
    bool failedBeforeClear = false;
    try {
      boost::this_thread::interruption_point();
      ReleasableMutexLock lock(&configMutex_);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(TimeToNextStats());
      // WaitUntil gives false at the deadline. A wake-up without a change waits again for the same
      // deadline, so it does not postpone the report.
      while (!configChanged_ && configCondition_.WaitUntil(&configMutex_, deadline)) {
      }
      if (configChanged_) {
        failedBeforeClear = true;
        const std::optional<Config> config = LoadConfiguration();
        if (!config) {
          TQ_LOG(warng) << L"Keeping the current configuration: the configuration file cannot be read.";
          // With the flag down the next wait is a real one, so no pause is needed.
          configChanged_ = false;
          continue;
        }
        Logger::DebugLevel.exchange(config->GetInt(ConfigKeys::LoggingDebugLevel));
        statsPeriodMinutes_ = config->GetInt(ConfigKeys::LoggingStatsPeriod);
        // Cleared before the mutex is released: a change that arrives while Configure works raises
        // it again and gets its own pass.
        configChanged_ = false;
        failedBeforeClear = false;
        // Configure takes stateMutex_, which comes before configMutex_ in the lock order, so this
        // one has to be free by then.
        lock.Release();
        Configure(*config);
        configuredOnce_ = true;
        if (!startedLogged) {
          TQ_LOG(trace) << L"AgentDaemon started successfully";
          startedLogged = true;
        }
      } else {
        // configMutex_ is still held, so a change that arrives now waits until the report is
        // written.
        WriteStatusReport();
      }
    } catch (const boost::thread_interrupted&) {
      TQ_LOG(trace) << L"AgentDaemon main thread exited.";
      return;
    } catch (const std::exception& e) {
      TQ_LOG(error) << L"EXCEPTION caught on agent configure: " << FromUtf8(e.what());
    }
    if (failedBeforeClear) {
      // The flag is still set, so the next wait would return at once: pause, interruptibly.
      try {
        boost::this_thread::sleep_for(boost::chrono::milliseconds(retryPauseMs_.load()));
      } catch (const boost::thread_interrupted&) {
        TQ_LOG(trace) << L"AgentDaemon main thread exited.";
        return;
      }
    }
  }
}

}  // namespace tqagent
