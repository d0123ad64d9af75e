/*
 * Turns one event record at a time into Values, raw or as publisher text. RenderEvent fills a
 * reused buffer with the value of each table row and resets two bit masks; GetProperty then
 * converts a row when it is first asked for and keeps the result until the next RenderEvent.
 * Formatted text also needs the publisher's metadata handle, which a least-recently-used cache
 * opens and closes. The record handle is kept but not closed here, so it must stay open while
 * formatted properties are read.
 */
#include "winlog/WinEvtRenderContext.h"

#include <algorithm>
#include <cwchar>
#include <iterator>

#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/Utf8.h"
#include "eventlog/EventLogApi.h"
#include "winlog/WinEvtValue.h"

namespace tqagent {

// Row order matters: a row's position is its index in the rendered values, in both result caches
// and in their bit masks. GetFormattedProperty also reads the provider name from row 0, so that
// row must stay first.
const WinEvtProperty WinEvtPropertyTable[kWinEvtPropertyCount] = {
    {"providername", L"Event/System/Provider/@Name", WinEvtFormatKind::RawOnly, 0},
    {"eventsourcename", L"Event/System/Provider/@EventSourceName", WinEvtFormatKind::RawOnly, 0},
    {"eventid", L"Event/System/EventID", WinEvtFormatKind::RawOnly, 0},
    {"eventrecordid", L"Event/System/EventRecordID", WinEvtFormatKind::RawOnly, 0},
    {"timestamp", L"Event/System/TimeCreated/@SystemTime", WinEvtFormatKind::RawOnly, 0},
    {"hostname", L"Event/System/Computer", WinEvtFormatKind::RawOnly, 0},
    {"channel", L"Event/System/Channel", WinEvtFormatKind::RawOnly, 0},
    {"userid", L"Event/System/Security/@UserID", WinEvtFormatKind::RawOnly, 0},
    {"level", L"Event/System/Level", WinEvtFormatKind::WhenPresent, kEvtFormatMessageLevel},
    {"task", L"Event/System/Task", WinEvtFormatKind::WhenPresent, kEvtFormatMessageTask},
    {"opcode", L"Event/System/Opcode", WinEvtFormatKind::WhenPresent, kEvtFormatMessageOpcode},
    {"keywords", L"Event/System/Keywords", WinEvtFormatKind::WhenPresent, kEvtFormatMessageKeyword},
    {"text", L"Event/EventData/Data", WinEvtFormatKind::Always, kEvtFormatMessageEvent},
};

namespace {

constexpr uint32_t kFirstRenderBytes = 512;
constexpr size_t kFirstFormatChars = 2048;

const std::vector<std::wstring>& XPaths() {
  // Built once, on first use; a function-local static is initialised under the runtime's lock.
  static const std::vector<std::wstring> paths = [] {
    std::vector<std::wstring> out;
    for (const auto& row : WinEvtPropertyTable) out.emplace_back(row.xpath);
    return out;
  }();
  return paths;
}

}  // namespace

PublisherMetadataCache::PublisherMetadataCache(EventLogApi& api, size_t capacity) : api_(api), capacity_(capacity) {}

PublisherMetadataCache::~PublisherMetadataCache() { Clear(); }

// The cache keeps ownership of the handle it returns; a later Get may evict the entry and close
// it, so callers must not close or store it.
EvtHandle PublisherMetadataCache::Get(const std::wstring& name) {
  const auto found = entries_.find(name);
  if (found != entries_.end()) {
    // Moving the list node to the back marks it newest and leaves the iterator stored in entries_
    // valid.
    recency_.splice(recency_.end(), recency_, found->second);
    return found->second->handle;
  }
  // Room is made before the new entry goes in. With a capacity of 0 the cache still holds one
  // entry, the latest.
  if (entries_.size() >= capacity_ && !recency_.empty()) {
    const Entry& oldest = recency_.front();
    if (oldest.handle) api_.Close(oldest.handle);
    // The name belongs to the list node, so the map entry has to go before pop_front destroys it.
    entries_.erase(oldest.name);
    recency_.pop_front();
  }
  EvtHandle handle = 0;
  // A failed open is cached as 0 too, so a missing publisher is not tried again for each record
  // until its entry is evicted or cleared.
  if (api_.OpenPublisherMetadata(name, &handle) != kEvtOk) handle = 0;
  recency_.push_back(Entry{name, handle});
  entries_.emplace(name, std::prev(recency_.end()));
  return handle;
}

EvtHandle PublisherMetadataCache::Get(const wchar_t* name) {
  // Records of one publisher come in runs: the newest entry needs neither a lookup nor a move.
  if (!recency_.empty() && recency_.back().name == name) return recency_.back().handle;
  return Get(std::wstring(name));
}

void PublisherMetadataCache::Clear() {
  entries_.clear();
  for (const Entry& e : recency_) {
    if (e.handle) api_.Close(e.handle);
  }
  recency_.clear();
}

// A failure is logged, not thrown, and leaves handle_ at 0, which tells the destructor there is
// nothing to close.
WinEvtRenderContext::WinEvtRenderContext(EventLogApi& api) : api_(api), publishers_(api) {
  const uint32_t rc = api_.CreateRenderContext(XPaths(), &handle_);
  if (rc != kEvtOk) {
    handle_ = 0;
    TQ_LOG(error) << L"Could not create RenderContext. " << EventLogErrorText(rc);
  }
}

WinEvtRenderContext::~WinEvtRenderContext() {
  if (handle_) api_.Close(handle_);
}

void WinEvtRenderContext::GrowRenderBuffer(uint32_t bytes) {
  // Rounds up to whole 8-byte elements, so 513 bytes take 65, and never shrinks the buffer.
  render_.resize(std::max<size_t>(render_.size(), (bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t)));
}

bool WinEvtRenderContext::RenderEvent(EvtHandle record) {
  static TimeCounter counter("WinEvtRenderContext::RenderEvent");
  ScopedTimer timer(counter);
  record_ = record;
  // Clearing the masks is what makes the previous record's cached values stale; the values
  // themselves stay until overwritten.
  converted_ = 0;
  formattedDone_ = 0;
  if (render_.empty()) GrowRenderBuffer(kFirstRenderBytes);
  auto render = [&](uint32_t* used, uint32_t* count) {
    return api_.Render(handle_, record, kEvtRenderEventValues, static_cast<uint32_t>(render_.size() * sizeof(uint64_t)),
                       render_.data(), used, count);
  };
  uint32_t used = 0, count = 0;
  uint32_t rc = render(&used, &count);
  // The failed call has put the needed byte count in `used`, so one retry with a grown buffer
  // follows.
  if (rc == kEvtErrorInsufficientBuffer) {
    GrowRenderBuffer(used);
    rc = render(&used, &count);
  }
  // Fewer values than table rows counts as a failure, since GetProperty indexes the buffer by row.
  if (rc == kEvtOk && count >= static_cast<uint32_t>(kWinEvtPropertyCount)) return true;
  // Values of an earlier record may point into memory that a grown buffer has let go.
  if (render_.size() * sizeof(uint64_t) >= kWinEvtPropertyCount * sizeof(EvtVariant))
    std::fill_n(render_.begin(), kWinEvtPropertyCount * sizeof(EvtVariant) / sizeof(uint64_t), 0);
  if (rc != kEvtOk) {
    TQ_LOG(error) << L"Could not Render Event Properties. " << EventLogErrorText(rc);
  } else {
    TQ_LOG(error) << L"Could not Render Events Properties: " << EventLogErrorText(kEvtErrorInvalidData);
  }
  return false;
}

Value WinEvtRenderContext::GetProperty(int32_t index, bool formatted) {
  if (index < 0 || index >= kWinEvtPropertyCount || render_.empty()) return Value();
  const WinEvtProperty& row = WinEvtPropertyTable[index];
  try {
    // One bit per row: "level" is row 8 and uses 0x100. A 32-bit mask limits the table to 32 rows.
    const uint32_t bit = 1u << index;
    if (formatted && row.formatKind != WinEvtFormatKind::RawOnly) {
      if (!(formattedDone_ & bit)) {
        formatted_[index] = GetFormattedProperty(index);
        // Set only after the conversion, so one that throws is tried again on the next call.
        formattedDone_ |= bit;
      }
      return formatted_[index];
    }
    if (!(converted_ & bit)) {
      values_[index] = EvtVariantToValue(Rendered(index));
      converted_ |= bit;
    }
    return values_[index];
  } catch (const std::exception& e) {
    TQ_LOG_LIMITED(warng) << L"Cannot retrieve value for '" << row.fieldName << L"' property. " << FromUtf8(e.what());
    return Value();
  }
}

Value WinEvtRenderContext::GetFormattedProperty(int32_t index) {
  const WinEvtProperty& row = WinEvtPropertyTable[index];
  // Every record names its provider; one without a name shares the entry of the empty name.
  const EvtVariant& provider = Rendered(0);
  const wchar_t* providerName = provider.Type == kEvtVarTypeString && provider.StringVal ? provider.StringVal : L"";
  const EvtHandle publisher = publishers_.Get(providerName);
  const EvtVariant& value = Rendered(index);
  const bool present = value.Type != kEvtVarTypeNull;
  // "text" is formatted even when the record has no such value; the WhenPresent rows only when
  // theirs is not null.
  if (row.formatKind == WinEvtFormatKind::Always || (row.formatKind == WinEvtFormatKind::WhenPresent && present)) {
    Value text = FormatProperty(publisher, row.formatFlag, row.fieldName);
    if (!text.IsEmpty()) return text;
  }
  // Without publisher text the raw value stands in, so a level of 4 comes back as 4.
  return present ? EvtVariantToValue(value) : Value();
}

Value WinEvtRenderContext::FormatProperty(EvtHandle publisher, uint32_t flag, const char* fieldName) {
  static TimeCounter counter("WinEvtRenderContext::FormatProperty");
  ScopedTimer timer(counter);
  if (format_.empty()) format_.resize(kFirstFormatChars);
  // Ending the buffer at its start keeps the text of an earlier call from being taken for this
  // one's.
  format_[0] = 0;
  uint32_t used = 0;
  uint32_t rc =
      api_.FormatMessage(publisher, record_, 0, flag, static_cast<uint32_t>(format_.size()), format_.data(), &used);
  if (rc == kEvtErrorInsufficientBuffer) {
    // `used` counts characters here, not bytes as in RenderEvent.
    format_.resize(std::max<size_t>(format_.size(), used));
    format_[0] = 0;
    rc = api_.FormatMessage(publisher, record_, 0, flag, static_cast<uint32_t>(format_.size()), format_.data(), &used);
  }
  if (rc != kEvtOk && Logger::IsEnabled(Logger::debg2)) {
    TQ_LOG(debg2) << L"FormatProperty \"" << fieldName << L"\" failed. " << EventLogErrorText(rc);
  }
  // The buffer decides, not the return code: text that came with an error is still used.
  if (format_[0] == 0) return Value();
  const wchar_t* buffer = format_.data();
  if (flag != kEvtFormatMessageKeyword)
    return Value(ToUtf8(std::wstring_view(buffer, wcsnlen(buffer, format_.size()))));
  // 0-separated names; the list ends at `used` characters, or at an empty name when no count came.
  const size_t limit = used != 0 ? std::min<size_t>(used, format_.size()) : format_.size();
  std::wstring names;
  // With "A", 0, "B", 0 and `used` at 4, i goes 0, 2, 4 and names becomes "A", then "B,A". An
  // empty name within the count is skipped.
  for (size_t i = 0; i < limit;) {
    const size_t length = wcsnlen(buffer + i, limit - i);
    if (length == 0 && used == 0) break;
    if (length != 0) {
      // Each name goes in front of the ones before it.
      if (!names.empty()) names.insert(0, 1, L',');
      names.insert(0, buffer + i, length);
    }
    i += length + 1;
  }
  return Value(ToUtf8(names));
}

}  // namespace tqagent
