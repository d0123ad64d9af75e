/*
 * Maps a parsed JSON scalar to a field value, with null becoming an empty Value and booleans the
 * integers 0 and 1.
 */
#include "common/core/JsonValue.h"

#include <rapidjson/document.h>

#include <stdexcept>

namespace tqagent {

Value JsonToValue(const rapidjson::Value& json) {
  switch (json.GetType()) {
    case rapidjson::kNullType:
      return Value();
    case rapidjson::kFalseType:
      return Value(static_cast<int64_t>(0));
    case rapidjson::kTrueType:
      return Value(static_cast<int64_t>(1));
    case rapidjson::kStringType:
      return Value(std::string(json.GetString()));  // up to the first zero byte
    case rapidjson::kNumberType:
      // The order decides the type: 5 fits both integer kinds and becomes unsigned, -5 fails the
      // unsigned test and ends as Int64, and 5.0 is a double.
      if (json.IsDouble()) return Value(json.GetDouble());
      if (json.IsUint64()) return Value(json.GetUint64());
      return Value(json.GetInt64());
    case rapidjson::kObjectType:
      throw std::runtime_error("Object Type is not supported");
    case rapidjson::kArrayType:
      throw std::runtime_error("Array Type is not supported");
  }
  throw std::runtime_error("Unknown JSON type");
}

}  // namespace tqagent
