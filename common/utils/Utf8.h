// The one UTF-8 <-> wide conversion. Invalid input becomes U+FFFD, never an exception.
#pragma once

#include <string>
#include <string_view>

namespace tqagent {

std::string ToUtf8(std::wstring_view text);
// The same into a buffer that keeps its capacity.
void AssignUtf8(std::wstring_view text, std::string& out);
std::wstring FromUtf8(std::string_view text);
// Bytes before the first that is not ASCII.
size_t AsciiPrefixLength(std::string_view text);

// True when the bytes are UTF-8 throughout: no stray, overlong or surrogate sequence.
bool IsValidUtf8(std::string_view text);

// One character of a text as positions in texts count characters (Utf8CharCounter): a byte that is
// not 10xxxxxx with all the 10xxxxxx bytes after it. Bytes 10xxxxxx at the text's start make one
// character of their own, which counts as none.
struct Utf8Char {
  char32_t codePoint;  // of the UTF-8 sequence the character begins with; U+FFFD when none
  size_t sequence;     // bytes of that sequence; 0 when none
  size_t size;         // all its bytes
};
Utf8Char NextUtf8Char(std::string_view text, size_t at);

// The text with every character (as above) that is not one UTF-8 sequence made one: its sequence
// alone, or U+FFFD; bytes 10xxxxxx at the start are dropped. Positions counted in the text name the
// same characters in the result.
std::string RepairUtf8(std::string_view text);

}  // namespace tqagent
