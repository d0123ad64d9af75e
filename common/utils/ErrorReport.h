// Fatal errors reported beyond the program's own log. The program sets the reporter once at start
// (the agent writes to the event log); lower layers report through here and never know where the
// report goes. Without a reporter a report goes nowhere.
#pragma once

#include <string>

namespace tqagent {

// Takes valid UTF-8. Called from any thread; must not throw.
using EventLogErrorReporter = void (*)(const std::string& text);

// Null removes the reporter.
void SetEventLogErrorReporter(EventLogErrorReporter reporter);

// Never fails toward its caller.
void ReportEventLogError(const std::wstring& text);
// Narrow texts are UTF-8; invalid bytes are replaced.
void ReportEventLogError(const std::string& text);

}  // namespace tqagent
