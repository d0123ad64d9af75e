// Read side of the event-log store, shaped after the system's event-log API: subscriptions with a
// signal, batches of record handles, bookmarks, rendering, message formatting, channel config.
// Every call returns kEvtOk or an error number of EventLogTypes.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "eventlog/EventLogTypes.h"

namespace tqagent {

class WaitObject;

class EventLogApi {
 public:
  virtual ~EventLogApi() = default;

  // query must be "*" (or empty). flags: kEvtSubscribe*; the bookmark is used only with
  // kEvtSubscribeStartAfterBookmark. The signal is set whenever records are waiting.
  virtual uint32_t Subscribe(const WaitObject& signal, const std::wstring& channel, const std::wstring& query,
                             EvtHandle bookmark, uint32_t flags, EvtHandle* subscription) = 0;
  // Up to `count` record handles, never blocking (timeoutMs is accepted and not waited).
  // kEvtErrorNoMoreItems when nothing is waiting.
  virtual uint32_t Next(EvtHandle subscription, uint32_t count, EvtHandle* events, uint32_t timeoutMs,
                        uint32_t* returned) = 0;
  // From bookmark XML, or an empty bookmark when xml is null or empty.
  virtual uint32_t CreateBookmark(const wchar_t* xml, EvtHandle* bookmark) = 0;
  virtual uint32_t UpdateBookmark(EvtHandle bookmark, EvtHandle event) = 0;
  // XPaths of the System properties and of EventData/UserData items.
  virtual uint32_t CreateRenderContext(const std::vector<std::wstring>& xpaths, EvtHandle* context) = 0;
  // kEvtRenderEventValues: one EvtVariant per XPath, then the data they point to.
  // kEvtRenderEventXml / kEvtRenderBookmark (context 0): wide text with its terminating 0.
  // bufferSize and *used are in bytes; kEvtErrorInsufficientBuffer puts the size needed in *used.
  virtual uint32_t Render(EvtHandle context, EvtHandle fragment, uint32_t flags, uint32_t bufferSize, void* buffer,
                          uint32_t* used, uint32_t* propertyCount) = 0;
  // publisher may be 0 (the record's own publisher is used). Sizes are in characters, the
  // terminating 0 included; keyword names come as 0-separated texts ended by an extra 0.
  virtual uint32_t FormatMessage(EvtHandle publisher, EvtHandle event, uint32_t messageId, uint32_t flags,
                                 uint32_t bufferChars, wchar_t* buffer, uint32_t* used) = 0;
  virtual uint32_t OpenPublisherMetadata(const std::wstring& publisher, EvtHandle* metadata) = 0;
  virtual uint32_t OpenChannelConfig(const std::wstring& channel, EvtHandle* config) = 0;
  // kEvtChannelConfigEnabled gives a kEvtVarTypeBoolean value.
  virtual uint32_t GetChannelConfigProperty(EvtHandle config, uint32_t propertyId, uint32_t bufferSize,
                                            EvtVariant* buffer, uint32_t* used) = 0;
  virtual uint32_t Close(EvtHandle handle) = 0;
};

// "Error Code: N. " and what N means for the numbers this API answers with; other numbers as the
// system describes them.
std::wstring EventLogErrorText(uint32_t code);

struct EventLogApiOptions {
  // How often the notifier looks at the store even without a change notice.
  std::chrono::milliseconds recheckPeriod{1000};
  // Next answers kEvtErrorInvalidBound when more than one record and more bytes are asked for.
  size_t maxBatchBytes = 16u << 20;
};

// The API over the store in `dir` (EventLogStoreDir() in the agent). The store need not exist yet.
std::unique_ptr<EventLogApi> OpenEventLogApi(const std::string& dir,
                                             const EventLogApiOptions& options = EventLogApiOptions());

}  // namespace tqagent
