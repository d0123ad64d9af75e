/*
 * Drives the server connection from a single control thread. Start launches the thread, which
 * connects when needed and otherwise lets NextJob choose one job per pass: status, configuration,
 * update information, sending or downloading. Failures reset the connection, which leads back to
 * DoConnectJob and its growing delay. Other threads reach it through the signals, the download
 * queue and the event queue's callback. A connection must be configured before Start, and Stop
 * gives it up.
 */
#include "common/cfapi/CFApiTransport.h"

#include <openssl/crypto.h>

#include <boost/thread/thread.hpp>
#include <ctime>

#include "common/core/EventStats.h"
#include "common/core/TransportQueue.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// Upper limit of the delay before the random part is subtracted, so the longest waits fall between
// 150 and 300.
constexpr int32_t kMaxBackoffSeconds = 300;

}  // namespace

CFApiTransport::CFApiTransport(std::shared_ptr<EventStats> stats, const std::wstring& certFolder,
                               std::shared_ptr<UpdateHandler> updateHandler, CFApiAgentHooks hooks, CFApiTiming timing)
    : CFApiTransportBase(std::move(stats), certFolder, std::move(hooks), std::move(timing)),
      updateHandler_(std::move(updateHandler)) {}

// The control thread uses this object, so it has to be joined before the members are destroyed.
CFApiTransport::~CFApiTransport() { Stop(); }

// Doubles the multiplier and returns a delay from the upper half of multiplier - 1, varied at
// random. Multipliers 1, 2, 4 and 8 give 0, 1, 2 to 3 and 4 to 7 seconds. At 512 the value 511 is
// capped to 300 and the multiplier stops growing, so it can't overflow.
int32_t CFApiTransport::ConnectDelay(int32_t& multiplier, uint32_t random) {
  const int32_t m = multiplier;
  int32_t o = m - 1;
  if (o < kMaxBackoffSeconds) {
    multiplier = 2 * m;
    if (m <= 1) return 0;
  } else {
    o = kMaxBackoffSeconds;
  }
  return o - static_cast<int32_t>(random % static_cast<uint32_t>(o / 2 + 1));
}

bool CFApiTransport::Start(TransportQueue* queue) {
  if (!connection_) {
    TQ_LOG(error) << L"Start [Error: _cfapiConnection not initialized."
                  << L" Call CFApiTransportBase::Configure first!]";
    return false;
  }
  if (thread_) {
    // Started again while running: one control thread only.
    thread_->interrupt();
    thread_->join();
    thread_.reset();
    if (queue_) queue_->ResetNewEventsCallback();
  }
  {
    // An earlier Stop leaves the flag set, and DoConnectJob would then give up every delayed
    // connection without trying.
    MutexLock lock(&signals_->mutex);
    signals_->stopping = false;
  }
  queue_ = queue;
  // An earlier transport may have read events that it never sent; the first unsent event is read first.
  queue_->Rewind();
  // The callback holds its own share of the signals and not this object, so it doesn't depend on
  // the transport's lifetime.
  std::shared_ptr<ControlSignals> signals = signals_;
  queue_->SetNewEventsCallback([signals] { signals->WakeControl(); });
  thread_ = std::make_unique<boost::thread>([this] { ControlThreadFunc(); });
  return true;
}

// Can be called repeatedly, since each part is released only if present. A later Start fails until
// a new connection is configured.
void CFApiTransport::Stop() {
  if (thread_) {
    // Requested before the waits are woken, so that the woken thread finds it at its next
    // interruption point.
    thread_->interrupt();
    {
      MutexLock lock(&signals_->mutex);
      signals_->stopping = true;
      signals_->control.SignalAll();
      signals_->connectWait.SignalAll();
    }
    thread_->join();
    thread_.reset();
  }
  // Detached only after the join, because the thread uses the queue until it ends.
  if (queue_) {
    queue_->ResetNewEventsCallback();
    queue_ = nullptr;
  }
  connection_.reset();
}

