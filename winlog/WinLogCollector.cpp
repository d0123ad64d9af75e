/*
 * Builds the event-log channels from the configuration and runs the threads that read them. Each
 * enabled section becomes a session on a channel, shared by all sections that name it; subscribed
 * channels are split into groups, each read by one WinLogMonitor. Monitors read channels and
 * sessions without a lock, so every change to these first stops and joins the monitors, then
 * starts new ones. OnConfigure only prepares the channels; OnStart supplies the queue and the stop
 * event that StartMonitors needs. The mutex guards the public calls against each other, not
 * against the monitor threads.
 */
#include "winlog/WinLogCollector.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <set>
#include <system_error>

#include "common/core/Config.h"
#include "common/core/FieldNames.h"
#include "common/storage/DbStorage.h"
#include "common/storage/EventQueue.h"
#include "common/utils/CollectionGate.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"
#include "eventlog/EventLogApi.h"
#include "eventlog/EventLogStore.h"
#include "eventlog/WaitObject.h"
#include "winlog/WinEvtRenderContext.h"
#include "winlog/WinLogChannel.h"
#include "winlog/WinLogSession.h"

namespace tqagent {

namespace {

constexpr const wchar_t* kKind = L"winlog";
constexpr ConfigBoolKey kEnabled{L"winlog", L"enabled", true, ConfigKeyMode::Quiet};
// A raised gate is polled at this interval, so reading resumes at most about this long after it is
// lowered.
constexpr int kThrottlePollMs = 250;

// Supplementary characters travel as surrogates D800..DFFF, which sort below E000..FFFF.
uint32_t Utf16SortKey(wchar_t c) {
  const auto u = static_cast<uint32_t>(c);
  // U+E000 becomes 0x20E000 and so sorts after U+1F600, which keeps its value, as it would in
  // UTF-16, where that character starts with D83D. The offset lifts the range above 0x10FFFF, the
  // highest code point.
  return u >= 0xE000 && u <= 0xFFFF ? u + 0x200000 : u;
}

std::map<std::string, Value> FilterConstants() {
  // The keyword masks run from bit 48 to bit 55. They are signed 64-bit values, the same form
  // EvtVariantToValue gives to 64-bit hex values.
  const int64_t bit48 = int64_t{1} << 48;
  return {
      {"WINLOG_LEVEL_SUCCESS", Value(int64_t{0})},
      {"WINLOG_LEVEL_CRITICAL", Value(int64_t{1})},
      {"WINLOG_LEVEL_ERROR", Value(int64_t{2})},
      {"WINLOG_LEVEL_WARNING", Value(int64_t{3})},
      {"WINLOG_LEVEL_INFO", Value(int64_t{4})},
      {"WINLOG_LEVEL_VERBOSE", Value(int64_t{5})},
      {"WINLOG_KEYWORD_RESPONSETIME", Value(bit48)},
      {"WINLOG_KEYWORD_WDICONTEXT", Value(bit48 << 1)},
      {"WINLOG_KEYWORD_WDIDIAGNOSTIC", Value(bit48 << 2)},
      {"WINLOG_KEYWORD_SQM", Value(bit48 << 3)},
      {"WINLOG_KEYWORD_AUDITFAILURE", Value(bit48 << 4)},
      {"WINLOG_KEYWORD_AUDITSUCCESS", Value(bit48 << 5)},
      {"WINLOG_KEYWORD_CORRELATIONHINT", Value(bit48 << 6)},
      {"WINLOG_KEYWORD_CLASSIC", Value(bit48 << 7)},
  };
}

}  // namespace

// Compares unit by unit, and a name that is a prefix of another comes first.
bool Utf16Less::operator()(const std::wstring& a, const std::wstring& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](wchar_t x, wchar_t y) { return Utf16SortKey(x) < Utf16SortKey(y); });
}

// Waits on the signals of its channels and the stop event, and reads the channel signalled first.
// The only reader of its channels while it runs; its destructor joins the thread.
class WinLogCollector::WinLogMonitor {
 public:
  // The initializers depend on the declaration order of the members: names_ is read from channels_
  // after the move, and the thread starts when all else is ready. The queue, the stop event and
  // the flag are held by reference and must outlive the monitor.
  WinLogMonitor(std::vector<std::shared_ptr<WinLogChannel>> channels, EventQueue& queue, const WaitObject& stopEvent,
                const std::atomic<bool>& stop)
      : channels_(std::move(channels)),
        names_(NamesOf(channels_)),
        queue_(queue),
        stopEvent_(stopEvent),
        stop_(stop),
        thread_([this] { Run(); }) {}
  ~WinLogMonitor() {
    // Blocks until Run returns, so the stop flag and event must be set before a monitor is
    // destroyed; StopMonitors does this.
    if (thread_.joinable()) thread_.join();
  }
  WinLogMonitor(const WinLogMonitor&) = delete;
  WinLogMonitor& operator=(const WinLogMonitor&) = delete;

