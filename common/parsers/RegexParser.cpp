#include "common/parsers/RegexParser.h"

#include <boost/regex.hpp>
#include <string_view>

#include "common/core/FieldNames.h"
#include "common/utils/Logger.h"
#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

const wchar_t kFormatOption[] = L"format";

// Position of a byte offset of the format in the option's wide text.
int WidePosition(const std::string& format, size_t byteOffset) {
  return static_cast<int>(FromUtf8(std::string_view(format).substr(0, byteOffset)).size());
}

}  // namespace

struct RegexParser::Compiled {
  explicit Compiled(const std::string& format) : expression(format, boost::regex::perl) {}
  boost::regex expression;
};

RegexParser::~RegexParser() = default;

RegexParser::RegexParser(const RegexParser& other)
    : FieldParser(other),
      format_(other.format_),
      fieldNames_(other.fieldNames_),
      groups_(other.groups_),
      compiled_(other.compiled_) {}

BaseParser::Ptr RegexParser::Clone() const { return Ptr(new RegexParser(*this)); }

void RegexParser::Configure(Configurator& configurator) {
  FieldParser::Configure(configurator);
  std::wstring value;
  if (configurator.GetOption(kFormatOption, value)) ConfigureFormat(value);
}

void RegexParser::ConfigureFormat(const std::wstring& value) {
  const std::string format = ToUtf8(value);
  std::shared_ptr<const Compiled> compiled;
  try {
    compiled = std::make_shared<const Compiled>(format);
  } catch (const boost::regex_error& e) {
    throw ConfigError(L"Invalid regex format received: ", kFormatOption, e.what());
  }

  // Names are found in the text of the format; their group numbers are asked of the compiled
  // expression once here, so that a match needs no lookup by name.
  const auto namedGroups = compiled->expression.get_named_subs();
  std::vector<std::string> fieldNames;
  std::vector<std::vector<int>> groups;
  static constexpr std::string_view kOpening = "(?<";
  for (size_t at = format.find(kOpening); at != std::string::npos; at = format.find(kOpening, at)) {
    at += kOpening.size();
    if (at < format.size() && (format[at] == '=' || format[at] == '!')) continue;  // look-behind
    const size_t close = format.find('>', at);
    if (close == std::string::npos) {
      throw ConfigError(L"Error in ", kFormatOption, std::string(), value, WidePosition(format, at),
                        L"Cannot find closing '>' character of the captured name.");
    }
    const std::wstring written = TrimSpace(FromUtf8(std::string_view(format).substr(at, close - at)));
    const std::string captureName = ToUtf8(written);
    std::string fieldName = ToLowerUtf8(captureName);
    std::string message;
    if (!fieldName.empty() && !ValidateTagName(fieldName, &message)) {
      throw ConfigError(L"Error in ", kFormatOption, std::string(), value, WidePosition(format, at), FromUtf8(message));
    }
    std::vector<int> numbers;
    if (namedGroups) {
      const auto range = namedGroups->equal_range(captureName.data(), captureName.data() + captureName.size());
      for (auto g = range.first; g != range.second; ++g) numbers.push_back(g->index);
    }
    fieldNames.push_back(std::move(fieldName));
    groups.push_back(std::move(numbers));
    at = close + 1;
  }
  if (fieldNames.empty()) throw ConfigError(L"Error in ", kFormatOption, "Cannot find any capture name in the format.");

  format_ = format;
  fieldNames_ = std::move(fieldNames);
  groups_ = std::move(groups);
  compiled_ = std::move(compiled);
}

void RegexParser::Validate() const {
  if (format_.empty()) throw ConfigError(L"Missed required ", kFormatOption, std::string());
  if (fieldNames_.empty()) {
    throw ConfigError(L"Error in ", kFormatOption,
                      "Format doesn't contain named capture groups. Cannot use such formats.");
  }
}

FieldList RegexParser::Parse(const char* input, size_t length) const {
  FieldList fields;
  if (length == 0 || !compiled_) return fields;
  boost::match_results<const char*> match;
  try {
    if (!boost::regex_search(input, input + length, match, compiled_->expression)) {
      if (debug_) {
        TQ_LOG_LIMITED(warng) << L"Received input doesn't match the format: " << FromUtf8(format_);
      }
      return fields;
    }
  } catch (const std::runtime_error& e) {
    // The search gives up on some inputs (too complex, out of memory): that event goes without
    // these fields, every other one is still parsed.
    TQ_LOG_LIMITED(warng) << L"Parser '" << name_ << L"' could not search its format in the input: "
                          << FromUtf8(e.what());
    return fields;
  }
  for (size_t i = 0; i < fieldNames_.size(); ++i) {
    // Of the groups sharing a name, the first that took part in the match.
    for (int number : groups_[i]) {
      const auto& group = match[number];
      if (!group.matched) continue;
      fields.emplace_back(fieldNames_[i], std::string_view(group.first, static_cast<size_t>(group.length())));
      break;
    }
  }
  return fields;
}

}  // namespace tqagent
