// The built-in value parser "timestamp": turns the text of one field into a time, by detection or
// by the user's `format`. Used as a field decoder, typically {"timestamp":"timestamp"}, which gives
// an event its time from a parsed text.
// Threads: configured once on the configuring thread, then parses on any number of threads at once.
// Never: changes after configuration; raises for bad input (a text that does not fit gives no value).
#pragma once

#include "common/parsers/BaseParser.h"
#include "common/parsers/TimestampFormat.h"

namespace tqagent {

class TimestampValueParser : public ValueParser {
 public:
  TimestampValueParser() = default;

  Ptr Clone() const override;
  void Configure(Configurator& configurator) override;
  // Never fails: without a format the time is detected.
  void Validate() const override;
  ParsedValue Parse(const char* input, size_t length) const override;

  bool IsAutomatic() const { return automatic_; }
  const TimestampFormat& GetFormat() const { return format_; }

 private:
  TimestampValueParser(const TimestampValueParser& other)
      : ValueParser(other), format_(other.format_), automatic_(other.automatic_) {}

  TimestampFormat format_;
  bool automatic_ = true;
};

}  // namespace tqagent
