/*
 * Lays out the line below a logged text that marks a part of it with carets, the message standing
 * left of the mark when there is room and right of it otherwise.
 */
#include "common/utils/LogHint.h"

#include <sstream>

#include "common/utils/Logger.h"

namespace tqagent {

void HintedMessage::NewLine() {
  stream_ << Logger::kLineBreak << L"    ";
  column = 4;
}

void WriteParseErrorHint(HintedMessage& stream, const ParseErrorHint& hint) {
  std::wostringstream out;
  WriteParseErrorHint(out, stream.column, hint);
  stream << out.str();
}

void WriteParseErrorHint(std::wostream& stream, int32_t column, const ParseErrorHint& hint) {
  static const wchar_t kSeeRight[] = L"    ----- see hint on the right ----->";
  const int64_t m = static_cast<int64_t>(hint.message.size());
  const int64_t n = hint.length;
  int64_t b = static_cast<int64_t>(column) + hint.position;
  auto repeat = [&](int64_t count, wchar_t c) {
    if (count > 0) stream << std::wstring(static_cast<size_t>(count), c);
  };
  stream << Logger::kLineBreak;
  // The 6 are the space and five dashes between message and caret. With column 67, position 10 and
  // a message of 20, b is 77 and a is 51: 51 + 20 + 6 puts the caret at 77.
  int64_t a = b - m - (m != 0 ? 6 : 0);
  if (a < 4) {
    if (b > 140) {
      stream << kSeeRight;
      // kSeeRight's 38 characters replace as much padding, so the caret keeps its column.
      b -= 38;
    }
    repeat(b, L' ');
    if (n > 1) {
      stream << L"^";
      repeat(n - 2, L'-');
    }
    stream << L"^----- " << hint.message;
  } else {
    if (a > 140) {
      stream << kSeeRight;
      a -= 38;
    }
    repeat(a, L' ');
    stream << hint.message << (m != 0 ? L" -----^" : L"^");
    if (n > 1) {
      repeat(n - 2, L'-');
      stream << L"^";
    }
  }
}

}  // namespace tqagent