  // Can be called from another thread while Run erases from channels_, so it returns the constant
  // copy. A channel dropped after an error therefore stays in the list.
  const std::vector<std::wstring>& Names() const { return names_; }

 private:
  static std::vector<std::wstring> NamesOf(const std::vector<std::shared_ptr<WinLogChannel>>& channels) {
    std::vector<std::wstring> names;
    for (const auto& channel : channels) names.push_back(channel->GetName());
    return names;
  }

  // False when the stop event ended the wait.
  bool WaitWhileThrottled() {
    // A queue without a gate is never throttled.
    const CollectionGate* gate = queue_.Gate();
    bool first = true;
    while (gate && gate->IsThrottled() && !stop_.load()) {
      if (first) {
        TQ_LOG(debug) << L"Collection of new events from WinLog is suspended because of throttling.";
        first = false;
      }
      // The stop event is the only object waited for, so index 0 means stop; any other result
      // leads to another look at the gate.
      if (WaitForAnyObject({&stopEvent_}, kThrottlePollMs) == 0) {
        TQ_LOG(debug) << L"_stopEvent signaled, exiting...";
        return false;
      }
    }
    // Also reached when the stop flag ended the loop, which is why Run tests the flag again.
    return true;
  }

  void Run() {
    LogThreadStart("WinLogMonitor", GetCurrentThreadId());
    TQ_LOG(trace) << L"WinLogMonitor thread begin";
    try {
      // handles[i] is the signal of channels_[i], and the stop event comes last. Both lists must
      // change together, or an index would pick the wrong channel.
      std::vector<const WaitObject*> handles;
      for (const auto& channel : channels_) handles.push_back(channel->GetSignal());
      handles.push_back(&stopEvent_);
      while (!stop_.load()) {
        // The gate is checked before the wait, so that an auto-reset channel signal is not used up
        // while collection is suspended.
        if (!WaitWhileThrottled() || stop_.load()) break;
        const int index = WaitForAnyObject(handles, kWaitInfinite);
        // The index is computed anew each time because dropped channels shorten the list. With no
        // channel left, the thread waits for the stop event alone.
        if (index == static_cast<int>(handles.size()) - 1) {
          TQ_LOG(debug) << L"_stopEvent signaled, exiting...";
          break;
        }
        if (index < 0) {
          const int waitError = errno;
          TQ_LOG(error) << L"WaitForMultipleObjects failed: " << waitError;
          break;
        }
        // A copy of the pointer, not a reference: the element is erased in the handler below,
        // which still needs the channel to unsubscribe it.
        const std::shared_ptr<WinLogChannel> channel = channels_[static_cast<size_t>(index)];
        try {
          channel->CollectEvents(queue_, stop_);
        } catch (const std::exception& e) {
          TQ_LOG(error) << L"WinLogCollector channel <" << channel->GetName() << L"> throws exception: "
                        << FromUtf8(e.what()) << L". Disabling channel.";
          // Only this monitor lets the channel go. The collector keeps it, now unsubscribed, so
          // the next StartMonitors loads its stored position and tries again if a section still
          // uses it.
          channels_.erase(channels_.begin() + index);
          handles.erase(handles.begin() + index);
          channel->Unsubscribe();
        }
      }
    } catch (const std::exception& e) {
      TQ_LOG(error) << L"WinLogMonitor throws exception: " << FromUtf8(e.what());
    }
    TQ_LOG(trace) << L"WinLogMonitor thread finish";
  }

  std::vector<std::shared_ptr<WinLogChannel>> channels_;
  const std::vector<std::wstring> names_;
  EventQueue& queue_;
  const WaitObject& stopEvent_;
  const std::atomic<bool>& stop_;
  boost::thread thread_;  // last: it starts reading the members above at once
};

WinLogCollector::WinLogCollector()
    : WinLogCollector(std::shared_ptr<EventLogApi>(OpenEventLogApi(EventLogStoreDir()))) {}

// Gives the filter parser its constants and maps each property name to its table row. That row
// number is the index the channel's accessor passes to GetProperty, so the table order must match
// the rendered values.
WinLogCollector::WinLogCollector(std::shared_ptr<EventLogApi> api) : api_(std::move(api)) {
  EventAssemblerFactory& factory = GetAssemblerFactory();
  factory.GetExprParser().SetConstants(FilterConstants());
  std::map<std::string, int32_t> properties;
  for (int32_t i = 0; i < kWinEvtPropertyCount; ++i) properties.emplace(WinEvtPropertyTable[i].fieldName, i);
  factory.SetIndexedVariables(properties);
}