std::wstring CFApiTransport::GetAgentUid() { return hooks_.getAgentUid ? hooks_.getAgentUid() : std::wstring(); }

// Only queues the request. The transfer and the callback run on the control thread, once NextJob
// finds nothing more urgent.
void CFApiTransport::Download(const std::string& urlPath, const std::wstring& folder, const std::string& fileName,
                              DownloadCallback callback) {
  MutexLock lock(&downloadMutex_);
  downloads_.push_back(DownloadRequest{urlPath, folder, fileName, std::move(callback)});
}

bool CFApiTransport::IsDownloadQueued() {
  MutexLock lock(&downloadMutex_);
  return !downloads_.empty();
}

void CFApiTransport::ControlThreadFunc() {
  LogThreadStart("CFApiTransport", GetCurrentThreadId());
  generator_ = std::minstd_rand(static_cast<uint32_t>(std::time(nullptr)));
  // Times left from an earlier run of the thread must not postpone the first jobs of this one.
  lastSendMs_ = 0;
  lastStatusMs_ = 0;
  lastConfigMs_ = 0;
  try {
    for (;;) {
      boost::this_thread::interruption_point();
      // The inner catch keeps the thread alive after a failed job. boost::thread_interrupted
      // doesn't derive from std::exception, so it passes through to the outer catch and ends the
      // loop.
      try {
        const int64_t now = NowMs();
        const CurlConnection::State state = connection_->GetState();
        if (state == CurlConnection::Disconnected) {
          // The reconnect period counts from the start of the attempt, including any delay before
          // it.
          lastConnectionMs_ = now;
          DoConnectJob();
          continue;
        }
        if (state != CurlConnection::ReadyToSend) {
          // Left half-way by a failure: without a reset no job would run and no wait would end the pass.
          TQ_LOG_LIMITED(warng) << L"Connection found in state " << CurlConnection::StateName(state)
                                << L" between jobs. Resetting it.";
          connection_->Reset();
          continue;
        }
        switch (NextJob(now)) {
          case Job::Disconnect:
            DoDisconnectJob();
            break;
          case Job::Status:
            DoPostStatusJob();
            break;
          case Job::Config:
            DoConfigJob();
            break;
          case Job::UpdateInfo:
            DoGetUpdateInfoJob();
            break;
          case Job::Send:
            DoSendJob();
            break;
          case Job::Download:
            DoDownloadJob();
            break;
          case Job::None:
            break;
        }
      } catch (const std::exception& e) {
        TQ_LOG(trace) << L"CFApiTransport unexpected exception: " << FromUtf8(e.what()) << L"...Ignoring";
        if (connection_) connection_->Reset();
      }
    }
  } catch (const boost::thread_interrupted&) {
    TQ_LOG(trace) << L"CFApiTransport Control thread interrupted.";
  }
  // Frees the OpenSSL state of the calling thread, so it has to run here and not in Stop.
  OPENSSL_thread_stop();
  TQ_LOG(debug) << L"CFAPI Transport thread finished.";
}

