// Reports a program's fatal errors to the "Application" channel of the event-log store.
#pragma once

#include <string>

namespace tqagent {

// Never fails toward its caller: without a store or the right to write, nothing happens.
void ReportEventLogError(const std::wstring& text);
void ReportEventLogError(const std::string& text);

}  // namespace tqagent
