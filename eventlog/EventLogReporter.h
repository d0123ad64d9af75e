// Writes a program's fatal errors to the "Application" channel of the event-log store. Programs
// install it as their event-log error reporter (common/utils/ErrorReport.h) at start.
#pragma once

#include <string>

namespace tqagent {

// Takes valid UTF-8. Never fails toward its caller: without a store or the right to write, nothing
// happens.
void WriteEventLogError(const std::string& text);

}  // namespace tqagent
