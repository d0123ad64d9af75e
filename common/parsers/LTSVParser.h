// Labeled tab-separated values: label:value items separated by tabs.
#pragma once

#include "common/parsers/BaseParser.h"

namespace tqagent {

class LTSVParser : public FieldParser {
 public:
  LTSVParser() = default;

  Ptr Clone() const override;
  void Validate() const override {}
  // All items or none: a bad or repeated label leaves the whole line without fields.
  FieldList Parse(const char* input, size_t length) const override;

 private:
  LTSVParser(const LTSVParser& other) = default;
};

}  // namespace tqagent
