// The built-in parser "auto": fields from a log line without configuration. It looks for a
// timestamp near the start of the text (the field "timestamp", which gives the event its time) and
// takes every key=value pair before and after it.
// Threads: configured once on the configuring thread, then parses on any number of threads at once.
// Never: copies the text (fields are spans of it) or looks past the first 214 bytes for a timestamp.
#pragma once

#include <bitset>
#include <optional>
#include <string_view>

#include "common/parsers/BaseParser.h"

namespace tqagent {

class AutoParser : public FieldParser {
 public:
  // Where and what the timestamp of a text is.
  struct Found {
    Time time;
    std::string_view span;
  };

  AutoParser();

  Ptr Clone() const override;
  void Validate() const override {}
  // Pairs before the timestamp, pairs after it, then "timestamp".
  FieldList Parse(const char* input, size_t length) const override;

  std::optional<Found> FindTimestamp(std::string_view text) const;
  // A cheap test that keeps detection off most positions: a digit run shaped like the start of a
  // date, or a month or weekday abbreviation. When the answer is no because of the digits,
  // `resume` is where the scan may go on (the digits already seen are skipped).
  bool LooksLikeDateStart(const char* q, const char* end, const char** resume = nullptr) const;

 private:
  AutoParser(const AutoParser& other);

  FieldList ReadPairs(std::string_view text) const;

  // A key-value parser in automatic mode over blank, CR, LF, tab, comma and semicolon.
  std::shared_ptr<const FieldParser> pairReader_;
  std::bitset<256> delimiters_;
  std::bitset<256> starts_;
};

}  // namespace tqagent
