// Log helpers shared by the parsers: escaped input texts and input-error warnings with a caret hint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace tqagent {

class LogLimiter;

// UTF-8 input shown in a record: double quote, CR and LF written as \", \r and \n.
std::wstring EscapeLogText(std::string_view text);

// How an input-error warning shows the input.
enum class InputStyle {
  Plain,     // CR and LF as \r and \n
  MarkTabs,  // also each tab as <TAB>
};

// Continues a record with a line holding the input in double quotes and a caret hint under the
// character at `bytePos` of the input.
void WriteQuotedInputWithHint(std::wostream& out, std::string_view input, size_t bytePos, const std::wstring& hint,
                              InputStyle style = InputStyle::Plain);

// Warning "Parser '<name>' error:", `lead`, the input in double
// quotes and a caret hint under the character at `bytePos` of the input. Written only when
// `limiter` lets it through; each call site owns its limiter.
void ReportParserInputError(LogLimiter& limiter, const char* file, int line, const std::wstring& parserName,
                            std::string_view input, size_t bytePos, const std::wstring& hint,
                            InputStyle style = InputStyle::Plain,
                            const wchar_t* lead = L"Failed to parse the following input:");

}  // namespace tqagent
