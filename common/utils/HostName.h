// The machine's fully qualified host name (UTF-8), cached for one second.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tqagent {

// Empty when the machine's name cannot be read.
std::string GetHostName();
// One lookup without cache: the resolver's canonical name, else the short name.
std::string ResolveHostName();

// The cache behind GetHostName. One caller refreshes at a time, outside the lock; the others
// take the last known name meanwhile (only the very first lookup is waited for).
class HostNameCache {
 public:
  using Resolver = std::function<std::string()>;
  using Clock = std::function<int64_t()>;  // monotonic nanoseconds

  HostNameCache(Resolver resolver, Clock clock, int64_t refreshPeriodNs);
  std::string Get();

 private:
  Resolver resolver_;
  Clock clock_;
  const int64_t periodNs_;
  std::mutex mutex_;
  std::condition_variable resolved_;
  std::string name_;
  int64_t lastRefreshNs_ = 0;  // when the last lookup ended
  bool known_ = false;
  bool refreshing_ = false;
};

}  // namespace tqagent
