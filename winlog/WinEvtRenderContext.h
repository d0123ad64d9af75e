// Renders the 13 properties of one event-log record in one call and answers reads of single
// properties, raw (for filters) or formatted with the publisher's texts (for the event's fields and
// text). Publisher metadata handles stay open in a least-recently-used cache of 128 per context.
// Threads: used by one thread at a time (the monitor of its channel, or the configuration thread
// while no monitor runs); it takes no lock of its own. Never throws from GetProperty.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/core/Value.h"
#include "eventlog/EventLogTypes.h"

namespace tqagent {

class EventLogApi;

// How a property is read when the formatted form is asked for.
enum class WinEvtFormatKind { RawOnly = 0, WhenPresent = 1, Always = 2 };

struct WinEvtProperty {
  const char* fieldName;
  const wchar_t* xpath;
  WinEvtFormatKind formatKind;
  uint32_t formatFlag;  // the message kind of the formatting call
};

inline constexpr int32_t kWinEvtPropertyCount = 13;
// Row index = property index everywhere: "providername" 0 ... "text" 12.
extern const WinEvtProperty WinEvtPropertyTable[kWinEvtPropertyCount];

class PublisherMetadataCache {
 public:
  static constexpr size_t kCapacity = 128;

  explicit PublisherMetadataCache(EventLogApi& api, size_t capacity = kCapacity);
  ~PublisherMetadataCache();
  PublisherMetadataCache(const PublisherMetadataCache&) = delete;
  PublisherMetadataCache& operator=(const PublisherMetadataCache&) = delete;

  // The publisher's metadata handle, 0 when it cannot be opened (which is cached as well).
  EvtHandle Get(const std::wstring& name);
  EvtHandle Get(const wchar_t* name);
  void Clear();

 private:
  struct Entry {
    std::wstring name;
    EvtHandle handle;
  };
  using Recency = std::list<Entry>;  // oldest first

  EventLogApi& api_;
  const size_t capacity_;
  Recency recency_;
  std::unordered_map<std::wstring, Recency::iterator> entries_;
};

class WinEvtRenderContext {
 public:
  explicit WinEvtRenderContext(EventLogApi& api);
  ~WinEvtRenderContext();
  WinEvtRenderContext(const WinEvtRenderContext&) = delete;
  WinEvtRenderContext& operator=(const WinEvtRenderContext&) = delete;

  // False when the system refused the context; such a channel never subscribes.
  bool IsValid() const { return handle_ != 0; }

  // Makes the record current; true when all 13 values were rendered. The record stays the
  // caller's and must outlive the reads that follow.
  bool RenderEvent(EvtHandle record);
  // An empty value when the index is outside 0..12, the record lacks the property or it cannot
  // be converted (logged, limited).
  Value GetProperty(int32_t index, bool formatted);

 private:
  // The index is checked by GetProperty.
  Value GetFormattedProperty(int32_t index);
  // The publisher's text of one message kind for the current record; empty when there is none.
  Value FormatProperty(EvtHandle publisher, uint32_t flag, const char* fieldName);
  const EvtVariant& Rendered(int32_t index) const { return reinterpret_cast<const EvtVariant*>(render_.data())[index]; }
  void GrowRenderBuffer(uint32_t bytes);

  EventLogApi& api_;
  EvtHandle handle_ = 0;
  // 8-byte words, so that the rendered values and the data they point to are aligned.
  std::vector<uint64_t> render_;
  std::vector<wchar_t> format_;
  EvtHandle record_ = 0;
  uint32_t converted_ = 0;  // bit i: values_[i] holds raw value i of the current record
  Value values_[kWinEvtPropertyCount];
  // Every section of the channel reads the same record: the publisher's texts are looked up once.
  uint32_t formattedDone_ = 0;  // bit i: formatted_[i] holds formatted value i of the current record
  Value formatted_[kWinEvtPropertyCount];
  PublisherMetadataCache publishers_;
};

}  // namespace tqagent
