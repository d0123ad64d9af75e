// Finishes the events of one collector section: parser, filters, source properties, tags,
// excluded fields.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/core/Event.h"
#include "common/core/Expr.h"
#include "common/core/Value.h"

namespace tqagent {

class ParseExecutor;

class EventAssembler {
 public:
  using Ptr = std::shared_ptr<const EventAssembler>;
  using TagList = std::vector<std::pair<std::string, Value>>;
  using NameList = std::vector<std::string>;
  using SourceProperties = std::map<std::string, int32_t>;
  // (index, formatted) -> the record's property; empty when the record lacks it.
  using SourceAccessor = std::function<Value(int32_t, bool)>;

  EventAssembler(TagList tags, NameList excludedFields, std::unique_ptr<ParseExecutor> parser,
                 SourceProperties sourceProperties, ExprNodePtr whitelist, ExprNodePtr blacklist);
  ~EventAssembler();

  // Collectors that bring their own text and fields (taken over). False when a filter dropped
  // the event; the caller's pointer is then empty.
  bool AssembleEvent(std::string text, FieldMap& fields, Event::Ptr& event) const;
  // The same for an event whose text is already set.
  bool AssembleEvent(FieldMap& fields, Event::Ptr& event) const;
  // Collectors that deliver a source record through an accessor.
  bool AssembleEvent(const SourceAccessor& source, Event::Ptr& event) const;

  const TagList& GetTags() const { return tags_; }
  const NameList& GetExcludedFields() const { return excludedFields_; }
  const ExprNodePtr& GetWhitelist() const { return whitelist_; }
  const ExprNodePtr& GetBlacklist() const { return blacklist_; }
  const ParseExecutor* GetParser() const { return parser_.get(); }

 private:
  class Context;

  bool Assemble(Context& context, bool textSet) const;
  bool Filter(const Context& context) const;
  bool Skipped(int32_t index) const;

  TagList tags_;
  NameList excludedFields_;
  ExprNodePtr whitelist_;
  ExprNodePtr blacklist_;
  std::unique_ptr<ParseExecutor> parser_;
  SourceProperties sourceProperties_;
  int32_t textIndex_ = -1;
  std::vector<uint32_t> skipSet_;
};

}  // namespace tqagent
