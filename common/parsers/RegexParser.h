// Fields from the named capture groups of a regular expression (Perl syntax) searched in the
// text, character by character (Unicode classes), so that a group never holds part of one.
// Configured on the configuring thread only; Parse runs on any number of threads at once, shares
// the compiled expression with its clones and never changes the parser.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/parsers/BaseParser.h"

namespace tqagent {

class RegexParser : public FieldParser {
 public:
  RegexParser() = default;
  ~RegexParser() override;

  Ptr Clone() const override;
  void Configure(Configurator& configurator) override;
  void Validate() const override;
  // One field per named group that took part in the first match; none when nothing matches or
  // the search gives up (for example on an expression too complex for the input).
  FieldList Parse(const char* input, size_t length) const override;

 private:
  struct Compiled;

  RegexParser(const RegexParser& other);

  void ConfigureFormat(const std::wstring& value);

  std::string format_;
  // Per named group opening in the format, in order: the field name (lower-cased) and the group
  // numbers that the name stands for in the expression (several when a name repeats).
  std::vector<std::string> fieldNames_;
  std::vector<std::vector<int>> groups_;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace tqagent
