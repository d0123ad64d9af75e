// Built-in parsers by name. Each built-in registers one default instance from a static object
// of its own file; the parser manager reads the map under its lock.
#pragma once

#include <map>
#include <string>

#include "common/parsers/BaseParser.h"

namespace tqagent {

class ParserRegistry {
 public:
  using Map = std::map<std::wstring, BaseParser::Ptr>;

  // Sets the parser's name. Raises std::runtime_error for a null parser, an empty name or a taken name.
  static void Register(const BaseParser::Ptr& parser, const std::wstring& name);
  static BaseParser::Ptr Find(const std::wstring& name);
  static Map GetAll();
};

}  // namespace tqagent
