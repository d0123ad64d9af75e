/*
 * Finishes one event from either a collector's text and fields or a source record read by index.
 * The AssembleEvent overloads wrap their input in a Context and pass it to Assemble, which parses,
 * filters, copies source properties, applies tags and removes exclusions in that order. Filter
 * expressions look values up through the Context while the event is still incomplete. Lookup
 * tables are built once in the constructor, and the assembling methods are const.
 */
#include "common/assembly/EventAssembler.h"

#include <algorithm>

#include "common/parsers/ParserManager.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/Utf8.h"

namespace tqagent {

// The view through which filter expressions read an unfinished event. It holds references, so text
// set or fields parsed after construction are visible, and it must not outlive the caller's map
// and pointer.
class EventAssembler::Context final : public ExecContext {
 public:
  Context(const SourceAccessor* record, FieldMap& collected, Event::Ptr& made)
      : source(record), fields(collected), event(made) {}

  Value GetField(const std::string& name, bool& found) const override {
    const auto it = fields.find(name);
    if (it != fields.end()) {
      found = true;
      const FieldValue& f = it->second;
      // With the text "abc def", start 4 and length 3 give "def". The start is clamped because
      // substr throws past the end; a start beyond the text gives an empty string.
      if (f.value.IsEmpty() && f.length != 0) {
        // A parser field that points into the text.
        const std::string& text = event->GetText();
        const size_t start = std::min<size_t>(f.startPosition, text.size());
        return Value(text.substr(start, f.length));
      }
      return f.value;
    }
    if (name == kFieldText) {
      found = true;
      return Value(event->GetText());
    }
    found = false;
    return Value();
  }

  Value GetField(int32_t index, bool& found) const override {
    if (!source) {
      found = false;
      return Value();
    }
    // Filters get the unformatted value, while Assemble asks for the formatted one.
    Value v = (*source)(index, false);
    found = !v.IsEmpty();
    return v;
  }

