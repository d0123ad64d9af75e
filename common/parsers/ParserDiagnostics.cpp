/*
 * Builds the warning for input a parser cannot read: a lead, the input in quotes with its line
 * breaks written out, and a caret hint. ReportParserInputError asks the limiter, opens the record
 * and hands its stream to WriteQuotedInputWithHint, which takes the caret's place from the text as
 * shown, not from the byte offset. EscapeLogText stands apart and also escapes double quotes.
 */
#include "common/parsers/ParserDiagnostics.h"

#include <sstream>

#include "common/utils/LogHint.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// Equals the four spaces written before the opening quote in WriteQuotedInputWithHint; the two
// must change together.
constexpr int32_t kContinuationColumn = 4;

void AppendShown(std::wstring& out, std::wstring_view text, InputStyle style) {
  for (wchar_t c : text) {
    switch (c) {
      case L'\r':
        out += L"\\r";
        break;
      case L'\n':
        out += L"\\n";
        break;
      case L'\t':
        if (style == InputStyle::MarkTabs) {
          out += L"<TAB>";
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::wstring EscapeLogText(std::string_view text) {
  const std::wstring wide = FromUtf8(text);
  std::wstring out;
  out.reserve(wide.size() + 8);
  for (wchar_t c : wide) {
    switch (c) {
      case L'"':
        out += L"\\\"";
        break;
      case L'\r':
        out += L"\\r";
        break;
      case L'\n':
        out += L"\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void WriteQuotedInputWithHint(std::wostream& out, std::string_view input, size_t bytePos, const std::wstring& hint,
                              InputStyle style) {
  // substr throws for a start past the end, so a position too far is moved to the end.
  if (bytePos > input.size()) bytePos = input.size();
  std::wstring shown;
  // The input is escaped in two parts because the first part's shown length gives the caret's
  // place: for "a<tab>b" with bytePos 2 and MarkTabs it is "a<TAB>", 6 characters, so position is
  // 7.
  AppendShown(shown, FromUtf8(input.substr(0, bytePos)), style);
  const auto position = static_cast<int32_t>(shown.size()) + 1;  // after the opening quote
  AppendShown(shown, FromUtf8(input.substr(bytePos)), style);
  out << Logger::kLineBreak << L"    \"" << shown << L'"';
  WriteParseErrorHint(out, kContinuationColumn, ParseErrorHint{position, 0, hint});
}

void ReportParserInputError(LogLimiter& limiter, const char* file, int line, const std::wstring& parserName,
                            std::string_view input, size_t bytePos, const std::wstring& hint, InputStyle style,
                            const wchar_t* lead) {
  std::wstring suffix;
  if (!limiter.Check(suffix)) return;
  LogRecord record(Logger::warng, file, line, std::move(suffix));
  std::wostream& out = record.stream();
  out << L"Parser '" << parserName << L"' error:" << Logger::kLineBreak << L"    " << lead;
  WriteQuotedInputWithHint(out, input, bytePos, hint, style);
}

}  // namespace tqagent
