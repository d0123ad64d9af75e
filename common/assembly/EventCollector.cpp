/*
 * Moves a collector between stopped and running by calling the hooks of the derived class. A
 * running collector is first offered the new configuration, and only if it declines or fails is it
 * stopped, configured and started again. The started_ flag records the state and is set only after
 * OnStart returns.
 */
#include "common/assembly/EventCollector.h"

#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

void EventCollector::ConfigureAndStart(const Config& config, EventQueue* queue) {
  const std::wstring name = GetName();
  TQ_LOG(trace) << L"ConfigureAndStart invoked for collector: " << name;
  if (started_) {
    TQ_LOG(trace) << L"Collector " << name << L" already started, trying to reconfigure";
    try {
      if (OnReconfigure(config)) {
        TQ_LOG(trace) << L"Reconfiguration of " << name << L" is done";
        return;
      }
    } catch (const std::exception& e) {
      TQ_LOG(error) << L"EXCEPTION on collector reconfigure: " << FromUtf8(e.what()) << L" Try to stop collector.";
    }
    try {
      // Cleared before OnStop, so a stop that throws still leaves the collector marked as stopped
      // and isn't tried again by Stop.
      started_ = false;
      TQ_LOG(trace) << L"Stopping " << name;
      OnStop();
      TQ_LOG(trace) << L"Stopped " << name;
    } catch (const std::exception& e) {
      TQ_LOG(error) << L"EXCEPTION on collector stop: " << FromUtf8(e.what());
      // A collector that failed to stop is not configured or started on top of what may still be
      // running.
      return;
    }
  }
  try {
    TQ_LOG(trace) << L"Configuring " << name;
    OnConfigure(config);
    TQ_LOG(trace) << L"Configuration of " << name << L" is done";
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"EXCEPTION on collector configure: " << FromUtf8(e.what());
    return;
  }
  try {
    TQ_LOG(trace) << L"Starting " << name;
    OnStart(queue);
    started_ = true;
    TQ_LOG(trace) << L"Started " << name;
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"EXCEPTION on collector start: " << FromUtf8(e.what());
  }
}

void EventCollector::Stop() {
  if (!started_) return;
  try {
    started_ = false;
    TQ_LOG(trace) << L"Stopping " << GetName();
    OnStop();
    TQ_LOG(trace) << L"Stopped " << GetName();
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"EXCEPTION on collector stop: " << FromUtf8(e.what());
  }
}

}  // namespace tqagent
