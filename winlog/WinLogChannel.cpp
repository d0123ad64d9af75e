/*
 * Reads one event-log channel from a stored position and hands events and the new position to the
 * queue together. Subscribe builds a bookmark from the stored XML and ties the subscription to the
 * signal; CollectEvents then pulls batches until the store has no more, passing each record
 * through ProcessEvent to the sessions. The bookmark handle follows the records read, and row_
 * holds its XML form, from which a later Subscribe resumes. The signal is auto-reset, so a read
 * that ends with records possibly pending has to set it again.
 */
#include "winlog/WinLogChannel.h"

#include <algorithm>
#include <cwchar>

#include "common/storage/DbStorage.h"
#include "common/storage/EventQueue.h"
#include "common/utils/CollectionGate.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/Utf8.h"
#include "eventlog/EventLogApi.h"
#include "eventlog/WaitObject.h"
#include "winlog/WinLogSession.h"

namespace tqagent {

// row_ is built from name_, which works because name_ is declared before it. The accessor captures
// this, which stays valid since the class cannot be copied.
WinLogChannel::WinLogChannel(EventLogApi& api, std::wstring name)
    : api_(api),
      name_(std::move(name)),
      context_(api),
      row_(kWinLogCollectorId, std::string(), ToUtf8(name_), std::string()),
      accessor_([this](int32_t index, bool formatted) { return context_.GetProperty(index, formatted); }) {
  // A failure does not leave the constructor: signal_ stays null and Subscribe refuses the
  // channel.
  try {
    signal_ = std::make_unique<WaitObject>(false, true);
  } catch (const std::system_error& e) {
    TQ_LOG(error) << L"Could not CreateEvent. " << EventLogErrorText(static_cast<uint32_t>(e.code().value()));
  }
}

WinLogChannel::~WinLogChannel() { Unsubscribe(); }

// Without a row the value in memory is kept. Surplus rows are deleted from storage, so the next
// load finds a single one.
void WinLogChannel::LoadBookmark(EventQueue& queue) {
  std::list<Bookmark> rows = queue.Storage().GetBookmarksBySource(row_.collectorid, row_.sourceid);
  if (rows.empty()) return;
  row_.value = rows.front().value;
  rows.pop_front();
  if (!rows.empty()) queue.Storage().RemoveBookmarks(rows);
}

bool WinLogChannel::Subscribe() {
  static TimeCounter counter("WinLogChannel::Subscribe");
  ScopedTimer timer(counter);
  // This only warns; the subscription is still tried.
  if (IsDisabled()) {
    TQ_LOG(warng) << L"Channel <" << name_ << L"> is disabled. Will not collect until enabled channel and restarted.";
  }
  if (!signal_) {
    TQ_LOG(error) << L"Cannot subscribe to channel <" << name_ << L"> without subscription event.";
    return false;
  }
  if (!context_.IsValid()) {
    TQ_LOG(error) << L"Render context is invalid for channel <" << name_ << L">.";
    return false;
  }
  bool stored = !row_.value.empty();
  EvtHandle bookmark = 0;
  uint32_t rc = api_.CreateBookmark(stored ? FromUtf8(row_.value).c_str() : nullptr, &bookmark);
  if (rc != kEvtOk) {
    TQ_LOG(warng) << L"Could not CreateBookmark. " << EventLogErrorText(rc) << L". Bookmark Xml="
                  << FromUtf8(row_.value);
    // Without a usable position the channel starts with future records.
    if (stored) rc = api_.CreateBookmark(nullptr, &bookmark);
    // Also reached when no position was stored: nothing was retried then, and rc still holds the
    // first error.
    if (rc != kEvtOk) {
      TQ_LOG(error) << L"Could not CreateBookmark. " << EventLogErrorText(rc);
      Unsubscribe();
      return false;
    }
    // The new bookmark is empty and marks no record to start after, so the subscription below must
    // ask for future events.
    stored = false;
  }
  // The old handle is closed only once its replacement exists, so a repeated Subscribe does not
  // leak it.
  if (bookmark_) api_.Close(bookmark_);
  bookmark_ = bookmark;

  EvtHandle subscription = 0;
  rc = api_.Subscribe(*signal_, name_, L"*", stored ? bookmark_ : 0,
                      stored ? kEvtSubscribeStartAfterBookmark : kEvtSubscribeToFutureEvents, &subscription);
  if (rc != kEvtOk) subscription = 0;
  if (subscription_) api_.Close(subscription_);
  subscription_ = subscription;
  if (rc == kEvtOk) {
    TQ_LOG(trace) << L"Subscribed to channel <" << name_ << L">";
    return true;
  }
  TQ_LOG(error) << L"Could not subscribe to windows events channel <" << name_ << L">. " << EventLogErrorText(rc);
  // Releases the bookmark as well, so a failed attempt leaves neither handle open.
  Unsubscribe();
  return false;
}

// Can be called repeatedly, since each handle is zeroed once closed; the destructor and the
// failure paths of Subscribe rely on this.
void WinLogChannel::Unsubscribe() {
  if (subscription_) {
    api_.Close(subscription_);
    subscription_ = 0;
    TQ_LOG(trace) << L"Unsubscribed from channel <" << name_ << L">";
  }
  if (bookmark_) {
    api_.Close(bookmark_);
    bookmark_ = 0;
  }
}

bool WinLogChannel::IsDisabled() {
  EvtHandle config = 0;
  // A channel whose configuration cannot be opened or read counts as enabled.
  if (api_.OpenChannelConfig(name_, &config) != kEvtOk) return false;
  EvtVariant value{};
  uint32_t used = 0;
  bool disabled = false;
  const uint32_t rc = api_.GetChannelConfigProperty(config, kEvtChannelConfigEnabled, sizeof value, &value, &used);
  if (rc == kEvtOk) {
    disabled = value.BooleanVal == 0;
  } else {
    TQ_LOG(warng) << L"Could not check channel " << name_ << L" state. " << EventLogErrorText(rc);
  }
  api_.Close(config);
  return disabled;
}

void WinLogChannel::ProcessEvent(EvtHandle record, std::list<Event::Ptr>& events) {
  static TimeCounter counter("WinLogChannel::ProcessEvent");
  ScopedTimer timer(counter);
  // A record that cannot be rendered yields no events, but the normal return lets CollectEvents
  // move the bookmark past it.
  if (!context_.RenderEvent(record)) return;
  for (const auto& session : sessions_) {
    if (Event::Ptr event = session->CreateEvent(accessor_)) events.push_back(std::move(event));
  }
}

void WinLogChannel::CollectEvents(EventQueue& queue, const std::atomic<bool>& stop) {
  static TimeCounter counter("WinLogChannel::CollectEvents");
  ScopedTimer timer(counter);
  uint32_t batch = kBatchSize;
  bool more = true;
  EvtHandle records[kBatchSize];
  while (more) {
    // A failed re-subscription leaves no subscription to read from.
    if (!subscription_) {
      TQ_LOG(error) << L"Cannot read channel <" << name_ << L">: it is not subscribed.";
      return;
    }
    uint32_t returned = 0;
    // The timeout of 0 makes the call return at once when nothing is pending; the waiting is done
    // by the monitor on the signal.
    const uint32_t rc = api_.Next(subscription_, batch, records, 0, &returned);
    if (rc == kEvtOk) {
      std::list<Event::Ptr> events;
      for (uint32_t i = 0; i < returned; ++i) {
        const size_t before = events.size();
        try {
          ProcessEvent(records[i], events);
          const uint32_t updated = api_.UpdateBookmark(bookmark_, records[i]);
          if (updated != kEvtOk && Logger::IsEnabled(Logger::debug)) {
            TQ_LOG(debug) << L"EvtUpdateBookmark failed on channel <" << name_ << L">. " << EventLogErrorText(updated);
          }
        } catch (const std::exception& e) {
          // Takes back what earlier sessions appended for this record: if the second of three
          // sessions throws, the event of the first goes too. Events of the records before it
          // stay.
          events.resize(before);
          TQ_LOG(error) << L"WinLogCollector::WinLogSession::ProcessNextLogs - EXCEPTION: " << FromUtf8(e.what());
        }
        api_.Close(records[i]);
      }
      // Rendered once per batch, after the last update, so the stored position covers all the
      // events passed along with it.
      row_.value = RenderBookmark();
      // Filtered records move the position as well: an empty batch stores the bookmark alone.
      const bool hadEvents = !events.empty();
      queue.AddEvents(events, row_, row_);
      const CollectionGate* gate = queue.Gate();
      if (hadEvents && gate && gate->IsThrottled()) {
        // The wait that led here used up the auto-reset signal. Without setting it again, the
        // remaining records would lie unread until new ones arrive.
        signal_->Set();
        return;
      }
    } else if (rc == kEvtErrorNoMoreItems) {
      more = false;
    } else if (rc == kEvtErrorSubscriptionInvalid) {
      TQ_LOG(warng) << L"EvtNext failed on channel <" << name_ << L">. " << EventLogErrorText(rc);
      // Subscribe then resumes from row_.value, the position stored with the last batch.
      Unsubscribe();
      if (!Subscribe()) {
        TQ_LOG(error) << L"Channel <" << name_ << L"> could not subscribe again; it is read again after the next "
                      << L"reconfiguration or start.";
        return;
      }
    } else if (rc == kEvtErrorInvalidBound) {
      TQ_LOG(warng) << L"EvtNext failed on channel <" << name_ << L">. " << EventLogErrorText(rc) << L". Batch size = "
                    << batch;
      // Sizes tried are 32, 16, 8, 4, 2 and 1; the next halving gives 0 and ends the read. A size
      // that works is kept until this call returns.
      batch /= 2;
      if (batch == 0) return;
    } else {
      TQ_LOG(error) << L"EvtNext failed on channel <" << name_ << L">. " << EventLogErrorText(rc);
      return;
    }
    // Looked at between batches only, so a batch already fetched is stored with its position
    // before the thread leaves.
    if (stop.load()) {
      if (more) {
        TQ_LOG(debug) << L"Stop requested, but have still some pending events on channel <" << name_ << L">";
        signal_->Set();
      }
      return;
    }
  }
}

std::string WinLogChannel::RenderBookmark() {
  uint32_t used = 0, count = 0;
  auto render = [&] {
    return api_.Render(0, bookmark_, kEvtRenderBookmark,
                       static_cast<uint32_t>(bookmarkBuffer_.size() * sizeof(wchar_t)), bookmarkBuffer_.data(), &used,
                       &count);
  };
  uint32_t rc = render();
  if (rc == kEvtErrorInsufficientBuffer) {
    // The size comes back in bytes and is rounded up to whole characters: 10 bytes need 3 elements
    // of 4 bytes. The buffer never shrinks and is reused, so later calls usually succeed at the
    // first try.
    bookmarkBuffer_.resize(std::max(bookmarkBuffer_.size(), (used + sizeof(wchar_t) - 1) / sizeof(wchar_t)));
    rc = render();
  }
  if (rc != kEvtOk) {
    TQ_LOG(error) << L"Could not Render Event Bookmark. " << EventLogErrorText(rc);
    return std::string();
  }
  // The buffer may be longer than the text, so the length is taken up to the terminator and never
  // beyond the buffer.
  return ToUtf8(std::wstring_view(bookmarkBuffer_.data(), wcsnlen(bookmarkBuffer_.data(), bookmarkBuffer_.size())));
}

}  // namespace tqagent
