/*
 * Keeps the built-in parsers in one map, created on first use so that registration does not depend
 * on the order in which static objects are set up.
 */
#include "common/parsers/ParserRegistry.h"

#include <stdexcept>

namespace tqagent {

namespace {
ParserRegistry::Map& Registry() {
  static ParserRegistry::Map map;
  return map;
}
}  // namespace

void ParserRegistry::Register(const BaseParser::Ptr& parser, const std::wstring& name) {
  if (!parser) throw std::runtime_error("Cannot register NULL parser");
  if (name.empty()) throw std::runtime_error("Cannot register unnamed parser");
  // emplace keeps the entry already there, and the throw comes before SetName, so a refused parser
  // is not renamed.
  if (!Registry().emplace(name, parser).second) throw std::runtime_error("Duplicate built in parser registration");
  parser->SetName(name);
}

BaseParser::Ptr ParserRegistry::Find(const std::wstring& name) {
  const auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second;
}

ParserRegistry::Map ParserRegistry::GetAll() { return Registry(); }

}  // namespace tqagent
