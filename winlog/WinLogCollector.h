// The collector of event-log channels: one session per enabled [winlog|name] section, one shared
// channel (subscription, bookmark) per channel name whatever its case, and one monitor thread
// "WinLogMonitor" per 63 channels, which waits on their signals and the stop event and reads the
// channels that are signalled.
// Threads: start, stop, configure and reconfigure run on the daemon's main thread under the
// collector's mutex; the monitors never take it. Monitors are stopped and joined before sessions or
// channels change. A reconfiguration keeps the subscriptions of channels still named, so it neither
// re-reads nor skips records.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/assembly/EventCollector.h"
#include "common/utils/Mutex.h"

namespace tqagent {

class EventLogApi;
class WaitObject;
class WinLogChannel;

// Orders wide texts as their UTF-16 forms compare unit by unit: code points above U+FFFF come
// before U+E000..U+FFFF, as their surrogates do.
struct Utf16Less {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

class WinLogCollector : public EventCollector {
 public:
  using Tree = EventAssemblerFactory::Tree;

  // Channels per monitor thread: with the stop event they fill one wait of 64 objects.
  static constexpr size_t kChannelsPerMonitor = 63;

  // Reads the event-log store of this machine (EventLogStoreDir()).
  WinLogCollector();
  explicit WinLogCollector(std::shared_ptr<EventLogApi> api);
  ~WinLogCollector() override;

  void UpdateBookmarksFromVer4(const Config& config, const std::list<Ver4Bookmark>& old,
                               std::list<Bookmark>& converted) override;
  void CleanupBookmarks(const Config& config, DbStorage& storage) override;
  std::wstring GetName() const override { return L"winlog"; }

  // The channel names each running monitor was started with, in the order it waits on them.
  std::vector<std::vector<std::wstring>> GetMonitorGroups() const EXCLUDES(mutex_);

 protected:
  void OnStart(EventQueue* queue) override EXCLUDES(mutex_);
  void OnStop() override EXCLUDES(mutex_);
  void OnConfigure(const Config& config) override EXCLUDES(mutex_);
  bool OnReconfigure(const Config& config) override EXCLUDES(mutex_);

 private:
  class WinLogMonitor;
  using ChannelMap = std::map<std::wstring, std::shared_ptr<WinLogChannel>, Utf16Less>;

  void CreateSessions(const Config& config) REQUIRES(mutex_);
  void CreateSession(const std::wstring& name, const Tree& section) REQUIRES(mutex_);
  std::shared_ptr<WinLogChannel> GetOrCreateChannel(const std::wstring& channel) REQUIRES(mutex_);
  void StartMonitors() REQUIRES(mutex_);
  // Moves the group (left empty) into a new monitor, which starts its thread.
  void StartMonitor(std::vector<std::shared_ptr<WinLogChannel>>& group) REQUIRES(mutex_);
  void StopMonitors() REQUIRES(mutex_);

  // Declared first: channels and monitors hold handles of it until they are gone.
  const std::shared_ptr<EventLogApi> api_;
  mutable Mutex mutex_;
  EventQueue* queue_ GUARDED_BY(mutex_) = nullptr;
  std::unique_ptr<WaitObject> stopEvent_ GUARDED_BY(mutex_);
  // Written on the configuration thread, read by the monitors between batches.
  std::atomic<bool> stop_{false};
  ChannelMap channels_ GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<WinLogMonitor>> monitors_ GUARDED_BY(mutex_);
};

}  // namespace tqagent
