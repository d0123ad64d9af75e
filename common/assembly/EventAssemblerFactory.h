// Builds each collector section's event assembler from its keys merged over the common sections.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/assembly/EventAssembler.h"
#include "common/core/ExprParser.h"

namespace tqagent {

class EventAssemblerFactory {
 public:
  using Tree = boost::property_tree::wptree;
  // (section name such as "common|global", its keys)
  using SectionList = std::vector<std::pair<std::wstring, const Tree*>>;
  using TagList = EventAssembler::TagList;
  using NameList = EventAssembler::NameList;

  EventAssemblerFactory();

  // Source properties of every assembler built afterwards; also declared to the filter parser.
  void SetIndexedVariables(const std::map<std::string, int32_t>& variables);
  ExprParser& GetExprParser() { return parser_; }

  // Replaces the defaults that [common|global] and [common|<kind>] give, in that order.
  void Configure(const SectionList& commonSections);
  // Never empty; bad key values are logged and dropped.
  std::unique_ptr<EventAssembler> CreateAssembler(const Tree& section, const std::wstring& name);

  const TagList& GetCommonTags() const { return commonTags_; }
  const NameList& GetCommonExcludedFields() const { return commonExcludedFields_; }
  const std::wstring& GetCommonParserName() const { return commonParserName_; }

  static TagList ParseTags(const std::wstring& text, const std::wstring& sectionName);
  static NameList ParseExcludeFields(const std::wstring& text, const std::wstring& sectionName);
  ExprNodePtr CompileFilter(const std::wstring& sectionName, const std::wstring& key, const std::wstring& text);

 private:
  static TagList ReadTags(const Tree& section, const std::wstring& sectionName);
  static NameList ReadExcludeFields(const Tree& section, const std::wstring& sectionName);

  std::map<std::string, int32_t> sourceProperties_;
  ExprParser parser_;
  TagList commonTags_;
  NameList commonExcludedFields_;
  std::wstring commonParserName_;
};

// Entries of the second list replace the first's values in place or are appended.
EventAssembler::TagList MergeTags(const EventAssembler::TagList& first, const EventAssembler::TagList& second);
EventAssembler::NameList MergeExcludeFields(const EventAssembler::NameList& first,
                                            const EventAssembler::NameList& second);

// The key's value in the section ("." separates path elements); empty when missing.
std::wstring GetSectionString(const boost::property_tree::wptree& section, const std::wstring& key);

}  // namespace tqagent
