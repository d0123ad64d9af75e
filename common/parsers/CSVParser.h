// Delimiter-separated values matched column by column against a configured list of names: all
// columns or no field at all. Configured on the configuring thread only; Parse runs on any number
// of threads at once and never changes the parser.
#pragma once

#include <string>
#include <vector>

#include "common/parsers/BaseParser.h"

namespace tqagent {

class CSVParser : public FieldParser {
 public:
  CSVParser() = default;

  Ptr Clone() const override;
  void Configure(Configurator& configurator) override;
  void Validate() const override;
  FieldList Parse(const char* input, size_t length) const override;

 private:
  CSVParser(const CSVParser& other) = default;

  void ConfigureFields(const std::wstring& value);
  void ConfigureDelimiter(const std::wstring& value);

  // Lower-cased field name per column; an empty name marks a column that is read but not kept.
  std::vector<std::string> columns_;
  // Matched as a whole; may be longer than one character.
  std::string delimiter_ = ",";
};

}  // namespace tqagent
