/*
 * Looks up the machine's host name and shares one lookup among the callers for a short period.
 * GetHostName asks a single cache for the whole process; its Get either returns the last known
 * name or makes the calling thread do the lookup with the mutex released.
 */
#include "common/utils/HostName.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/utils/Logger.h"

namespace tqagent {

std::string ResolveHostName() {
  char buf[1025] = {};
  // The buffer starts zeroed and its last byte is kept back, so a name cut off here still ends in
  // a null.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  const std::string shortName(buf);
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* results = nullptr;
  if (::getaddrinfo(shortName.c_str(), nullptr, &hints, &results) != 0) return shortName;
  std::string canonical;
  for (const addrinfo* r = results; r; r = r->ai_next) {
    if (r->ai_canonname && *r->ai_canonname) {
      canonical = r->ai_canonname;
      break;
    }
  }
  ::freeaddrinfo(results);
  return canonical.empty() ? shortName : canonical;
}

HostNameCache::HostNameCache(Resolver resolver, Clock clock, int64_t refreshPeriodNs)
    : resolver_(std::move(resolver)), clock_(std::move(clock)), periodNs_(refreshPeriodNs) {}

std::string HostNameCache::Get() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (known_ && (refreshing_ || clock_() - lastRefreshNs_ < periodNs_)) return name_;
    if (!refreshing_) break;
    resolved_.wait(lock);
  }
  refreshing_ = true;
  lock.unlock();
  std::string fresh;
  try {
    fresh = resolver_();
  } catch (...) {
    // Without this reset a resolver that throws would leave refreshing_ set, and later callers
    // would wait or get the old name for good.
    lock.lock();
    refreshing_ = false;
    resolved_.notify_all();
    throw;
  }
  lock.lock();
  name_ = std::move(fresh);
  lastRefreshNs_ = clock_();
  known_ = true;
  refreshing_ = false;
  resolved_.notify_all();
  return name_;
}

std::string GetHostName() {
  static HostNameCache cache(&ResolveHostName, &MonotonicNowNs, 1000LL * 1000 * 1000);
  return cache.Get();
}

}  // namespace tqagent
