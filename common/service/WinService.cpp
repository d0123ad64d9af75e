/*
 * Takes a Daemon through its life as a service. RunServiceDispatcher gets two callbacks:
 * ServiceMain runs Init, Start, a wait and Stop in that order, while ControlHandler turns a stop
 * or shutdown request into the signal that ends the wait. They meet in stopSignalled_, guarded by
 * stopMutex_.
 */
#include "common/service/WinService.h"

#include <exception>

#include "common/service/Daemon.h"
#include "common/service/linux/ServiceRegistry.h"
#include "common/utils/ErrorReport.h"
#include "common/utils/Logger.h"
#include "common/utils/SystemInfo.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {
// Numbers the pending reports: a first run sends 1 for start pending, 0 for running, 2 for stop
// pending and 0 for stopped.
std::atomic<uint32_t> g_checkPoint{1};
std::atomic<bool> g_startFailed{false};
}  // namespace

uint32_t WinService::Run(const std::wstring& serviceName, Daemon* daemon) {
  // Both callbacks refer to this local object, so neither may be called after the dispatcher
  // returns.
  WinService service(serviceName, daemon);
  const uint32_t rc = RunServiceDispatcher(
      serviceName, [&service](const std::vector<std::wstring>& params) { service.ServiceMain(params); },
      [&service](uint32_t control) { service.ControlHandler(control); });
  // ServiceMain returns nothing, so a failed Init or Start is passed on through this flag;
  // StartFailed shows it only once Run is done.
  g_startFailed = service.failed_;
  return rc;
}

bool WinService::StartFailed() { return g_startFailed; }

void WinService::ServiceMain(const std::vector<std::wstring>& startParameters) {
  try {
    daemon_->Init(startParameters);
  } catch (const std::exception& e) {
    ReportEventLogError(L"Cannot initialize logging. " + FromUtf8(e.what()));
    failed_ = true;
    SetServiceStatus(kServiceStopped, 0);
    return;
  }
  SetServiceStatus(kServiceStartPending, 30000);
  try {
    // Must return once the daemon is up: running is reported, and a stop acted on, only after it.
    daemon_->Start();
  } catch (const std::exception& e) {
    ReportEventLogError(L"Cannot start service: " + FromUtf8(e.what()));
    TQ_LOG(error) << L"WinService::Start - EXCEPTION: " << FromUtf8(e.what());
    failed_ = true;
    SetServiceStatus(kServiceStopped, 0);
    return;
  }
  SetServiceStatus(kServiceRunning, 0);
  WaitStopEvent();
  try {
    daemon_->Stop();
  } catch (const std::exception& e) {
    // A failing Stop is logged without setting failed_, and stopped is still reported.
    TQ_LOG(error) << L"WinService::Stop - EXCEPTION: " << FromUtf8(e.what());
  }
  SetServiceStatus(kServiceStopped, 0);
}

void WinService::ControlHandler(uint32_t control) {
  if (control == kServiceControlStop || control == kServiceControlShutdown) {
    TQ_LOG(trace) << L"Windows Service Control request: "
                  << (control == kServiceControlStop ? L"SERVICE_CONTROL_STOP" : L"SERVICE_CONTROL_SHUTDOWN");
    // Reported before the wake-up; otherwise ServiceMain could report stopped first.
    SetServiceStatus(kServiceStopPending, 30000);
    SetStopEvent();
    return;
  }
  TQ_LOG(debug) << L"Windows Service Control request: " << control;
}

void WinService::SetServiceStatus(uint32_t state, uint32_t waitHint) {
  TQ_LOG(trace) << L"WinService::SetServiceStatus " << ServiceStateName(state) << L", Win32ExitCode = " << 0;
  const uint32_t checkPoint = (state == kServiceRunning || state == kServiceStopped) ? 0 : g_checkPoint.fetch_add(1);
  if (state == kServiceStopped) {
    try {
      // The log is shut down before the stop is reported, and an exception from it does not
      // prevent the report.
      Logger::Shutdown();
    } catch (const std::exception&) {
    }
  }
  if (const uint32_t rc = ReportServiceStatus(name_, state, checkPoint, waitHint)) {
    TQ_LOG(error) << L"SetServiceStatus returned with error: " << GetErrorText(rc);
  }
}

void WinService::SetStopEvent() {
  std::lock_guard<std::mutex> lock(stopMutex_);
  stopSignalled_ = true;
  stopCondition_.notify_all();
}

void WinService::WaitStopEvent() {
  std::unique_lock<std::mutex> lock(stopMutex_);
  // The flag keeps a stop that came before the wait and filters out spurious wake-ups. Several
  // requests before the wait count as one.
  stopCondition_.wait(lock, [this] { return stopSignalled_; });
  stopSignalled_ = false;
}

}  // namespace tqagent
