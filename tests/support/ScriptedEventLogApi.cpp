/*
 * Puts queues of error numbers in front of another event-log API. A scriptable call first takes
 * one number through Take: a nonzero one is returned to the caller as the failure, while zero or
 * an empty queue lets the call go to the inner API. Calls therefore counts scripted failures as
 * well as calls passed on. The mutex covers the queues and counters only and is not held while the
 * inner API runs.
 */
#include "tests/support/ScriptedEventLogApi.h"

#include <algorithm>

namespace tqtest {

using namespace tqagent;

// Appends to what is still queued: after {5} and then {0, 7}, the next three calls fail with 5,
// pass through, and fail with 7.
void ScriptedEventLogApi::Script(Op op, std::vector<uint32_t> errors) {
  MutexLock lock(&mutex_);
  auto& queue = script_[op];
  queue.insert(queue.end(), errors.begin(), errors.end());
}

// Uses find because operator[] would insert an entry, which a const method cannot do.
size_t ScriptedEventLogApi::Calls(Op op) const {
  MutexLock lock(&mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// Counting and taking happen under one lock, so concurrent callers each consume a different entry.
// The callers test the result as a condition, so passing a call through relies on kEvtOk being
// zero.
uint32_t ScriptedEventLogApi::Take(Op op) {
  MutexLock lock(&mutex_);
  ++calls_[op];
  auto& queue = script_[op];
  if (queue.empty()) return kEvtOk;
  const uint32_t error = queue.front();
  queue.pop_front();
  return error;
}

uint32_t ScriptedEventLogApi::Subscribe(const WaitObject& signal, const std::wstring& channel,
                                        const std::wstring& query, EvtHandle bookmark, uint32_t flags,
                                        EvtHandle* subscription) {
  // The inner API is not reached on a scripted failure, so no handle is opened that would need
  // closing, and the caller finds 0 in place of a stale one.
  if (const uint32_t error = Take(Op::Subscribe)) {
    if (subscription) *subscription = 0;
    return error;
  }
  return inner_.Subscribe(signal, channel, query, bookmark, flags, subscription);
}

uint32_t ScriptedEventLogApi::Next(EvtHandle subscription, uint32_t count, EvtHandle* events, uint32_t timeoutMs,
                                   uint32_t* returned) {
  // The failure takes nothing from the inner subscription, so its events are still there for the
  // caller's next attempt.
  if (const uint32_t error = Take(Op::Next)) {
    if (returned) *returned = 0;
    return error;
  }
  return inner_.Next(subscription, count, events, timeoutMs, returned);
}

uint32_t ScriptedEventLogApi::CreateBookmark(const wchar_t* xml, EvtHandle* bookmark) {
  if (const uint32_t error = Take(Op::CreateBookmark)) {
    if (bookmark) *bookmark = 0;
    return error;
  }
  return inner_.CreateBookmark(xml, bookmark);
}

uint32_t ScriptedEventLogApi::UpdateBookmark(EvtHandle bookmark, EvtHandle event) {
  if (const uint32_t error = Take(Op::UpdateBookmark)) return error;
  return inner_.UpdateBookmark(bookmark, event);
}

uint32_t ScriptedEventLogApi::CreateRenderContext(const std::vector<std::wstring>& xpaths, EvtHandle* context) {
  return inner_.CreateRenderContext(xpaths, context);
}

uint32_t ScriptedEventLogApi::Render(EvtHandle context, EvtHandle fragment, uint32_t flags, uint32_t bufferSize,
                                     void* buffer, uint32_t* used, uint32_t* propertyCount) {
  // The insufficient-buffer number has its own branch because a caller sizes its retry by `used`,
  // which the other errors set to 0.
  const uint32_t error = Take(Op::Render);
  if (error == kEvtErrorInsufficientBuffer) {
    // Ask for more than the caller has, and never less than the real need.
    uint32_t need = 0;
    // A call with no buffer, made just to learn the real size; its result is ignored, and it does
    // not show in Calls.
    inner_.Render(context, fragment, flags, 0, nullptr, &need, propertyCount);
    // With a buffer of 100 and a real need of 40 this reports 101; with a real need of 500 it
    // reports 500.
    if (used) *used = std::max(need, bufferSize + 1);
    return error;
  }
  if (error) {
    if (used) *used = 0;
    return error;
  }
  return inner_.Render(context, fragment, flags, bufferSize, buffer, used, propertyCount);
}

uint32_t ScriptedEventLogApi::FormatMessage(EvtHandle publisher, EvtHandle event, uint32_t messageId, uint32_t flags,
                                            uint32_t bufferChars, wchar_t* buffer, uint32_t* used) {
  // Works as Render does, but in characters: 256 offered and 20 needed reports 257.
  const uint32_t error = Take(Op::FormatMessage);
  if (error == kEvtErrorInsufficientBuffer) {
    uint32_t need = 0;
    inner_.FormatMessage(publisher, event, messageId, flags, 0, nullptr, &need);
    if (used) *used = std::max(need, bufferChars + 1);
    return error;
  }
  if (error) {
    if (used) *used = 0;
    return error;
  }
  return inner_.FormatMessage(publisher, event, messageId, flags, bufferChars, buffer, used);
}

uint32_t ScriptedEventLogApi::OpenPublisherMetadata(const std::wstring& publisher, EvtHandle* metadata) {
  if (const uint32_t error = Take(Op::OpenPublisherMetadata)) {
    if (metadata) *metadata = 0;
    return error;
  }
  return inner_.OpenPublisherMetadata(publisher, metadata);
}

uint32_t ScriptedEventLogApi::OpenChannelConfig(const std::wstring& channel, EvtHandle* config) {
  if (const uint32_t error = Take(Op::OpenChannelConfig)) {
    if (config) *config = 0;
    return error;
  }
  return inner_.OpenChannelConfig(channel, config);
}

uint32_t ScriptedEventLogApi::GetChannelConfigProperty(EvtHandle config, uint32_t propertyId, uint32_t bufferSize,
                                                       EvtVariant* buffer, uint32_t* used) {
  if (const uint32_t error = Take(Op::GetChannelConfigProperty)) {
    if (used) *used = 0;
    return error;
  }
  return inner_.GetChannelConfigProperty(config, propertyId, bufferSize, buffer, used);
}

// Cannot be scripted, so handles from the inner API can be closed whatever the queues still hold.
uint32_t ScriptedEventLogApi::Close(EvtHandle handle) { return inner_.Close(handle); }

}  // namespace tqtest