WinLogCollector::~WinLogCollector() {
  // An exception must not leave a destructor. Running OnStop again after a regular stop does no
  // harm: there are no monitors, and the reset and clear find nothing.
  try {
    OnStop();
  } catch (const std::exception& e) {
    TQ_LOG(error) << FromUtf8(e.what());
  }
}

std::vector<std::vector<std::wstring>> WinLogCollector::GetMonitorGroups() const {
  MutexLock lock(&mutex_);
  std::vector<std::vector<std::wstring>> groups;
  for (const auto& monitor : monitors_) groups.push_back(monitor->Names());
  return groups;
}

void WinLogCollector::OnStart(EventQueue* queue) {
  MutexLock lock(&mutex_);
  try {
    // Manual-reset and not set, unlike the channel signals: one Set has to wake every monitor, and
    // the event must stay set until StartMonitors resets it.
    stopEvent_ = std::make_unique<WaitObject>(true, false);
  } catch (const std::system_error& e) {
    throw std::runtime_error("CreateEvent failed. Error = " + std::to_string(e.code().value()));
  }
  queue_ = queue;
  StartMonitors();
}

// The monitors hold a reference to the stop event, so they are joined before it is destroyed.
// Clearing the channels then closes their subscriptions.
void WinLogCollector::OnStop() {
  MutexLock lock(&mutex_);
  StopMonitors();
  stopEvent_.reset();
  channels_.clear();
}

void WinLogCollector::OnConfigure(const Config& config) {
  static TimeCounter counter("WinLogCollector::OnConfigure");
  ScopedTimer timer(counter);
  MutexLock lock(&mutex_);
  // Not started: no monitor runs. A start that failed may have left the channels of a pass before.
  StopMonitors();
  channels_.clear();
  CreateSessions(config);
}

// Channels that are still named keep their subscription and position; only their sessions are
// replaced. Channels left without a session are dropped, and new ones are subscribed by
// StartMonitors. Reads cut short by the stop left their signal set, so the new monitors continue
// them.
bool WinLogCollector::OnReconfigure(const Config& config) {
  static TimeCounter counter("WinLogCollector::OnReconfigure");
  ScopedTimer timer(counter);
  MutexLock lock(&mutex_);
  StopMonitors();
  for (const auto& entry : channels_) entry.second->ClearSessions();
  CreateSessions(config);
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (it->second->HasSessions())
      ++it;
    else
      it = channels_.erase(it);  // unsubscribes when the last owner lets it go
  }
  StartMonitors();
  return true;
}

void WinLogCollector::CreateSessions(const Config& config) {
  static TimeCounter counter("WinLogCollector::CreateSessions");
  ScopedTimer timer(counter);
  const Tree* kind = config.FindKind(kKind);
  if (!kind) {
    TQ_LOG(warng) << L"Cannot find section <" << kKind << L"> in the configuration. "
                  << L"The Win Log collector will stay dormant.";
    return;
  }
  // The common settings are given to the factory before the loop creates the assemblers of the
  // sections.
  GetAssemblerFactory().Configure(config.GetCommonSections(kKind));
  for (const auto& [name, section] : *kind) {
    const std::wstring sectionName = Config::SectionName(kKind, name);
    // Caught per section, so one faulty section does not keep the others from being set up.
    try {
      if (Config::GetSectionBool(kEnabled, section, sectionName, true)) CreateSession(name, section);
    } catch (const std::exception& e) {
      TQ_LOG(error) << L"Failed to initialize channel [" << sectionName << L"] because of improper configuration. "
                    << FromUtf8(e.what());
    }
  }
}

void WinLogCollector::CreateSession(const std::wstring& name, const Tree& section) {
  const std::wstring channel = GetSectionString(section, L"channel");
  if (channel.empty()) {
    TQ_LOG(warng) << L"'channel' key is unspecified or empty in section [" << Config::SectionName(kKind, name)
                  << L"]. Nothing will be logged for this section.";
    return;
  }
  const std::shared_ptr<WinLogChannel> shared = GetOrCreateChannel(channel);
  std::unique_ptr<EventAssembler> assembler = CreateAssembler(section, Config::SectionName(kKind, name));
  shared->AddSession(std::make_shared<WinLogSession>(name, std::move(assembler)));
}

