// Text helpers private to the event-log library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tqagent {
namespace evtlog {

void AppendXmlEscaped(std::string& out, std::string_view text, bool attribute);
void AppendJsonString(std::string& out, std::string_view text);
std::string Hex(uint64_t value);                               // "0x" and lower-case digits
bool ParseUnsigned(const std::string& text, uint64_t* value);  // decimal or 0x hex
bool ParseSigned(const std::string& text, int64_t* value);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace evtlog
}  // namespace tqagent
