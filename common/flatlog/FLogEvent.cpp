#include "common/flatlog/FLogEvent.h"

#include "common/core/SyslogRecord.h"
#include "common/core/assembly/EventAssembler.h"
#include "common/utils/BlockPool.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {
const EventCreatorRegistration kRegisterFLog(kFLogEventType, &CreateFLogEvent);
const EventCreatorRegistration kRegisterFLogAlias(kFLogEventTypeAlias, &CreateFLogEvent);

// The slice of the text that a field without a value of its own stands for; empty when it has no
// length or would reach past the text.
std::string_view SpanText(const FieldValue& field, const std::string& text) {
  if (field.length == 0 || size_t(field.startPosition) + field.length > text.size()) return std::string_view();
  return std::string_view(text).substr(field.startPosition, field.length);
}

// A header field: a parser may give the host or application name as a slice of the text.
std::string HeaderText(const FieldValue& field, const std::string& text) {
  if (!field.value.IsEmpty()) return ValueToSyslogText(field.value);
  const Value slice(std::string(SpanText(field, text)));
  return ValueToSyslogText(slice);
}
}  // namespace

// File events are made and dropped at the rate lines are read and delivered.
Event::Ptr CreateFLogEvent() { return std::allocate_shared<FLogEvent>(PoolAllocator<FLogEvent>()); }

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

void FLogEvent::ConvertToSyslogMsg(SyslogRecord& record) const {
  record.facility = 1;
  record.severity = 6;
  const std::string& text = GetText();
  record.message = text;
  for (const auto& [name, field] : GetFields()) {
    if (name == kFieldTimestamp) {
      record.timestamp = field.value.ToTime();
    } else if (name == kFieldHostname) {
      record.hostname = HeaderText(field, text);
    } else if (name == kFieldAppname) {
      record.appName = HeaderText(field, text);
    } else if (const std::string* s = field.value.StringPtr()) {
      record.sdParams.emplace_back(name, *s);
    } else if (!field.value.IsEmpty()) {
      record.sdParams.emplace_back(name, field.value.ToString());
    } else {
      record.sdParams.emplace_back(name, std::string(SpanText(field, text)));
    }
  }
}

}  // namespace tqagent
