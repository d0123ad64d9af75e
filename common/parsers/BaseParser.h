// The class tree that every log parser belongs to, with the options all field parsers share.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/Value.h"
#include "common/utils/BlockPool.h"

namespace tqagent {

// One field of a parse. An empty value with a non-empty span stands for the text of the span.
// The span points into the parse's input or into the string of another field of the same list.
struct ParsedField {
  ParsedField() = default;
  ParsedField(std::string n, std::string_view s) : name(std::move(n)), span(s) {}
  ParsedField(std::string n, Value v, std::string_view s = std::string_view())
      : name(std::move(n)), value(std::move(v)), span(s) {}

  std::string name;
  Value value;
  std::string_view span;
};

// Node-based on purpose: spans may point into the strings of other fields, so fields must never
// move while the list lives (appending splices, removal erases in place). Every parse makes and
// drops a node per field: they come from the thread's pool.
using FieldList = std::list<ParsedField, PoolAllocator<ParsedField>>;

struct ParsedValue {
  Value value;
  std::string_view span;
};

class BaseParser {
 public:
  using Ptr = std::shared_ptr<BaseParser>;
  class Configurator;
  class ConfigError;

  virtual ~BaseParser();
  virtual Ptr Clone() const = 0;
  virtual void Configure(Configurator& configurator);
  virtual void Validate() const = 0;
  // The full run of the parser with its options. `context` is empty for an event's text and
  // the field's name when the parser decodes a field.
  virtual FieldList Execute(const char* input, size_t length, const std::string& context) const = 0;

  bool IsDebug() const { return debug_; }
  const std::wstring& GetName() const { return name_; }
  void SetName(const std::wstring& name) { name_ = name; }

 protected:
  BaseParser() = default;
  // A copy starts unnamed and with debug off.
  BaseParser(const BaseParser&) {}
  BaseParser& operator=(const BaseParser&) = delete;

  // "Running parser ..." trace record.
  void TraceRun(const char* input, size_t length, const std::string& context) const;

  bool debug_ = false;
  std::wstring name_;
};

class BaseParser::Configurator {
 public:
  virtual ~Configurator();
  // True with the value when the section has the option (an empty value counts as present).
  virtual bool GetOption(const std::wstring& name, std::wstring& value) = 0;
  // The parser of that name as seen from the section being configured; raises when it cannot be had.
  virtual Ptr GetParser(const std::wstring& name) = 0;

  bool GetBoolOption(const std::wstring& name, bool defaultValue);
  // Items split at ";" and ",", trimmed, UTF-8 and lower-cased, repeats dropped.
  bool GetListOption(const std::wstring& name, std::vector<std::string>& list);
  // A JSON object of strings, as (member, value) pairs in document order.
  bool GetObjectOption(const std::wstring& name, std::vector<std::pair<std::wstring, std::wstring>>& pairs);
};

class BaseParser::ConfigError : public std::runtime_error {
 public:
  ConfigError(std::wstring lead, std::wstring option, const std::string& message);
  ConfigError(std::wstring lead, std::wstring option, const std::string& message, std::wstring valueText, int position,
              std::wstring hint);
  ConfigError(const ConfigError& other, std::wstring section);

  const std::wstring& GetLead() const { return lead_; }
  const std::wstring& GetOption() const { return option_; }
  const std::wstring& GetSection() const { return section_; }
  const std::wstring& GetValueText() const { return valueText_; }
  int GetPosition() const { return position_; }
  const std::wstring& GetHint() const { return hint_; }

  // One "error" record naming option and section.
  void Report() const;

 private:
  std::wstring lead_;
  std::wstring option_;
  std::wstring section_;
  std::wstring valueText_;
  int position_ = 0;
  std::wstring hint_;
};

class FieldParser : public BaseParser {
 public:
  void Configure(Configurator& configurator) override;
  FieldList Execute(const char* input, size_t length, const std::string& context) const override;
  // The parser's own matching, without options.
  virtual FieldList Parse(const char* input, size_t length) const = 0;

  // A field name taken from an option, made usable; raises ConfigError when it cannot be.
  static std::string NormalizeFieldName(const std::wstring& name, const std::wstring& option, const BaseParser& parser);
  // Escape sequences of a `delimiter` option decoded; raises ConfigError on refused text.
  static std::wstring DecodeDelimiters(const std::wstring& text);

  const std::map<std::string, Ptr>& GetFieldDecoders() const { return decoders_; }
  const Ptr& GetNextParser() const { return next_; }
  const std::map<std::string, std::string>& GetRenames() const { return renames_; }
  const std::set<std::string>& GetExcludedFields() const { return excluded_; }

 protected:
  FieldParser() = default;
  // A clone keeps decoders, next parser and renames (shared), but excludes nothing.
  FieldParser(const FieldParser& other)
      : BaseParser(other), decoders_(other.decoders_), next_(other.next_), renames_(other.renames_) {}

 private:
  void DecodeFields(FieldList& list) const;
  void ExcludeFields(FieldList& list) const;

  std::map<std::string, Ptr> decoders_;
  Ptr next_;
  std::map<std::string, std::string> renames_;
  std::set<std::string> excluded_;
};

class ValueParser : public BaseParser {
 public:
  FieldList Execute(const char* input, size_t length, const std::string& context) const override;
  virtual ParsedValue Parse(const char* input, size_t length) const = 0;

 protected:
  ValueParser() = default;
  ValueParser(const ValueParser& other) : BaseParser(other) {}
};

}  // namespace tqagent