  const SourceAccessor* source;
  FieldMap& fields;
  Event::Ptr& event;
};

EventAssembler::EventAssembler(TagList tags, NameList excludedFields, std::unique_ptr<ParseExecutor> parser,
                               SourceProperties sourceProperties, ExprNodePtr whitelist, ExprNodePtr blacklist)
    : tags_(std::move(tags)),
      excludedFields_(std::move(excludedFields)),
      whitelist_(std::move(whitelist)),
      blacklist_(std::move(blacklist)),
      parser_(std::move(parser)),
      sourceProperties_(std::move(sourceProperties)) {
  // Starting from 0 ignores negative indexes and guarantees at least one word. A highest index of
  // 40 gives 40 / 32 + 1 = 2 words.
  int32_t maxIndex = 0;
  for (const auto& [name, index] : sourceProperties_) maxIndex = std::max(maxIndex, index);
  skipSet_.assign(static_cast<size_t>(maxIndex) / 32 + 1, 0);
  if (const auto it = sourceProperties_.find(std::string(kFieldText)); it != sourceProperties_.end()) {
    textIndex_ = it->second;
  }
  // Sets the bit of a source property that need not be read; index 40 is bit 8 of word 1. Names
  // without a source property are handled by name at the end of Assemble.
  auto mark = [this](const std::string& name) {
    const auto it = sourceProperties_.find(name);
    if (it == sourceProperties_.end() || it->second < 0) return;
    const auto i = static_cast<uint32_t>(it->second);
    skipSet_[i / 32] |= 1u << (i % 32);
  };
  // A tag overwrites the property and an exclusion removes it, so reading either would be wasted.
  // Filters can still reach them by index.
  for (const auto& tag : tags_) mark(tag.first);
  for (const auto& name : excludedFields_) mark(name);
}

EventAssembler::~EventAssembler() = default;

bool EventAssembler::Skipped(int32_t index) const {
  if (index < 0) return false;
  const auto i = static_cast<uint32_t>(index);
  return i / 32 < skipSet_.size() && (skipSet_[i / 32] >> (i % 32)) & 1u;
}

bool EventAssembler::AssembleEvent(std::string text, FieldMap& fields, Event::Ptr& event) const {
  event->SetText(std::move(text));
  return AssembleEvent(fields, event);
}

bool EventAssembler::AssembleEvent(FieldMap& fields, Event::Ptr& event) const {
  static TimeCounter counter("EventAssembler::AssembleEvent");
  ScopedTimer timer(counter);
  // Moved, not swapped: a swap of fields held inside both maps moves each of them three times.
  FieldMap own = std::move(fields);
  // A moved-from map has unspecified content; this guarantees that the caller gets it back empty.
  fields.clear();
  Context context(nullptr, own, event);
  return Assemble(context, true);
}

bool EventAssembler::AssembleEvent(const SourceAccessor& source, Event::Ptr& event) const {
  static TimeCounter counter("EventAssembler::AssembleEvent");
  ScopedTimer timer(counter);
  FieldMap own;
  Context context(&source, own, event);
  return Assemble(context, false);
}

bool EventAssembler::Assemble(Context& context, bool textSet) const {
  Event& event = *context.event;
  FieldMap& fields = context.fields;
  const SourceAccessor* source = context.source;

  if (parser_) {
    // The parser needs the text now, so it is fetched ahead of the property loop, and textSet
    // stops the loop from reading it again.
    if (source && textIndex_ != -1) {
      event.SetText((*source)(textIndex_, true).ToString());
      textSet = true;
    }
    if (!event.GetText().empty()) {
      textSet = true;
      // The returned map replaces the collected fields, so only what it contains goes on to the
      // filters.
      fields = parser_->Execute(event.GetText(), &fields);
    } else {
      TQ_LOG(debug) << L"Collector doesn't provide message text. Will not execute parser for this event.";
    }
  }

  // Filtering comes before the property copy, so a dropped record costs no formatting. The pointer
  // is a reference to the caller's, which becomes empty too.
  if (!Filter(context)) {
    context.event.reset();
    return false;
  }

  if (source) {
    for (const auto& [name, index] : sourceProperties_) {
      // A field that is already present, such as one from the parser, wins over the source
      // property of the same name.
      if (Skipped(index) || fields.count(name) != 0) continue;
      if (index == textIndex_) {
        if (!textSet) event.SetText((*source)(index, true).ToString());
        continue;
      }
      Value v = (*source)(index, true);
      if (!v.IsEmpty()) fields.emplace(name, FieldValue(std::move(v)));
    }
  }
  // Tags replace parsed and source values alike; exclusions follow, so they win over everything.
  for (const auto& [name, value] : tags_) fields.insert_or_assign(name, FieldValue(value));
  for (const auto& name : excludedFields_) fields.erase(name);
  event.SetFields(fields);
  return true;
}

namespace {
// Only an empty value or the integer 0 is false; a double 0.0 or a string "0" is not.
bool IsFalse(const Value& v) { return v.IsEmpty() || (v.GetType() == Value::Int64 && v.ToInt64() == 0); }
}  // namespace

// An event passes when the whitelist is absent or true and the blacklist is absent or false. A
// whitelist that throws drops the event, whereas a blacklist that throws counts as no match.
bool EventAssembler::Filter(const Context& context) const {
  if (whitelist_) {
    try {
      if (IsFalse(whitelist_->Evaluate(&context))) return false;
    } catch (const std::exception& e) {
      TQ_LOG(debg2) << L"White list expression evaluation throws exception: " << FromUtf8(e.what());
      return false;
    }
  }
  if (blacklist_) {
    try {
      if (!IsFalse(blacklist_->Evaluate(&context))) return false;
    } catch (const std::exception& e) {
      TQ_LOG(debg2) << L"Black list expression evaluation throws exception: " << FromUtf8(e.what());
    }
  }
  return true;
}

}  // namespace tqagent
