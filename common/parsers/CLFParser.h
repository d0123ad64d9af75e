// The built-in parser "clf": web-server access logs written by a configurable log format in the
// style of the common log format ("%h %l %u %t \"%r\" %s %b"). The format is compiled once into
// literals and directives; each text is matched against it from left to right, every directive
// giving one field. All or nothing: a text that does not fit gives no fields.
// Threads: configured once on the configuring thread, then parses on any number of threads at once.
// Never: changes itself while parsing; raises to its caller for bad input; decodes a URL into text
// that is not valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/parsers/BaseParser.h"
#include "common/parsers/TimestampFormat.h"

namespace tqagent {

class CLFParser : public FieldParser {
 public:
  // How %t reads the time.
  enum class TimeMode : uint8_t {
    Detect,       // by timestamp detection
    Format,       // by the format built from the %{..}t pieces
    EpochMillis,  // 13 digits
    EpochMicros,  // 16 digits
  };

  // The default format, for the built-in.
  CLFParser();

  Ptr Clone() const override;
  // The field-parser options, then `format`.
  void Configure(Configurator& configurator) override;
  void Validate() const override {}
  FieldList Parse(const char* input, size_t length) const override;

  const std::string& GetFormat() const { return format_; }
  const std::vector<std::string>& GetNames() const { return names_; }
  const std::string& GetTimeFormatText() const { return timeText_; }
  TimeMode GetTimeMode() const { return timeMode_; }

  // One literal character or one directive of the compiled format.
  struct Step {
    enum class Kind : uint8_t { Literal, Text, Skip, Number, Query, Request, Url, Timestamp, Rest };
    Kind kind = Kind::Literal;
    char ch = 0;                 // the literal, or the directive character
    char terminator = ' ';       // where text "up to the terminator" stops
    char urlStop = 0;            // %U: its stop besides '?', 0 for none
    bool swallowBlanks = false;  // a blank or tab literal that also takes the blanks and tabs after it
    bool named = false;          // takes names_[nameIndex]
    uint16_t nameIndex = 0;
    uint32_t position = 0;               // index in the compiled format of the literal or of the '%'
    const std::string* field = nullptr;  // the field of a directive without a name
  };

 private:
  CLFParser(const CLFParser& other) = default;

  // Everything a format compiles to; replaces the parser's members only when whole.
  struct Compiled;
  Compiled Compile(const std::wstring& configured) const;
  void Install(Compiled&& compiled);

  // Warnings of a failed match, written only with the `debug` option.
  void ReportLiteralMismatch(std::string_view text, size_t at, const Step& step) const;
  void ReportTimeFailure(std::string_view text, size_t at, const std::string& error, size_t formatPos) const;
  void ReportLeftover(std::string_view text, size_t at) const;
  const std::string& FieldName(const Step& step) const;

  std::string format_;          // compiled: what the matcher walks
  std::wstring configured_;     // as the user wrote it, for messages
  std::vector<size_t> origin_;  // for each compiled character, its index in configured_
  std::vector<std::string> names_;
  std::string timeText_;
  TimestampFormat time_;
  TimeMode timeMode_ = TimeMode::Detect;
  std::vector<Step> steps_;
};

}  // namespace tqagent
