#include "common/utils/EventLogReporter.h"

// Provisional: the event-log store is not wired yet.
namespace tqagent {
void ReportEventLogError(const std::wstring&) {}
void ReportEventLogError(const std::string&) {}
}  // namespace tqagent
