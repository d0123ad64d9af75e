/*
 * Ties a section's name to its assembler and makes that section's events from rendered records.
 */
#include "winlog/WinLogSession.h"

#include "common/utils/Logger.h"
#include "winlog/WinLogEvent.h"

namespace tqagent {

WinLogSession::WinLogSession(std::wstring name, std::unique_ptr<EventAssembler> assembler)
    : name_(std::move(name)), assembler_(std::move(assembler)) {
  TQ_LOG(debug) << L"Created session: " << name_;
}

WinLogSession::~WinLogSession() { TQ_LOG(debug) << L"Deleted session: " << name_; }

Event::Ptr WinLogSession::CreateEvent(const EventAssembler::SourceAccessor& record) const {
  Event::Ptr event = CreateWinLogEvent();
  // Works on the pointer itself, not just the event, so a filter can leave it null for the return.
  assembler_->AssembleEvent(record, event);
  return event;
}

}  // namespace tqagent
