// The event record of database versions 4 to 6: a type id and a map of named values.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/core/Value.h"

namespace tqagent {

class LegacyEventRecord {
 public:
  // Raises SerializerError (or Value::BadDeserializer) on a damaged record.
  void Read(const uint8_t* data, size_t size);
  // Replaces the contents of out.
  void WriteLegacy(std::string& out) const;
  // The current record form; raises Value::BadConversion for a binary "text".
  void WriteCurrent(std::string& out) const;

  int32_t typeId = 0;
  std::map<std::string, Value> attributes;
};

}  // namespace tqagent
