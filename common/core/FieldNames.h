// Field-name constants shared by every event kind, and the rules for field and tag names.
#pragma once

#include <string>
#include <string_view>

namespace tqagent {

inline constexpr std::string_view kFieldTimestamp = "timestamp";
inline constexpr std::string_view kFieldHostname = "hostname";
inline constexpr std::string_view kFieldText = "text";
inline constexpr std::string_view kFieldAppname = "appname";

constexpr size_t kMaxFieldNameChars = 64;

// Characters of a name as an event counts them against the limit: UTF-8 sequences, each byte
// that is not 10xxxxxx opening one.
size_t FieldNameChars(std::string_view name);

// What the name rules say of a name over the limit.
std::string TooLongFieldNameText(const std::string& name);

// True for one of the names no tag or field may take.
bool IsReservedFieldName(std::string_view name);

// Lower-cases UTF-8 text through its wide form.
std::string ToLowerUtf8(std::string_view text);

// Checks a name taken from the configuration; the name is not changed.
bool ValidateTagName(const std::string& name, std::string* error = nullptr);

// Rewrites a name found in data into a usable field name, lower case; on a too-long name
// it is left as given.
bool NormalizeFieldName(std::string& name, std::string* error = nullptr);

}  // namespace tqagent
