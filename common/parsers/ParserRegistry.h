// Built-in parsers by name, one default instance each (the list is BuiltinParsers.cpp). Registered
// before any configuration is read; the parser manager reads the map under its lock.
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