std::shared_ptr<WinLogChannel> WinLogCollector::GetOrCreateChannel(const std::wstring& channel) {
  // The lookup inserts a null pointer for a new key, which the next line fills. The key is in
  // lower case, so "Security" and "security" share one channel, which keeps the spelling met
  // first.
  std::shared_ptr<WinLogChannel>& entry = channels_[ToLower(channel)];
  if (!entry) entry = std::make_shared<WinLogChannel>(*api_, channel);
  return entry;
}

void WinLogCollector::StartMonitors() {
  // Undoes what StopMonitors set; otherwise new monitors would end at once. This must happen
  // before the first thread starts.
  stop_.store(false);
  stopEvent_->Reset();
  std::vector<std::shared_ptr<WinLogChannel>> group;
  for (const auto& [key, channel] : channels_) {
    try {
      // A channel kept by a reconfiguration is already subscribed and skips the load. One that
      // fails to subscribe is left out of the groups but stays in the map for the next attempt.
      if (!channel->IsSubscribed()) {
        channel->LoadBookmark(*queue_);
        channel->Subscribe();
      }
      if (!channel->IsSubscribed()) continue;
      group.push_back(channel);
      // StartMonitor empties the group, so the loop goes on filling a new one. With a limit of N,
      // 2N + 1 channels give two full monitors here and a third with one channel after the loop.
      if (group.size() == kChannelsPerMonitor) StartMonitor(group);
    } catch (const std::exception& e) {
      TQ_LOG(error) << L"WinLogCollector channel <" << channel->GetName() << L"> throws exception: "
                    << FromUtf8(e.what());
    }
  }
  if (group.empty()) return;
  try {
    StartMonitor(group);
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"WinLogCollector cannot start a monitor: " << FromUtf8(e.what());
  }
}

void WinLogCollector::StartMonitor(std::vector<std::shared_ptr<WinLogChannel>>& group) {
  std::vector<std::shared_ptr<WinLogChannel>> channels;
  // Swapped out first, so the caller's group is empty even if starting the thread throws, and
  // those channels are not handed to a second monitor.
  channels.swap(group);
  monitors_.push_back(std::make_unique<WinLogMonitor>(std::move(channels), *queue_, *stopEvent_, stop_));
}

void WinLogCollector::StopMonitors() {
  if (monitors_.empty()) return;
  // The flag is set before the event, so a thread woken by the event finds it set. All monitors
  // are told to stop before clear() joins them one by one, so they finish side by side.
  stop_.store(true);
  stopEvent_->Set();
  monitors_.clear();
}

// Matches the winlog rows whose channel is named by no enabled section; rows of other collectors
// are left alone. Without a winlog section the kept set is empty and every winlog row matches.
void WinLogCollector::CleanupBookmarks(const Config& config, DbStorage& storage) {
  std::set<std::string> kept;
  if (const Tree* kind = config.FindKind(kKind)) {
    for (const auto& [name, section] : *kind) {
      if (!Config::GetSectionBool(kEnabled, section, Config::SectionName(kKind, name), false)) continue;
      const std::wstring channel = GetSectionString(section, L"channel");
      // Lower case on both sides, because a row carries the channel in the spelling of the section
      // that created it.
      if (!channel.empty()) kept.insert(ToLowerUtf8(ToUtf8(channel)));
    }
  }
  storage.CleanupBookmarks([&kept](const Bookmark& row) {
    return row.collectorid == kWinLogCollectorId && kept.count(ToLowerUtf8(row.sourceid)) == 0;
  });
}

void WinLogCollector::UpdateBookmarksFromVer4(const Config& config, const std::list<Ver4Bookmark>& old,
                                              std::list<Bookmark>& converted) {
  try {
    const Tree* kind = config.FindKind(kKind);
    if (!kind) {
      TQ_LOG(debug) << L"UpdateBookmarksFromVer4: Cannot find section " << kKind << L" in config.";
      return;
    }
    for (const auto& [name, section] : *kind) {
      const std::wstring channel = GetSectionString(section, L"channel");
      if (channel.empty()) continue;
      // The channel must match exactly, case included, and the first old row wins. Two sections
      // naming one channel each add a row; LoadBookmark later keeps one of them and deletes the
      // rest.
      const auto row = std::find_if(old.begin(), old.end(), [&](const Ver4Bookmark& b) {
        return b.collectorid == L"WinLogCollector" && b.sourceid == channel;
      });
      if (row != old.end())
        converted.emplace_back(kWinLogCollectorId, ToUtf8(name), ToUtf8(channel), ToUtf8(row->value));
    }
  } catch (const std::exception& e) {
    // Rows converted before the exception stay in the list.
    TQ_LOG(warng) << L"EXCEPTION on UpdateBookmarksFromVer4: " << FromUtf8(e.what()) << L" Cannot upgrade bookmarks.";
  }
}

}  // namespace tqagent
