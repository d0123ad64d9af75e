// The agent's built-in version and the comparison of version texts with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tqagent {

constexpr int kVersionMajor = 4;
constexpr int kVersionMinor = 0;
constexpr int kVersionRevision = 0;

std::string GetBuildNumber();
// "4.0.0.<build>"
std::string GetAgentVersion();

// Exactly four numeric components separated by punctuation or white space; throws
// std::runtime_error, or boost::bad_lexical_cast for a component that is not a number.
std::vector<int32_t> ParseVersion(const std::string& text);
bool VersionLess(const std::vector<int32_t>& a, const std::vector<int32_t>& b);
bool IsNewerVersion(const std::string& text);

}  // namespace tqagent
