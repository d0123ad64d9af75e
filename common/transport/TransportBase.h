// The one transport that carries queued events out of the agent.
#pragma once

#include <memory>
#include <string>

#include "common/utils/Mutex.h"

namespace tqagent {

class Config;
class TransportQueue;
class EventStats;

class TransportBase {
 public:
  explicit TransportBase(std::shared_ptr<EventStats> stats) : stats_(std::move(stats)) {}
  virtual ~TransportBase() = default;
  TransportBase(const TransportBase&) = delete;
  TransportBase& operator=(const TransportBase&) = delete;

  // "cfapi" or "syslog".
  virtual std::wstring GetName() const = 0;
  virtual bool Configure(const Config& config) = 0;
  // Reads, and removes what was delivered, through the queue's transport view. The queue is not
  // owned; it outlives the transport's Stop.
  virtual bool Start(TransportQueue* queue) = 0;
  // Returns when nothing of the transport runs any more.
  virtual void Stop() = 0;
  // True when the connection settings are unchanged and the transport can stay.
  virtual bool Reconfigure(const Config& config) { return false; }
  virtual std::string GetHost() const { return std::string(); }

  void SetUrl(const std::wstring& url) EXCLUDES(urlMutex_);
  std::wstring GetUrl() const EXCLUDES(urlMutex_);

 protected:
  std::shared_ptr<EventStats> stats_;

 private:
  mutable Mutex urlMutex_;
  std::wstring url_ GUARDED_BY(urlMutex_);
};

}  // namespace tqagent
