#include "common/flatlog/FLogEvent.h"

#include "common/assembly/EventAssembler.h"
#include "common/core/SyslogRecord.h"
#include "common/utils/BlockPool.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

// File events are made and dropped at the rate lines are read and delivered.
Event::Ptr CreateFLogEvent() { return std::allocate_shared<FLogEvent>(PoolAllocator<FLogEvent>()); }

void RegisterFileLogEvents() {
  RegisterEventCreator(kFLogEventType, &CreateFLogEvent);
  RegisterEventCreator(kFLogEventTypeAlias, &CreateFLogEvent);
}

void FLogEvent::Create(Event::Ptr& event, const std::wstring& text, const std::string& filePath,
                       const std::string& hostName, const Time& collected, const EventAssembler& assembler) {
  // In the map's order, so that each one is appended rather than inserted in front of the others.
  FieldMap fields;
  fields.emplace_hint(fields.end(), kFieldFilepath, FieldValue(Value(filePath)));
  fields.emplace_hint(fields.end(), kFieldHostname, FieldValue(Value(hostName)));
  fields.emplace_hint(fields.end(), kFieldTimestamp, FieldValue(Value(collected)));
  event = CreateFLogEvent();
  assembler.AssembleEvent(ToUtf8(text), fields, event);
}

Event::Ptr FLogEvent::Clone() const { return std::allocate_shared<FLogEvent>(PoolAllocator<FLogEvent>(), *this); }

void FLogEvent::Dump(const std::wstring& prefix) const { TQ_LOG(debg2) << prefix << L" EventId=" << GetId(); }

void FLogEvent::ConvertToSyslogMsg(SyslogRecord& record) const { FillSyslogRecord(*this, kFieldAppname, record); }

}  // namespace tqagent
