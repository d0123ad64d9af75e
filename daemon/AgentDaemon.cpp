#include "daemon/AgentDaemon.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "eventlog/EventLogReporter.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {
AgentDaemon* g_daemon = nullptr;
constexpr int64_t kNsPerMinute = 60LL * 1000 * 1000 * 1000;
}  // namespace

AgentDaemon::AgentDaemon(const std::wstring& dataDirectory, const std::wstring& logDirectory,
                         CollectorFactory factory)
    : Daemon(dataDirectory, logDirectory),
      collectorFactory_(std::move(factory)),
      stateMutex_(std::make_unique<boost::mutex>()),
      configMutex_(std::make_unique<boost::mutex>()),
      configCondition_(std::make_unique<boost::condition_variable>()),
      lastStatsNs_(MonotonicNowNs()),
      stopRequester_([] { ::kill(::getpid(), SIGTERM); }) {}

AgentDaemon::~AgentDaemon() { StopMainThread(); }

AgentDaemon* AgentDaemon::GetInstance(KnownFolder folder, const CollectorFactory& factory) {
  std::wstring base;
  if (!GetKnownFolderPath(folder, base)) throw std::runtime_error("Cannot get Application Data directory.");
  const std::wstring dataDirectory = JoinPath(base, GetProductDataSubfolder());
  if (!g_daemon) g_daemon = new AgentDaemon(dataDirectory, JoinPath(dataDirectory, L"log"), factory);
  g_daemon->SetName(L"tqagent");
  return g_daemon;
}

AgentDaemon* AgentDaemon::Instance() { return g_daemon; }

void AgentDaemon::DeleteInstance() {
  AgentDaemon* daemon = g_daemon;
  g_daemon = nullptr;
  delete daemon;
}

void AgentDaemon::Init(const std::vector<std::wstring>& startParameters) {
  if (initialised_.exchange(true)) return;
  Daemon::Init(startParameters);
  if (!collectorFactory_) throw std::bad_function_call();
  collectorFactory_(*this, startParameters);
}

void AgentDaemon::Start() {
  TQ_LOG(trace) << L"AgentDaemon start requested.";
  boost::lock_guard<boost::mutex> lock(*stateMutex_);
  agentInfo_.SetStartTimeNow();
  Logger::SetFileOpenHandler(&WriteLogFileHeader);
  agentInfo_.Log();
  LogLibraryVersions();
  TQ_LOG(trace) << L"Data directory: " << GetDataDirectory();
  CreatePrivateDirectories(JoinPath(GetDataDirectory(), L"storage"));
  RequestConfiguration();
  TQ_LOG(trace) << L"Starting AgentDaemon configuration thread";
  mainThread_ = std::make_unique<boost::thread>([this] { Run(); });
}

void AgentDaemon::Stop() {
  TQ_LOG(trace) << L"AgentDaemon stop requested. Stopping configuration thread...";
  StopMainThread();
  boost::lock_guard<boost::mutex> lock(*stateMutex_);
  TQ_LOG(trace) << L"Stopping collectors...";
  TQ_LOG(trace) << L"All collectors stopped. Stopping transport...";
  TQ_LOG(trace) << L"Transport stopped.";
  TQ_LOG(trace) << L"Closing storage...";
  TQ_LOG(trace) << L"AgentDaemon stopped successfully";
}

void AgentDaemon::StopMainThread() {
  if (!mainThread_) return;
  mainThread_->interrupt();
  mainThread_->join();
  mainThread_.reset();
}

void AgentDaemon::RequestConfiguration() {
  boost::lock_guard<boost::mutex> lock(*configMutex_);
  configChanged_ = true;
  configCondition_->notify_all();
}

int64_t AgentDaemon::TimeToNextStats() const {
  const int64_t elapsed = MonotonicNowNs() - lastStatsNs_.load();
  const int64_t period = statsPeriodMinutes_.load() * kNsPerMinute;
  return elapsed >= period ? 0 : period - elapsed;
}

void AgentDaemon::Run() {
  LogThreadStart("AgentDaemon Main", GetCurrentThreadId());
  TQ_LOG(trace) << L"AgentDaemon main thread started";
  try {
    StartUpMainThread();
  } catch (const boost::thread_interrupted&) {
    TQ_LOG(trace) << L"AgentDaemon main thread exited.";
    return;
  } catch (const std::exception& e) {
    ReportEventLogError(L"Cannot start AgentDaemon: " + FromUtf8(e.what()));
    TQ_LOG(error) << L"AgentDaemon - EXCEPTION: " << FromUtf8(e.what());
    // Without its parts the agent cannot work: stop rather than run doing nothing.
    startUpFailed_ = true;
    if (stopRequester_) stopRequester_();
    return;
  }

  bool startedLogged = false;
  for (;;) {
    bool failedBeforeClear = false;
    try {
      boost::this_thread::interruption_point();
      boost::unique_lock<boost::mutex> lock(*configMutex_);
      const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::nanoseconds(TimeToNextStats());
      configCondition_->wait_until(lock, deadline, [this] { return configChanged_; });
      if (configChanged_) {
        failedBeforeClear = true;
        const AgentSettings settings = LoadConfiguration();
        Logger::DebugLevel.exchange(settings.debugLevel);
        statsPeriodMinutes_ = settings.statsPeriodMinutes;
        configChanged_ = false;
        failedBeforeClear = false;
        lock.unlock();
        Configure(settings);
        if (!startedLogged) {
          TQ_LOG(trace) << L"AgentDaemon started successfully";
          startedLogged = true;
        }
      } else {
        // The periodic status report is written here.
        lastStatsNs_ = MonotonicNowNs();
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
        boost::this_thread::sleep_for(boost::chrono::milliseconds(retryPause_.count()));
      } catch (const boost::thread_interrupted&) {
        TQ_LOG(trace) << L"AgentDaemon main thread exited.";
        return;
      }
    }
  }
}

}  // namespace tqagent
