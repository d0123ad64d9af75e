/*
 * Turns a line of tab-separated label:value items into named fields. Parse takes the items in
 * order: it checks the raw label, cuts out the value, has NormalizeLabel make the field name, and
 * uses FindField to look for that name among the fields gathered so far. A refused label makes
 * Parse return a fresh empty list instead of the one it was filling, and the reason is logged only
 * when debug_ is set.
 */
#include "common/parsers/LTSVParser.h"

#include <string_view>

#include "common/core/FieldNames.h"
#include "common/parsers/ParserDiagnostics.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The field name of a label made only of label characters. Same result as NormalizeFieldName,
// without its round trip through wide text for every field of every line.
bool NormalizeLabel(std::string_view label, std::string& name, std::string& error) {
  name.clear();
  name.reserve(label.size() + 1);
  // Reads label[0], so the label must not be empty; Parse turns empty ones away first. "7-Zip.Ver"
  // becomes "_7_zip_ver".
  if (IsDigit(label[0])) name += '_';
  for (char c : label) {
    if (c == '-' || c == '.')
      c = '_';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    name += c;
  }
  if (name.size() <= kMaxFieldNameChars && !IsReservedFieldName(name)) return true;
  // Rare: let the shared rule word the refusal, from the lower-cased label.
  name.assign(label);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (NormalizeFieldName(name, &error)) return true;
  return false;
}

const ParsedField* FindField(const FieldList& list, const std::string& name) {
  for (const auto& f : list) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

BaseParser::Ptr LTSVParser::Clone() const { return Ptr(new LTSVParser(*this)); }

FieldList LTSVParser::Parse(const char* input, size_t length) const {
  FieldList fields;
  const std::string_view text(input, length);
  std::string name;
  std::string error;
  size_t item = 0;
  while (item < text.size()) {
    const size_t colon = text.find(':', item);
    // A tail without a colon is dropped and the fields before it stay: "a:1<tab>junk" gives only
    // a. The search does not stop at tabs, so in "a:1<tab>junk<tab>b:2" the second label is
    // "junk<tab>b", and its tab gets the line refused.
    if (colon == std::string_view::npos) break;
    const std::string_view label = text.substr(item, colon - item);
    if (label.empty()) {
      if (debug_) {
        static LogLimiter limiter;
        ReportParserInputError(limiter, __FILE__, __LINE__, name_, text, item, L"Empty label detected in the log.",
                               InputStyle::MarkTabs);
      }
      return FieldList();
    }
    for (char c : label) {
      if (IsLabelChar(c)) continue;
      if (debug_) {
        static LogLimiter limiter;
        ReportParserInputError(limiter, __FILE__, __LINE__, name_, text, item,
                               L"Invalid label '" + FromUtf8(label) + L"' detected in the log.", InputStyle::MarkTabs);
      }
      return FieldList();
    }
    size_t end = text.find('\t', colon + 1);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    const std::string_view value = text.substr(colon + 1, end - colon - 1);
    // Items without a value are skipped before the name checks, so "a:<tab>a:1" is no duplicate
    // and gives a = "1".
    if (!value.empty()) {
      if (!NormalizeLabel(label, name, error)) {
        if (debug_) {
          static LogLimiter limiter;
          ReportParserInputError(limiter, __FILE__, __LINE__, name_, text, item,
                                 L"Invalid label detected in the log: " + FromUtf8(error), InputStyle::MarkTabs);
        }
        return FieldList();
      }
      // Compares normalized names: "User-Id" and "user.id" both become "user_id" and collide.
      if (FindField(fields, name)) {
        if (debug_) {
          static LogLimiter limiter;
          ReportParserInputError(limiter, __FILE__, __LINE__, name_, text, item,
                                 L"Duplicate label '" + FromUtf8(label) + L"' detected in the log.",
                                 InputStyle::MarkTabs);
        }
        return FieldList();
      }
      fields.emplace_back(name, value);
    }
    if (last) break;
    // After a trailing tab this equals the text's size and the loop ends, so "a:1<tab>" is
    // accepted.
    item = end + 1;
  }
  return fields;
}

}  // namespace tqagent
