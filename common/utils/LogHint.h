// Hints under a part of a logged text: a caret line that points at a position, with a message
// beside it, for configuration and parser errors.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace tqagent {

// Text composed for a record that carries a hint under part of it; `column` is the column of
// the log line at which the text composed last begins.
class HintedMessage {
 public:
  // Where the text after the source prefix begins on its line.
  static constexpr int32_t kMessageColumn = 67;

  template <class T>
  HintedMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }
  // Starts a continuation line: the text written next begins at column 4.
  void NewLine();
  std::wstring str() const { return stream_.str(); }
  int32_t column = kMessageColumn;

 private:
  std::wostringstream stream_;
};

struct ParseErrorHint {
  int32_t position = 0;
  int32_t length = 0;
  std::wstring message;
};

// Appends a line that underlines hint.length characters from hint.position of the text
// composed last, with the hint's message beside it.
void WriteParseErrorHint(HintedMessage& stream, const ParseErrorHint& hint);
// The same for text composed elsewhere whose last line begins at `column`.
void WriteParseErrorHint(std::wostream& out, int32_t column, const ParseErrorHint& hint);

inline std::wostream& operator<<(std::wostream& out, const HintedMessage& message) { return out << message.str(); }

}  // namespace tqagent
