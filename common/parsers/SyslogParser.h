// The built-in parser "syslog": lines of the traditional syslog file layout, a timestamp, a host
// name, an application name (perhaps with a process number in brackets) and a colon, then the
// message, which an optional message decoder may parse further. All or nothing: a line without
// time, host or application name gives no fields.
// Threads: configured once on the configuring thread, then parses on any number of threads at once.
// Never: recognises a line that starts with a priority or a protocol version; stores the message itself.
#pragma once

#include "common/parsers/BaseParser.h"

namespace tqagent {

class SyslogParser : public FieldParser {
 public:
  SyslogParser() = default;

  Ptr Clone() const override;
  // The field-parser options, then `message_decoder`.
  void Configure(Configurator& configurator) override;
  void Validate() const override {}
  // "timestamp", "appname", then the decoder's fields.
  FieldList Parse(const char* input, size_t length) const override;

  const Ptr& GetMessageDecoder() const { return decoder_; }

 private:
  SyslogParser(const SyslogParser& other) : FieldParser(other), decoder_(other.decoder_) {}

  Ptr decoder_;
};

}  // namespace tqagent
