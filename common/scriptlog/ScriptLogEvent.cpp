/*
 * Registers a creator for the script event type, so that the registry can build such events by
 * type id, and gives the events their copying, debug dump and syslog conversion.
 */
#include "common/scriptlog/ScriptLogEvent.h"

#include "common/utils/Logger.h"

namespace tqagent {

Event::Ptr CreateScriptLogEvent() { return std::make_shared<ScriptLogEvent>(); }

void RegisterScriptLogEvents() { RegisterEventCreator(kScriptLogEventType, &CreateScriptLogEvent); }

Event::Ptr ScriptLogEvent::Clone() const { return std::make_shared<ScriptLogEvent>(*this); }

void ScriptLogEvent::Dump(const std::wstring& prefix) const { TQ_LOG(debg2) << prefix << L" EventId=" << GetId(); }

void ScriptLogEvent::ConvertToSyslogMsg(SyslogRecord& record) const { FillSyslogRecord(*this, kFieldScript, record); }

}  // namespace tqagent
