// One enabled [winlog|name] section: its name and its assembler, which turns a rendered record into
// this section's event or drops it by the section's filters. Used on the thread that reads its
// channel; the assembler is only read.
#pragma once

#include <memory>
#include <string>

#include "common/assembly/EventAssembler.h"
#include "common/core/Event.h"

namespace tqagent {

class WinLogSession {
 public:
  WinLogSession(std::wstring name, std::unique_ptr<EventAssembler> assembler);
  ~WinLogSession();
  WinLogSession(const WinLogSession&) = delete;
  WinLogSession& operator=(const WinLogSession&) = delete;

  // The section's event-log event for the current record, or null when a filter dropped it.
  // Assembler errors propagate.
  Event::Ptr CreateEvent(const EventAssembler::SourceAccessor& record) const;

 private:
  const std::wstring name_;
  const std::unique_ptr<EventAssembler> assembler_;
};

}  // namespace tqagent
