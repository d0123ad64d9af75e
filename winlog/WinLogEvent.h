// An event made from one event-log record for one [winlog|name] section. It adds no data to the
// base event; it differs in its dump, its copy and the syslog record it fills (the channel picks the
// facility, the level the severity, the publisher the application name, the event id the message id).
#pragma once

#include <string>

#include "common/core/Event.h"

namespace tqagent {

// Field names of the record's properties that the syslog form moves into its header.
inline constexpr std::string_view kFieldChannel = "channel";
inline constexpr std::string_view kFieldLevel = "level";
inline constexpr std::string_view kFieldProviderName = "providername";
inline constexpr std::string_view kFieldEventId = "eventid";
inline constexpr std::string_view kFieldEventRecordId = "eventrecordid";

class WinLogEvent : public Event {
 public:
  WinLogEvent() = default;
  WinLogEvent(const WinLogEvent&) = default;

  void Dump(const std::wstring& prefix) const override;
  EventTypeId GetTypeId() const override { return kWinLogEventType; }
  // Never throws for one field: a field that cannot be converted is logged and left out.
  void ConvertToSyslogMsg(SyslogRecord& record) const override;
  Ptr Clone() const override;
};

// The registry's creator for the type id 2.
Event::Ptr CreateWinLogEvent();
// Stored event-log events are read back as WinLogEvent (type id 2).
void RegisterWinLogEvents();

}  // namespace tqagent
