// An event cut from a log file.
#pragma once

#include <string>

#include "common/core/Event.h"

namespace tqagent {

class EventAssembler;

inline constexpr std::string_view kFieldFilepath = "filepath";

class FLogEvent : public Event {
 public:
  FLogEvent() = default;
  FLogEvent(const FLogEvent&) = default;

  // Sets "timestamp", "hostname" and "filepath", then runs the section's assembler; event is
  // left empty when a filter drops it. Assembler errors propagate. A file event passed in that
  // nothing else holds is made over with its buffers, else a new one is made.
  static void Create(Event::Ptr& event, const std::wstring& text, const std::string& filePath,
                     const std::string& hostName, const Time& collected, const EventAssembler& assembler);

  void Dump(const std::wstring& prefix) const override;
  EventTypeId GetTypeId() const override { return kFLogEventType; }
  void ConvertToSyslogMsg(SyslogRecord& record) const override;
  Ptr Clone() const override;
};

Event::Ptr CreateFLogEvent();
// Stored file events are read back as FLogEvent (type ids 3 and 5).
void RegisterFileLogEvents();

}  // namespace tqagent