// Works with the milliseconds left until each job, where zero or less means due. A status sent at
// 100000 with a period of 60000 has 30000 left at 130000. The order of the checks is the priority,
// so downloads wait until nothing else is due.
CFApiTransport::Job CFApiTransport::NextJob(int64_t now) {
  const int64_t status = lastStatusMs_ + timing_.statusPeriod.count() - now;
  const int64_t config = lastConfigMs_ + timing_.configPeriod.count() - now;
  const int64_t send = retryDelayMs_ + lastSendMs_ - now;
  MutexLock lock(&signals_->mutex);
  const int64_t reconnect = lastConnectionMs_ + options_.reconnectMinutes * timing_.minute.count() - now;
  if (reconnect <= 0) {
    TQ_LOG(debug) << L"Take a moment to disconnect...";
    return Job::Disconnect;
  }
  if (status <= 0) {
    TQ_LOG(debug) << L"Take a moment to post status...";
    return Job::Status;
  }
  if (config <= 0) {
    TQ_LOG(debug) << L"Take a moment to get config...";
    return Job::Config;
  }
  if (updateHandler_ && updateInfoRequested_) {
    TQ_LOG(debug) << L"Take a moment to get update info...";
    // Cleared before the job runs, so a failed request isn't repeated until a status reply asks
    // for it again.
    updateInfoRequested_ = false;
    return Job::UpdateInfo;
  }
  if (send <= 0 && queue_->HasEvents()) return Job::Send;
  if (IsDownloadQueued()) return Job::Download;
  TQ_LOG(debug) << L"ControlThreadFunc thread waiting...";
  // Sleeps until the nearest deadline: 30000 for status, 50000 for configuration and 2000 for a
  // send retry give 2000. When send is not positive the queue was empty, and new events end the
  // wait through the callback.
  int64_t wait = std::min(status, config);
  if (send > 0 && send < wait) wait = send;
  signals_->control.WaitFor(&signals_->mutex, std::chrono::milliseconds(wait));
  return Job::None;
}

void CFApiTransport::DoConnectJob() {
  const int32_t wait = ConnectDelay(backoffMultiplier_, Random());
  if (wait > 0) {
    TQ_LOG(trace) << L"DoConnectJob [Postpone connection by " << wait << L" sec]";
    using Clock = std::chrono::steady_clock;
    const std::chrono::milliseconds second = timing_.backoffSecond;
    const Clock::time_point begin = Clock::now();
    // A fixed deadline keeps early wake-ups from lengthening the delay; the loop simply waits for
    // the rest.
    const Clock::time_point deadline = begin + wait * second;
    const auto seconds = [&] { return (Clock::now() - begin) / second; };
    MutexLock lock(&signals_->mutex);
    while (!signals_->stopping && Clock::now() < deadline) {
      signals_->connectWait.WaitUntil(&signals_->mutex, deadline);
    }
    if (signals_->stopping) {
      TQ_LOG(trace) << L"DoConnectJob [Interrupted on " << seconds() << L" second]";
      // Returns without connecting; the interruption point at the top of the control loop then
      // ends the thread.
      return;
    }
    TQ_LOG(debug) << L"DoConnectJob [Woke up on " << seconds() << L" second]";
  }
  const std::wstring target =
      FromUtf8(connection_->GetOptions().host) + L":" + std::to_wstring(connection_->GetOptions().port);
  TQ_LOG(trace) << (connectionLost_ ? L"Re-connecting to server " : L"Connecting to server ") << target;
  int32_t httpCode = 0;
  connection_->Connect(httpCode);
  // Connecting can take long, so a stop requested meanwhile is honoured before any job starts.
  boost::this_thread::interruption_point();
  // The multiplier has already grown, so the next attempt waits longer.
  if (connection_->GetState() != CurlConnection::ReadyToSend) return;
  connected_ = true;
  if (connectionLost_) {
    connectionLost_ = false;
    TQ_LOG(trace) << L"Connection successfully restored";
  } else {
    TQ_LOG(trace) << L"Connection successfully established";
  }
  // Reports at once, because only an accepted status resets the back-off. A server that accepts
  // connections but fails the status request still meets growing delays.
  DoPostStatusJob();
}

