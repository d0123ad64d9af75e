// A test double of the event-log read API, for the tests of its users.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/utils/Mutex.h"
#include "eventlog/EventLogApi.h"

namespace tqtest {

// Passes every call to another API, except that errors can be scripted per operation: the next
// calls of that operation fail with the queued numbers, in order (0 in the queue passes the call
// through). A scripted kEvtErrorInsufficientBuffer reports at least one byte/character more than
// the caller gave, so a grow-and-retry succeeds.
class ScriptedEventLogApi : public tqagent::EventLogApi {
 public:
  enum class Op {
    Subscribe,
    Next,
    CreateBookmark,
    UpdateBookmark,
    Render,
    FormatMessage,
    OpenPublisherMetadata,
    OpenChannelConfig,
    GetChannelConfigProperty
  };

  explicit ScriptedEventLogApi(tqagent::EventLogApi& inner) : inner_(inner) {}
  void Script(Op op, std::vector<uint32_t> errors) EXCLUDES(mutex_);
  size_t Calls(Op op) const EXCLUDES(mutex_);

  uint32_t Subscribe(const tqagent::WaitObject& signal, const std::wstring& channel, const std::wstring& query,
                     tqagent::EvtHandle bookmark, uint32_t flags, tqagent::EvtHandle* subscription) override;
  uint32_t Next(tqagent::EvtHandle subscription, uint32_t count, tqagent::EvtHandle* events, uint32_t timeoutMs,
                uint32_t* returned) override;
  uint32_t CreateBookmark(const wchar_t* xml, tqagent::EvtHandle* bookmark) override;
  uint32_t UpdateBookmark(tqagent::EvtHandle bookmark, tqagent::EvtHandle event) override;
  uint32_t CreateRenderContext(const std::vector<std::wstring>& xpaths, tqagent::EvtHandle* context) override;
  uint32_t Render(tqagent::EvtHandle context, tqagent::EvtHandle fragment, uint32_t flags, uint32_t bufferSize,
                  void* buffer, uint32_t* used, uint32_t* propertyCount) override;
  uint32_t FormatMessage(tqagent::EvtHandle publisher, tqagent::EvtHandle event, uint32_t messageId, uint32_t flags,
                         uint32_t bufferChars, wchar_t* buffer, uint32_t* used) override;
  uint32_t OpenPublisherMetadata(const std::wstring& publisher, tqagent::EvtHandle* metadata) override;
  uint32_t OpenChannelConfig(const std::wstring& channel, tqagent::EvtHandle* config) override;
  uint32_t GetChannelConfigProperty(tqagent::EvtHandle config, uint32_t propertyId, uint32_t bufferSize,
                                    tqagent::EvtVariant* buffer, uint32_t* used) override;
  uint32_t Close(tqagent::EvtHandle handle) override;

 private:
  uint32_t Take(Op op) EXCLUDES(mutex_);

  tqagent::EventLogApi& inner_;
  mutable tqagent::Mutex mutex_;
  std::map<Op, std::deque<uint32_t>> script_ GUARDED_BY(mutex_);
  std::map<Op, size_t> calls_ GUARDED_BY(mutex_);
};

}  // namespace tqtest
