// A text that is one JSON object or array, flattened into one field per scalar value, each with
// the span of its raw text. Registered only when its feature gate is on at program start. Parse
// runs on any number of threads at once and never changes the parser.
#pragma once

#include "common/parsers/BaseParser.h"

namespace tqagent {

class JSONParser : public FieldParser {
 public:
  JSONParser() = default;

  Ptr Clone() const override;
  void Validate() const override {}
  // Nested names are joined by "_" (members) or by the bare index (array elements); malformed
  // JSON or a scalar root gives no field.
  FieldList Parse(const char* input, size_t length) const override;

 private:
  JSONParser(const JSONParser& other) = default;
};

}  // namespace tqagent
