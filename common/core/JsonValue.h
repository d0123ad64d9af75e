// Conversion of one parsed JSON value into a field value.
#pragma once

#include <rapidjson/fwd.h>

#include "common/core/Value.h"

namespace tqagent {

// Raises std::runtime_error for objects, arrays and unknown kinds.
Value JsonToValue(const rapidjson::Value& json);

}  // namespace tqagent