void CFApiTransport::DoPostStatusJob() {
  TQ_LOG(debg2) << L"DoPostStatusJob: Started..";
  const int64_t now = NowMs();
  lastStatusMs_ = now;
  // Each source of data is optional; without its hook or handler the field keeps its default.
  StatusData data;
  if (stats_) stats_->GetSnapshot(data.statsAsOf, data.sentEvents, data.droppedEvents, data.eventRate);
  if (hooks_.getConfigHash) data.configHash = hooks_.getConfigHash();
  if (updateHandler_) data.packageType = updateHandler_->GetPackageType();
  StatusReply reply;
  if (connection_->ReportStatus(data, reply)) {
    if (reply.regenerateUid && hooks_.regenerateAgentUid) hooks_.regenerateAgentUid();
    if (!reply.configHash.empty()) {
      // A hash in the status reply also answers the configuration poll, so DoConfigJob is put off
      // by a full period.
      lastConfigMs_ = now;
      TQ_LOG(debug) << L"Received from server config hash = " << FromUtf8(reply.configHash);
      // Compared with the hash that was sent, so a configuration already in use isn't applied
      // again.
      if (reply.configHash != data.configHash) {
        TQ_LOG(trace) << L"Received new configuration from server... Going to apply...";
        if (hooks_.applyServerConfig) hooks_.applyServerConfig(reply.configHash, reply.config);
      }
    }
    backoffMultiplier_ = 1;
    if (updateHandler_ && !reply.availableVersion.empty()) {
      // The handler decides whether the version is of interest; NextJob picks the flag up on a
      // later pass.
      updateInfoRequested_ = updateHandler_->OnNewVersion(reply.availableVersion, reply.forced);
    }
  } else {
    connection_->Reset();
  }
  TQ_LOG(debg2) << L"DoPostStatusJob: Done!";
}

void CFApiTransport::DoConfigJob() {
  TQ_LOG(debg2) << L"DoConfigJob: Started..";
  lastConfigMs_ = NowMs();
  std::string text;
  // The current hash goes along with the request, and an empty result means that there is nothing
  // to apply.
  const std::string hash = connection_->Config(hooks_.getConfigHash ? hooks_.getConfigHash() : std::string(), text);
  if (!hash.empty()) {
    TQ_LOG(trace) << L"Received new configuration from server... Going to apply...";
    if (hooks_.applyServerConfig) hooks_.applyServerConfig(hash, text);
  }
  TQ_LOG(debg2) << L"DoConfigJob: Done!";
}

void CFApiTransport::DoGetUpdateInfoJob() {
  if (!updateHandler_) {
    TQ_LOG(warng) << L"Update handler is not set. Canceling update request.";
    return;
  }
  TQ_LOG(debg2) << L"DoGetUpdateInfoJob: Started..";
  PackageInfo info;
  if (connection_->UpdateInfo(updateHandler_->GetPackageType(), updateHandler_->GetVersion(), info)) {
    TQ_LOG(trace) << L"UpdateInfo received: available package version: " << info.verMajor << L"." << info.verMinor
                  << L"." << info.verRevision << L"." << info.verBuild << L" file: " << FromUtf8(info.fileName);
    // The handler receives the transport itself, whose Download queues the package for a later
    // pass.
    updateHandler_->OnPackageInfo(info, *this);
  }
  TQ_LOG(debg2) << L"DoGetUpdateInfoJob: Done!";
}

void CFApiTransport::DoDownloadJob() {
  TQ_LOG(debg2) << L"DoDownloadJob: Started..";
  {
    MutexLock lock(&downloadMutex_);
    if (!downloads_.empty()) {
      // Taken off the queue before the transfer, so a download that throws is not repeated on
      // every pass.
      const DownloadRequest request = std::move(downloads_.front());
      downloads_.pop_front();
      CurlConnection::DownloadResponse response;
      connection_->DownloadFile(request.urlPath, request.folder, request.fileName, response);
      if (request.callback) request.callback(response);
    }
  }
  TQ_LOG(debg2) << L"DoDownloadJob: Done!";
}

// A planned break: connectionLost_ stays untouched, and after an accepted status the multiplier is
// 1, so the next connection is made without delay.
void CFApiTransport::DoDisconnectJob() {
  connected_ = false;
  connection_->Reset();
}

}  // namespace tqagent
