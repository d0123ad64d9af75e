// Security identifiers and GUIDs as the event log shows them.
#pragma once

#include <string>

#include "eventlog/EventLogTypes.h"

namespace tqagent {

// "S-1-22-1-<uid>" is a local user (domain: the short host name); S-1-5-18, -19 and -20 are the
// NT AUTHORITY service accounts; nothing else resolves.
bool LookupAccountSid(const std::string& sid, std::string* name, std::string* domain);

// "S-1-<authority>(-<sub>)*".
bool IsValidSid(const std::string& sid);
std::string SidForUid(unsigned uid);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string FormatGuid(const EvtGuid& guid);
// Takes the form above with or without braces, in any case.
bool ParseGuid(const std::string& text, EvtGuid* guid);

}  // namespace tqagent
