// The oracle of the event-marker readers (log files and script output): whatever the size of their reads
// and buffers, they cut the texts of one search over the whole data, compiled as they compile a marker.
#pragma once

#include <algorithm>
#include <boost/regex.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "common/core/MarkerLimit.h"
#include "common/utils/Utf8.h"

namespace tqtest {

// The raw texts, untrimmed: each begins where the marker matches and runs up to the next match; what comes
// before the first match is no text. After a match of no characters the search goes on one character later.
template <class Char>
std::vector<std::basic_string<Char>> WholeSearchTexts(const std::basic_string<Char>& marker,
                                                      const std::basic_string<Char>& data) {
  const boost::basic_regex<Char> re = tqagent::CompileMarker(marker);
  const Char* const base = data.data();
  const Char* const end = base + data.size();
  std::vector<std::basic_string<Char>> texts;
  boost::match_results<const Char*> m;
  const Char* start = nullptr;
  size_t from = 0;
  while (from <= data.size() && boost::regex_search(base + from, end, m, re, boost::match_default, base)) {
    if (start) texts.emplace_back(start, m[0].first);
    start = m[0].first;
    from = m[0].second - base + (m[0].first == m[0].second ? 1 : 0);
  }
  if (start && start != end) texts.emplace_back(start, end);
  return texts;
}

// Empty when the texts are as expected; else where they first differ, with long texts shortened, so that a
// failure over many texts stays short.
template <class Char>
std::string FirstDifference(const std::vector<std::basic_string<Char>>& got,
                            const std::vector<std::basic_string<Char>>& expected) {
  const auto differ = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  if (differ.first == got.end() && differ.second == expected.end()) return std::string();
  const auto shown = [](auto it, auto end) {
    if (it == end) return std::string("(none)");
    std::string start;
    if constexpr (std::is_same_v<Char, wchar_t>) {
      start = tqagent::ToUtf8(it->substr(0, 40));
    } else {
      start = it->substr(0, 40);
    }
    return "\"" + start + "\" (" + std::to_string(it->size()) + " characters)";
  };
  return "text " + std::to_string(differ.first - got.begin()) + " is " + shown(differ.first, got.end()) +
         ", expected " + shown(differ.second, expected.end());
}

// What a reader holds at most at once to cut as the whole search does: the longest raw text and the longest
// line (where a marker that the text to come decides may begin).
template <class Char>
size_t SpanToHold(const std::vector<std::basic_string<Char>>& texts, const std::basic_string<Char>& data) {
  size_t text = 0, line = 0, longestLine = 0;
  for (const auto& t : texts) text = std::max(text, t.size());
  for (Char c : data) {
    line = tqagent::IsLineSeparator(c) ? 0 : line + 1;
    longestLine = std::max(longestLine, line);
  }
  return text + longestLine;
}

// The markers that the readers are checked with: alternatives of which one runs on across lines while the
// other matches (a partial match, which completes lines later or never), lookbehinds and word boundaries that
// need the character before a buffer, greedy matches within a line, line starts with and without a lookahead.
inline const char* const kOracleMarkers[] = {"ERR|#\\D+!", "(?<=\\n)E", "\\BE", "^\\[.*\\]", "x.*x", "^", "^(?!\\s)"};

struct MarkerInput {
  const char* name;
  std::string text;
};

// Texts for those markers: `blocks` of lines of each shape, numbered in letters (no digit ends a "\D" run, no
// "x" makes a match of "x.*x"), and the short outputs that showed the faults.
inline std::vector<MarkerInput> MarkerInputs(int blocks) {
  const auto tag = [](int i) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvw";
    return std::string{kLetters[i / 23 % 23], kLetters[i % 23]};
  };
  std::string partial, completed, lookbehind = "head\n", brackets, traces, bangs, lead = "# note\n";
  for (int i = 0; i < blocks; ++i) {
    const std::string t = tag(i);
    partial += "ERR " + t + "\n# note " + t + "\nERR " + t + " b\nERR " + t + " c\n";
    completed += "ERR " + t + "\n# note " + t + "\nERR " + t + " b\nERR " + t + " c!\n1\n";
    lookbehind +=
        "E " + t + " xxxxxx\n" + (i % 3 == 0 ? "  at " + t + "\n" : "") + (i % 5 == 0 ? "codeE " + t + "\n" : "");
    brackets += "[" + t + "] one [x] two\n" + (i % 2 == 0 ? "  more " + t + "\n" : "") + "x " + t + " x\n";
    traces += "Exception " + t + "\r\n\tat " + t + "\r\n" + (i % 4 == 0 ? "\r\n" : "");
    bangs += "# " + t + "!\n# " + t + " b!\n1\nERR " + t + "\n";
    if (i < 6) lead += "line " + t + "\n";
  }
  lead += "ERR a\nERR b\n";
  return {{"a partial match before full ones", partial},
          {"a partial match that completes two lines on", completed},
          {"lookbehinds and word boundaries", lookbehind},
          {"brackets and x pairs", brackets},
          {"stack traces with CR LF", traces},
          {"a marker that runs on across lines", bangs},
          {"a partial match that never completes, as long as a buffer, before the first marker", lead},
          {"the partial match reproducer", "ERR a\n# note\nERR b\nERR c\n"},
          {"the completed partial match reproducer", "ERR a\n# note\nERR b\nERR c!\n1\n"},
          {"the lookbehind reproducer", "junk\nE 1\nE 2\n"},
          {"the greedy marker reproducer", "[a] one\n[b] two\n[c] three\n"}};
}

// A head line, then lines of 99 `fill` characters and a line end, the last one shorter: `chars` in all.
inline std::string Block(const std::string& head, char fill, size_t chars) {
  std::string out = head + "\n";
  while (out.size() < chars) {
    const size_t line = std::min<size_t>(chars - out.size(), 100);
    out.append(line - 1, fill);
    out += '\n';
  }
  return out;
}

// Where the "!" that completes the run "# one\n# two\n..." of "ERR|#[^!]+!" stands.
enum class RunEnd { kAfterItsLines, kAfterTwo, kNowhere };

// An event of `event` characters that a reader with too little room holds at the start of its buffer (or
// pending bytes), then the run of `run` characters that begins in it with "# one\n# two\n" and ends in a "!"
// or never, then `after`.
inline std::string HeldEventInput(const std::string& before, size_t event, size_t run, RunEnd end,
                                  const std::string& after = "ERR 3\nERR 4\n") {
  std::string out = before + Block("ERR 2 ", 'b', event);
  out += Block(end == RunEnd::kAfterTwo ? "# one\n# two!" : "# one\n# two", 'c', run);
  if (end == RunEnd::kAfterItsLines) out += "!\n";
  return out + after;
}

}  // namespace tqtest
