/*
 * Cuts a line from the front: the detector consumes the timestamp, the host is skipped up to the
 * next blank, and the application name ends at a colon, bracket or blank. What follows goes to the
 * decoder that Configure looked up, if one was set. `rest` shrinks on the way, so its distance
 * from `text` gives the error position.
 */
#include "common/parsers/SyslogParser.h"

#include "common/core/FieldNames.h"
#include "common/parsers/ParserDiagnostics.h"
#include "common/parsers/TimestampDetector.h"
#include "common/utils/IniFile.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

BaseParser::Ptr SyslogParser::Clone() const { return Ptr(new SyslogParser(*this)); }

void SyslogParser::Configure(Configurator& configurator) {
  FieldParser::Configure(configurator);
  std::wstring value;
  // Without the option the parser keeps no decoder and Parse stops after the two fields; a value
  // of blanks alone is an error.
  if (!configurator.GetOption(L"message_decoder", value)) return;
  value = TrimSpace(value);
  if (value.empty()) throw ConfigError(L"Invalid ", L"message_decoder", " empty value is not allowed.");
  decoder_ = configurator.GetParser(value);
}

FieldList SyslogParser::Parse(const char* input, size_t length) const {
  FieldList fields;
  if (length == 0) return fields;
  const std::string_view text(input, length);
  std::string_view rest = text;
  std::string error;
  const Time time = TimestampDetector::Detect(rest, debug_ ? &error : nullptr);
  if (time.is_not_a_date_time()) {
    if (debug_) {
      static LogLimiter limiter;
      ReportParserInputError(limiter, __FILE__, __LINE__, name_, text, text.size() - rest.size(), FromUtf8(error));
    }
    return fields;
  }
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);

  // The host must be present, but it is only stepped over and gives no field.
  const size_t hostEnd = rest.find(' ');
  if (hostEnd == std::string_view::npos || hostEnd == 0) {
    if (debug_) {
      static LogLimiter limiter;
      ReportParserInputError(limiter, __FILE__, __LINE__, name_, text, text.size() - rest.size(),
                             L"Failed to find hostname in the log.");
    }
    return fields;
  }
  rest.remove_prefix(hostEnd + 1);

  const size_t nameEnd = rest.find_first_of(":[ ");
  if (nameEnd == std::string_view::npos || nameEnd == 0) {
    if (debug_) {
      static LogLimiter limiter;
      ReportParserInputError(limiter, __FILE__, __LINE__, name_, text, text.size() - rest.size(),
                             L"Failed to find application name in the log.");
    }
    return fields;
  }
  AppendTimestampField(fields, time);
  fields.emplace_back(std::string(kFieldAppname), rest.substr(0, nameEnd));

  // In "cron[42]: done" the name ends at '[', so the message starts after the colon, as " done"
  // with its blank. "cron[42] done" has no colon and the decoder is not run.
  if (!decoder_) return fields;
  size_t messageStart = nameEnd + 1;
  if (rest[nameEnd] == '[') {
    const size_t colon = rest.find(':', nameEnd);
    if (colon == std::string_view::npos) return fields;
    messageStart = colon + 1;
  }
  const std::string_view message = rest.substr(messageStart);
  FieldList decoded = decoder_->Execute(message.data(), message.size(), std::string());
  fields.splice(fields.end(), decoded);
  return fields;
}

}  // namespace tqagent
