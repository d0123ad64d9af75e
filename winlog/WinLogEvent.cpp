/*
 * Makes and copies event-log events in pooled blocks, and turns their text and fields into a
 * syslog record. The creator serves new records directly and stored events through the registry.
 * Conversion walks the fields once: six known names set members of the record, and every other
 * field goes to AppendSdParam.
 */
#include "winlog/WinLogEvent.h"

#include "common/core/SyslogRecord.h"
#include "common/utils/BlockPool.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

struct Facility {
  std::string_view channel;
  int32_t facility;
};
constexpr Facility kFacilities[] = {{"Application", 1}, {"System", 3}, {"Security", 4}};

struct Severity {
  std::string_view level;
  int32_t severity;
};
constexpr Severity kSeverities[] = {{"Information", 6}, {"Warning", 4},       {"Error", 3},
                                    {"Critical", 2},    {"Success Audit", 5}, {"Failure Audit", 4}};

// A string value without a copy; other kinds as ToString gives them (a binary one throws).
std::string_view TextOf(const Value& value, std::string& scratch) {
  // The view points into the value or into scratch, so it holds only while both live and until the
  // next call that refills scratch.
  if (const std::string* s = value.StringPtr()) return *s;
  scratch = value.ToString();
  return scratch;
}

}  // namespace

// Records arrive in batches at the rate the channels fill; the blocks are reused per thread.
Event::Ptr CreateWinLogEvent() { return std::allocate_shared<WinLogEvent>(PoolAllocator<WinLogEvent>()); }

void RegisterWinLogEvents() { RegisterEventCreator(kWinLogEventType, &CreateWinLogEvent); }

Event::Ptr WinLogEvent::Clone() const { return std::allocate_shared<WinLogEvent>(PoolAllocator<WinLogEvent>(), *this); }

void WinLogEvent::Dump(const std::wstring& prefix) const {
  // Checked first so that a disabled level costs no field lookup or text conversion.
  if (!Logger::IsEnabled(Logger::debg2)) return;
  std::wstring recordId;
  const auto it = GetFields().find(kFieldEventRecordId);
  if (it != GetFields().end()) recordId = it->second.value.ToWString();
  TQ_LOG(debg2) << prefix << L" EventId=" << GetId() << L" EventRecordID=" << recordId;
}

void WinLogEvent::ConvertToSyslogMsg(SyslogRecord& record) const {
  const std::string& text = GetText();
  record.message = text;
  std::string scratch;
  for (const auto& [name, field] : GetFields()) {
    // Caught per field, so a throw, such as from a binary channel value, does not stop the fields
    // after it.
    try {
      const Value& value = field.value;
      if (name == kFieldChannel) {
        const std::string_view channel = TextOf(value, scratch);
        // The match is exact, including case: "System" gives facility 3, while "system" matches no
        // row and leaves the facility the record came with.
        for (const auto& f : kFacilities) {
          if (channel == f.channel) record.facility = f.facility;
        }
      } else if (name == kFieldLevel) {
        const std::string_view level = TextOf(value, scratch);
        // An unlisted level likewise keeps the record's severity; "Failure Audit" gives 4, the
        // same as "Warning".
        for (const auto& s : kSeverities) {
          if (level == s.level) record.severity = s.severity;
        }
      } else if (name == kFieldTimestamp) {
        record.timestamp = value.ToTime();
      } else if (name == kFieldHostname) {
        record.hostname = ValueToSyslogText(value);
      } else if (name == kFieldProviderName) {
        record.appName = ValueToSyslogText(value);
      } else if (name == kFieldEventId) {
        record.msgId = ValueToSyslogText(value);
      } else {
        AppendSdParam(record, name, field, text);
      }
    } catch (const std::exception& e) {
      TQ_LOG(debug) << L"ERROR while converting event '" << FromUtf8(name) << L"' field to syslog format: "
                    << FromUtf8(e.what()) << L". Ignoring field.";
    }
  }
}

}  // namespace tqagent
