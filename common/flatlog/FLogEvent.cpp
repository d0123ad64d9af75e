#include "common/flatlog/FLogEvent.h"

#include "common/assembly/EventAssembler.h"
#include "common/core/SyslogRecord.h"
#include "common/utils/BlockPool.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

// File events are made and dropped at the rate lines are read and delivered.
Event::Ptr CreateFLogEvent() { return std::allocate_shared<FLogEvent>(PoolAllocator<FLogEvent>()); }

namespace {

constexpr size_t kMaxKeptTextCapacity = 4096;

// Stored file events of either type id are read back as FLogEvent, whose type is always the first.
bool Reusable(const Event::Ptr& event) {
  return event && event.use_count() == 1 && event->GetTypeId() == kFLogEventType;
}

// Exactly the three fields this collector sets, as a file event without parser fields keeps them.
bool HoldsCollectorFields(const FieldMap& fields) {
  if (fields.size() != 3) return false;
  auto it = fields.begin();
  return it->first == kFieldFilepath && (++it)->first == kFieldHostname && (++it)->first == kFieldTimestamp;
}

void AssignCollectorField(FieldValue& field, const std::string& value) {
  field.value.AssignString(value);
  field.startPosition = FieldValue::kNoPosition;
  field.length = 0;
}

}  // namespace

void RegisterFileLogEvents() {
  RegisterEventCreator(kFLogEventType, &CreateFLogEvent);
  RegisterEventCreator(kFLogEventTypeAlias, &CreateFLogEvent);
}

void FLogEvent::Create(Event::Ptr& event, const std::wstring& text, const std::string& filePath,
                       const std::string& hostName, const Time& collected, const EventAssembler& assembler) {
  FieldMap fields;
  if (Reusable(event)) {
    // A delivered event: its text and field buffers take the new ones without allocating.
    fields = std::move(event->GetFields());
    event->SetId(0);
  } else {
    event = CreateFLogEvent();
  }
  if (HoldsCollectorFields(fields)) {
    auto it = fields.begin();
    AssignCollectorField(it++->second, filePath);
    AssignCollectorField(it++->second, hostName);
    it->second = FieldValue(Value(collected));
  } else {
    // In the map's order, so that each one is appended rather than inserted in front of the others.
    fields.clear();
    fields.emplace_hint(fields.end(), kFieldFilepath, FieldValue(Value(filePath)));
    fields.emplace_hint(fields.end(), kFieldHostname, FieldValue(Value(hostName)));
    fields.emplace_hint(fields.end(), kFieldTimestamp, FieldValue(Value(collected)));
  }
  std::string& buffer = event->TextBuffer();
  // The text is not in the size estimate: a buffer grown by a rare long line is not kept for short ones.
  if (buffer.capacity() > kMaxKeptTextCapacity) std::string().swap(buffer);
  AssignUtf8(text, buffer);
  assembler.AssembleEvent(fields, event);
}

Event::Ptr FLogEvent::Clone() const { return std::allocate_shared<FLogEvent>(PoolAllocator<FLogEvent>(), *this); }

void FLogEvent::Dump(const std::wstring& prefix) const { TQ_LOG(debg2) << prefix << L" EventId=" << GetId(); }

void FLogEvent::ConvertToSyslogMsg(SyslogRecord& record) const { FillSyslogRecord(*this, kFieldAppname, record); }

}  // namespace tqagent
