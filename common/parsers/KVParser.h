// Pairs of a key, "=" and a value found anywhere in a text, separated by delimiter characters.
// Either a configured list of keys is taken (matched case-insensitively) or, in automatic mode,
// every key that is a valid field name. Configured on the configuring thread only; Parse runs on
// any number of threads at once and never changes the parser.
#pragma once

#include <bitset>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/parsers/BaseParser.h"

namespace tqagent {

class KVParser : public FieldParser {
 public:
  // Blank, carriage return, line feed, tab, comma and semicolon.
  static constexpr const wchar_t* kDefaultDelimiters = L"\\s\\r\\n\\t,;";

  // The registered "kvp": default delimiters, no keys (unusable until a section lists them).
  KVParser();
  // `delimiters` in option syntax (backslash escapes); raises ConfigError when refused.
  KVParser(const std::wstring& delimiters, bool automatic);

  Ptr Clone() const override;
  void Configure(Configurator& configurator) override;
  void Validate() const override;
  // Whatever pairs it finds, in order; an unclosed quote ends the parse with the pairs before it.
  FieldList Parse(const char* input, size_t length) const override;

 private:
  KVParser(const KVParser& other) = default;

  void SetDelimiters(const std::wstring& decoded);
  // Byte length of the delimiter character at p, 0 when there is none.
  size_t DelimiterAt(const char* p, const char* end) const;
  // The first delimiter character in [p, end) and its length; null when none.
  const char* FindDelimiter(const char* p, const char* end, size_t& length) const;
  // Just past the last delimiter character in [from, to); `from` when none.
  const char* AfterLastDelimiter(const char* from, const char* to) const;
  // The field name for a key, or null when the key is not taken. `lowered` is scratch space.
  const std::string* AcceptKey(std::string_view key, std::string& lowered) const;

  std::string delimiters_;
  // Delimiters are matched as whole characters: ASCII ones by byte, others by their UTF-8 form,
  // so that characters sharing a lead byte with a delimiter stay whole.
  std::bitset<128> asciiDelimiters_;
  std::vector<std::string> otherDelimiters_;
  // Lower-cased key as configured -> field name.
  std::map<std::string, std::string, std::less<>> keys_;
  bool automatic_ = false;
};

}  // namespace tqagent
