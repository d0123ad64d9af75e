// An event made from one entry of a script's standard output. Built on the collector's I/O
// threads; carries no state of its own beyond the base event.
#pragma once

#include <string_view>

#include "common/core/Event.h"

namespace tqagent {

inline constexpr std::string_view kFieldScript = "script";

class ScriptLogEvent : public Event {
 public:
  ScriptLogEvent() = default;
  ScriptLogEvent(const ScriptLogEvent&) = default;

  void Dump(const std::wstring& prefix) const override;
  EventTypeId GetTypeId() const override { return kScriptLogEventType; }
  // The script becomes the record's application name.
  void ConvertToSyslogMsg(SyslogRecord& record) const override;
  Ptr Clone() const override;
};

// The registry's creator for type 4.
Event::Ptr CreateScriptLogEvent();
// Stored script events are read back as ScriptLogEvent (type id 4).
void RegisterScriptLogEvents();

}  // namespace tqagent
