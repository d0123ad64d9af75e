// One event-log channel that at least one enabled [winlog|name] section names, shared by all such
// sections: its subscription (the store sets the signal when records arrive and the reader pulls
// them), the bookmark that follows the last record read, the bookmark row that stores it, the render
// context and the sections' sessions.
// Threads: collection, and the re-subscription after an invalid subscription, run on the one monitor
// thread whose group holds the channel; loading, subscribing, session changes and destruction run on
// the configuration thread while no monitor runs. So it takes no lock of its own. It never stores
// events without the bookmark that follows them.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/assembly/EventAssembler.h"
#include "common/core/Bookmark.h"
#include "common/core/Event.h"
#include "eventlog/EventLogTypes.h"
#include "winlog/WinEvtRenderContext.h"

namespace tqagent {

class EventLogApi;
class EventQueue;
class WaitObject;
class WinLogSession;

inline constexpr const char* kWinLogCollectorId = "winlog";

class WinLogChannel {
 public:
  static constexpr uint32_t kBatchSize = 32;

  // name: the channel path as the first section naming it spelled it.
  WinLogChannel(EventLogApi& api, std::wstring name);
  ~WinLogChannel();
  WinLogChannel(const WinLogChannel&) = delete;
  WinLogChannel& operator=(const WinLogChannel&) = delete;

  const std::wstring& GetName() const { return name_; }
  // Auto-reset, made set so that the first wait after subscribing reads at once; null when none
  // could be made (the channel then never subscribes).
  const WaitObject* GetSignal() const { return signal_.get(); }
  bool IsSubscribed() const { return subscription_ != 0; }

  void AddSession(std::shared_ptr<WinLogSession> session) { sessions_.insert(std::move(session)); }
  void ClearSessions() { sessions_.clear(); }
  bool HasSessions() const { return !sessions_.empty(); }

  // Takes the stored position; of several rows for the channel the first is kept.
  void LoadBookmark(EventQueue& queue);
  // After the stored position, else future records only. True when subscribed afterwards.
  bool Subscribe();
  // The bookmark row keeps its value, so a later Subscribe resumes from it.
  void Unsubscribe();
  bool IsDisabled();
  // Reads every pending record in batches of up to 32, each batch stored with the new position in
  // one call. Returns early when the gate is raised or stop is set, leaving the signal set when
  // records may be pending. Storage errors propagate.
  void CollectEvents(EventQueue& queue, const std::atomic<bool>& stop);
  // Renders the record once and appends each session's event.
  void ProcessEvent(EvtHandle record, std::list<Event::Ptr>& events);
  // The bookmark as XML; empty when it cannot be rendered.
  std::string RenderBookmark();

 private:
  EventLogApi& api_;
  std::unique_ptr<WaitObject> signal_;
  EvtHandle subscription_ = 0;
  const std::wstring name_;
  WinEvtRenderContext context_;
  std::vector<wchar_t> bookmarkBuffer_;
  Bookmark row_;
  EvtHandle bookmark_ = 0;
  std::set<std::shared_ptr<WinLogSession>> sessions_;
  // The sessions' assemblers read the current record through it.
  const EventAssembler::SourceAccessor accessor_;
};

}  // namespace tqagent
