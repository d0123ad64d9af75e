// Process-wide table of "--name value value ..." options.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tqagent {

using CommandLineOptions = std::map<std::wstring, std::vector<std::wstring>>;

// Skips argv[0]. Replaces the table only when the whole list parses; throws std::runtime_error.
void ParseCommandLine(int argc, const wchar_t* const* argv);
void ParseCommandLine(const std::vector<std::wstring>& args);

// Both throw std::runtime_error when the option is absent; GetOptionValue also when it has no value.
bool HasOptionValue(const std::wstring& name);
std::wstring GetOptionValue(const std::wstring& name);

// Presence test that never throws.
bool HasOption(const std::wstring& name);
size_t OptionCount();

}  // namespace tqagent
