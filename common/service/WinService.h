// Runs a daemon as a service of its own process under the service registry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tqagent {

class Daemon;

class WinService {
 public:
  // Returns when the service has stopped (0), or at once with the dispatcher's error
  // (1063 when the process was not started as the service).
  static uint32_t Run(const std::wstring& serviceName, Daemon* daemon);
  // True when the last run's daemon failed to initialise or to start.
  static bool StartFailed();

 private:
  WinService(const std::wstring& name, Daemon* daemon) : name_(name), daemon_(daemon) {}

  void ServiceMain(const std::vector<std::wstring>& startParameters);
  void ControlHandler(uint32_t control);
  void SetServiceStatus(uint32_t state, uint32_t waitHint);
  void SetStopEvent();
  void WaitStopEvent();

  std::wstring name_;
  Daemon* daemon_;
  bool failed_ = false;
  // Auto-reset stop event.
  std::mutex stopMutex_;
  std::condition_variable stopCondition_;
  bool stopSignalled_ = false;
};

}  // namespace tqagent
