// Small text steps that several parsers apply to their option values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tqagent {

// Without white space at either end.
std::wstring_view TrimOptionText(std::wstring_view text);

// The pieces between commas, each trimmed; empty pieces are kept.
std::vector<std::wstring> SplitOptionAtCommas(std::wstring_view text);

}  // namespace tqagent
