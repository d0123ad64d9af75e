// The one UTF-8 <-> wide conversion. Invalid input becomes U+FFFD, never an exception.
#pragma once

#include <string>
#include <string_view>

namespace tqagent {

std::string ToUtf8(std::wstring_view text);
// The same into a buffer that keeps its capacity.
void AssignUtf8(std::wstring_view text, std::string& out);
std::wstring FromUtf8(std::string_view text);
// True when the bytes are UTF-8 throughout: no stray, overlong or surrogate sequence.
bool IsValidUtf8(std::string_view text);
// Every sequence that is not UTF-8 becomes U+FFFD, as FromUtf8 reads it; valid text is left as it is.
void ReplaceInvalidUtf8(std::string& text);

}  // namespace tqagent
