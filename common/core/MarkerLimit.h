// What an event-marker search may trust while the text goes on past what it searched: the expression
// library decides "$", "\b" or a lookahead such as "(?!\s)" at the end of its range as if nothing
// followed, so a match made there may vanish once the next characters are known. Used by the
// file-log extractor (wide characters) and the script-output splitter (bytes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tqagent {

// The expression library's line separators, compared as it compares them (wide ones on their low 16 bits).
inline bool IsLineSeparator(char c) { return c == '\n' || c == '\r' || c == '\f'; }
inline bool IsLineSeparator(wchar_t c) {
  const auto low = static_cast<uint16_t>(c);
  return c == L'\n' || c == L'\r' || c == L'\f' || low == 0x2028 || low == 0x2029 || low == 0x85;
}

// A match found in text[0, size), with more text to come, is trusted when it ends before the returned
// position: the start of the last, unfinished line (a marker's lookarounds stop at a line separator), so
// that line is searched again with what follows. A last line of longLine characters or more is trusted
// up to its last character, so that one long line cannot hold the search up.
template <class Char>
size_t TrustedMatchLimit(const Char* text, size_t size, size_t longLine) {
  for (size_t start = size; start > 0; --start) {
    if (IsLineSeparator(text[start - 1])) return start;
    if (size - start + 1 >= longLine) return size;
  }
  return 0;
}

}  // namespace tqagent
