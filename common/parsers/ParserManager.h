// User-defined parsers from the [parser|...] sections, and the executor that turns a parse
// into an event's field map.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <memory>
#include <set>
#include <string>

#include "common/core/Event.h"
#include "common/parsers/BaseParser.h"

namespace tqagent {

class Config;

class ParseExecutor {
 public:
  explicit ParseExecutor(std::shared_ptr<FieldParser> parser) : parser_(std::move(parser)) {}

  // Never raises. Spans inside the text stay positions; others become copied strings. The
  // collector's fields, when given, are taken over (left empty) and join the parsed ones; the
  // parser's field stays where both have a name.
  FieldMap Execute(const std::string& text, FieldMap* collected = nullptr) const;
  const std::shared_ptr<FieldParser>& GetParser() const { return parser_; }

 private:
  std::shared_ptr<FieldParser> parser_;
};

class ParserManager {
 public:
  using Tree = boost::property_tree::wptree;
  class Configurator;

  // Rebuilds every user parser; never raises (failures are logged and disable their chains).
  static void Configure(const Config& config);
  static void Configure(const Tree& tree);
  // None, with the reason logged, when the parser is unknown, disabled or unusable.
  static std::unique_ptr<ParseExecutor> GetParser(const std::wstring& name, const std::wstring& prefix);
  // The manager's lock must be held (Configure and the configurators hold it).
  static BaseParser::Ptr DefineParser(const std::wstring& name, const std::wstring& prefix,
                                      std::set<std::wstring>& chain);
};

class ParserManager::Configurator : public BaseParser::Configurator {
 public:
  Configurator(const Tree& parserSections, std::wstring name, std::wstring prefix, std::set<std::wstring>& chain)
      : sections_(parserSections), name_(std::move(name)), prefix_(std::move(prefix)), chain_(chain) {}

  bool GetOption(const std::wstring& key, std::wstring& value) override;
  BaseParser::Ptr GetParser(const std::wstring& name) override;

  std::wstring GetFullName() const;
  // Section keys nobody asked for, quoted and joined by ", ".
  std::wstring GetUnusedOptions() const;

 private:
  const Tree& sections_;
  std::wstring name_;
  std::wstring prefix_;
  std::set<std::wstring>& chain_;
  std::set<std::wstring> used_;
};

}  // namespace tqagent
