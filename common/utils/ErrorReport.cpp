/*
 * Passes error texts as UTF-8 to one process-wide function pointer, swallowing whatever the
 * conversion or the reporter throws.
 */
#include "common/utils/ErrorReport.h"

#include <atomic>

#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

std::atomic<EventLogErrorReporter> g_reporter{nullptr};

void Report(const std::string& utf8) {
  // Loaded once, so that a reporter removed by another thread cannot turn null between the test
  // and the call.
  const EventLogErrorReporter reporter = g_reporter.load(std::memory_order_acquire);
  if (reporter) reporter(utf8);
}

}  // namespace

void SetEventLogErrorReporter(EventLogErrorReporter reporter) { g_reporter.store(reporter, std::memory_order_release); }

void ReportEventLogError(const std::wstring& text) {
  try {
    Report(ToUtf8(text));
  } catch (...) {
    // The caller is already handling a failure of its own.
  }
}

void ReportEventLogError(const std::string& text) {
  try {
    Report(ToUtf8(FromUtf8(text)));
  } catch (...) {
  }
}

}  // namespace tqagent
