// One outgoing RFC 5424 message: filled by an event, written by WriteSyslogRecord.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "common/core/Value.h"

namespace tqagent {

struct SyslogRecord {
  int32_t facility = 23;
  int32_t severity = 7;
  Time timestamp;  // not-a-date-time when unset
  std::string hostname;
  std::string appName;
  std::string procId;
  std::string msgId;
  std::string message;
  std::vector<std::pair<std::string, std::string>> sdParams;

  // Back to a new record's state; the text buffers keep their capacity for the next message.
  void Clear();
};

// The fixed SD-ID of the one structured-data element.
extern const char* const kSyslogSdId;

// Appends one complete message, line feed included.
void WriteSyslogRecord(std::string& out, const SyslogRecord& record);
void WriteSyslogRecord(std::ostream& out, const SyslogRecord& record);

}  // namespace tqagent
