// Option values as lists, the way several parsers read them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tqagent {

// The pieces between commas, each trimmed; empty pieces are kept.
std::vector<std::wstring> SplitOptionAtCommas(std::wstring_view text);

}  // namespace tqagent
