/*
 * Turns a field's text into a time Value by one of two routes, chosen by `automatic_`: detection
 * until Configure accepts a format, that format afterwards. Parse only reads the members and
 * advances a local view, so concurrent calls share no parsing state. A text that fails gives an
 * empty result and, with debugging on, a rate-limited hint at where reading stopped.
 */
#include "common/parsers/TimestampValueParser.h"

#include <sstream>

#include "common/parsers/TimestampDetector.h"
#include "common/utils/IniFile.h"
#include "common/utils/LogHint.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

BaseParser::Ptr TimestampValueParser::Clone() const { return Ptr(new TimestampValueParser(*this)); }

void TimestampValueParser::Configure(Configurator& configurator) {
  BaseParser::Configure(configurator);
  std::wstring value;
  if (!configurator.GetOption(L"format", value)) return;
  const std::string text = ToUtf8(TrimSpace(value));
  // An empty value keeps what the parser had: detection, or the format of the parser it copies.
  if (text.empty()) return;
  // Both calls may throw, so they work on a local: a rejected format leaves `format_` and
  // `automatic_` as they were.
  TimestampFormat format = TimestampFormat::Normalize(text);
  format.Validate();
  format_ = std::move(format);
  automatic_ = false;
}

void TimestampValueParser::Validate() const {
  if (format_.IsEmpty()) {
    TQ_LOG(debug) << L"No format is defined for the timestamp parser. Timestamp format should be detected "
                     L"automatically.";
  }
}

ParsedValue TimestampValueParser::Parse(const char* input, size_t length) const {
  std::string_view text(input, length);
  std::string error;
  // Null unless debugging, which spares building error texts nobody will see.
  std::string* wanted = debug_ ? &error : nullptr;
  const Time time = automatic_ ? TimestampDetector::Detect(text, wanted) : format_.Parse(text, wanted);
  if (!time.is_not_a_date_time()) return ParsedValue{Value(time), std::string_view()};
  if (debug_) {
    static LogLimiter limiter;
    std::wstring suffix;
    if (limiter.Check(suffix)) {
      const std::string_view all(input, length);
      // `text` has shrunk from the front: 19 bytes with 11 left unread give 8.
      const size_t consumed = length - text.size();
      LogRecord record(Logger::warng, __FILE__, __LINE__, std::move(suffix));
      record.stream() << L"Cannot parse timestamp. " << Logger::kLineBreak << L"    " << FromUtf8(all);
      // The hint counts wide characters, not bytes: a two-byte "é" already read counts as 1.
      WriteParseErrorHint(record.stream(), 4,
                          ParseErrorHint{static_cast<int32_t>(FromUtf8(all.substr(0, consumed)).size()), 0,
                                         TimestampErrorForLog(error)});
    }
  }
  return ParsedValue();
}

}  // namespace tqagent
