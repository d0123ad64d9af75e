#include "common/parsers/OptionText.h"

#include <wctype.h>

#include "common/utils/StringUtils.h"

namespace tqagent {

std::wstring_view TrimOptionText(std::wstring_view text) {
  const locale_t loc = Utf8Locale();
  size_t b = 0;
  size_t e = text.size();
  while (b < e && iswspace_l(static_cast<wint_t>(text[b]), loc)) ++b;
  while (e > b && iswspace_l(static_cast<wint_t>(text[e - 1]), loc)) --e;
  return text.substr(b, e - b);
}

std::vector<std::wstring> SplitOptionAtCommas(std::wstring_view text) {
  std::vector<std::wstring> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(L',', start);
    const size_t end = comma == std::wstring_view::npos ? text.size() : comma;
    pieces.emplace_back(TrimOptionText(text.substr(start, end - start)));
    if (comma == std::wstring_view::npos) return pieces;
    start = comma + 1;
  }
}

}  // namespace tqagent
