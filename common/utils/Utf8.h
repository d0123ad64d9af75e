// The one UTF-8 <-> wide conversion. Invalid input becomes U+FFFD, never an exception.
#pragma once

#include <string>
#include <string_view>

namespace tqagent {

std::string ToUtf8(std::wstring_view text);
// The same into a buffer that keeps its capacity.
void AssignUtf8(std::wstring_view text, std::string& out);
std::wstring FromUtf8(std::string_view text);
// For showing bytes that may not be UTF-8, such as a file name: FromUtf8, but each byte that is not
// part of a UTF-8 sequence is written as \xNN instead of U+FFFD.
std::wstring FromUtf8Escaped(std::string_view text);
// Bytes before the first that is not ASCII.
size_t AsciiPrefixLength(std::string_view text);

// True when the bytes are UTF-8 throughout: no stray, overlong or surrogate sequence.
bool IsValidUtf8(std::string_view text);

// One character of a text as positions in texts count characters (Utf8CharCounter): a UTF-8
// sequence, or one byte that is not part of one, which reads as U+FFFD.
struct Utf8Char {
  char32_t codePoint;
  size_t size;  // bytes
};
Utf8Char NextUtf8Char(std::string_view text, size_t at);

// The text with every byte that is not part of a UTF-8 sequence replaced by U+FFFD: positions counted
// in the text name the same characters in the result.
std::string RepairUtf8(std::string_view text);

}  // namespace tqagent
