// How an event marker is compiled and searched while the text goes on past what is searched, for the
// file-log extractor (wide characters) and the script-output splitter (bytes) alike. Both cut the texts
// that one search over the whole text would cut, whatever the size of their reads and buffers: a search
// sees the characters before where it starts (lookbehinds, "^", "\b"), and a match that the end of the
// searched range may have decided waits for what follows.
#pragma once

#include <boost/regex.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tqagent {

// The one way a marker is compiled, for the configuration checks and the readers alike, so that what is
// accepted is what runs. A malformed marker raises boost::regex_error; one that holds \K a runtime error
// that names it: \K moves the start of a match past characters the search consumed, so a reader that keeps
// the text from a match's start and searches it again with what follows never finds that match again.
boost::wregex CompileMarker(const std::wstring& marker);
boost::regex CompileMarker(const std::string& marker);

// The characters before the first one not consumed that are kept for the next search.
inline constexpr size_t kMarkerContext = 128;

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

// The text a marker is searched in: [base, end), of which the searches look at [from, end) and see what
// lies before `from` as context.
template <class Char>
struct MarkerText {
  const Char* base;
  const Char* end;
  // Nothing follows end: every match counts as it is.
  bool complete;
  // Otherwise a match counts when it ends before `trusted` (none: every full match), or begins at `noRoom`
  // (the text cannot wait for more there: what it holds fills all the room).
  const Char* trusted;
  const Char* noRoom;
};

enum class MarkerFound { kNone, kMatch, kUndecided };

// The next marker match at or after `from`. kMatch leaves it in `match`; kUndecided sets `at` to where a marker
// may begin that the text to come decides. A partial match (one that ran into the end) may still complete with
// what follows, and then one search over the whole text matches there and runs over the full matches after it
// (a branch such as "#\D+!" crosses lines): the text waits there, and a reader whose open event leaves it no
// room to wait moves that event out of the way. Only a partial match at `noRoom`, which has all the room there
// is, is taken as one that never completes: the full match after it counts, or is where the text waits.
template <class Char>
MarkerFound FindMarker(const boost::basic_regex<Char>& re, const MarkerText<Char>& text, const Char* from,
                       boost::match_results<const Char*>& match, const Char*& at) {
  if (text.complete) {
    return boost::regex_search(from, text.end, match, re, boost::match_default, text.base) ? MarkerFound::kMatch
                                                                                           : MarkerFound::kNone;
  }
  if (!boost::regex_search(from, text.end, match, re, boost::match_partial, text.base)) return MarkerFound::kNone;
  const auto counts = [&] { return !text.trusted || match[0].second < text.trusted || match[0].first == text.noRoom; };
  at = match[0].first;
  if (match[0].matched) return counts() ? MarkerFound::kMatch : MarkerFound::kUndecided;
  if (at != text.noRoom) return MarkerFound::kUndecided;
  const Char* const partial = at;
  if (boost::regex_search(partial, text.end, match, re, boost::match_default, text.base)) {
    at = match[0].first;
    return counts() ? MarkerFound::kMatch : MarkerFound::kUndecided;
  }
  // No full match follows: the next partial match is where the text waits (the first letters of a marker
  // that the end cut), else this one.
  if (partial != text.end && boost::regex_search(partial + 1, text.end, match, re, boost::match_partial, text.base)) {
    at = match[0].first;
  }
  return MarkerFound::kUndecided;
}

}  // namespace tqagent
