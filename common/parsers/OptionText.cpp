/*
 * Cuts an option's text at its commas and trims the pieces; "a, b," gives "a", "b" and "", and an
 * empty text gives one empty piece.
 */
#include "common/parsers/OptionText.h"

#include "common/utils/StringUtils.h"

namespace tqagent {

std::vector<std::wstring> SplitOptionAtCommas(std::wstring_view text) {
  std::vector<std::wstring> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(L',', start);
    const size_t end = comma == std::wstring_view::npos ? text.size() : comma;
    pieces.push_back(TrimSpace(text.substr(start, end - start)));
    if (comma == std::wstring_view::npos) return pieces;
    start = comma + 1;
  }
}

}  // namespace tqagent
