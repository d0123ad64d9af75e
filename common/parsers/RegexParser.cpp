#include "common/parsers/RegexParser.h"

#include <array>
#include <boost/regex/icu.hpp>
#include <optional>
#include <string_view>
#include <vector>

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

constexpr size_t kKeptInputBytes = 16384;

// The input as the expression reads it: one code point per character, and where each character
// starts in the input (none for ASCII text, where the two are the same).
struct Characters {
  std::vector<UChar32> codePoints;
  std::vector<size_t> starts;  // one more than the code points: the input's length last
};

// Characters as event positions count them, so that a group's bounds fall where a position can
// name them. A byte that is not UTF-8 reads as U+FFFD.
void Decode(std::string_view input, Characters& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  const size_t size = input.size();
  out.codePoints.resize(size);
  UChar32* const codePoints = out.codePoints.data();
  size_t i = AsciiPrefixLength(input);
  for (size_t k = 0; k < i; ++k) codePoints[k] = bytes[k];
  if (i == size) {
    out.starts.clear();
    return;
  }
  out.starts.resize(size + 1);
  size_t* const starts = out.starts.data();
  for (size_t k = 0; k < i; ++k) starts[k] = k;
  size_t n = i;
  while (i < size) {
    starts[n] = i;
    if (bytes[i] < 0x80) {
      codePoints[n++] = bytes[i++];
      continue;
    }
    const Utf8Char c = NextUtf8Char(input, i);
    codePoints[n++] = static_cast<UChar32>(c.codePoint);
    i += c.size;
  }
  starts[n] = size;
  out.codePoints.resize(n);
  out.starts.resize(n + 1);
}

// ICU's character classes, with ASCII answered from a table: most log text is ASCII, and ICU looks
// a character up even for a set that names no class at all.
class CharacterTraits : public boost::icu_regex_traits {
 public:
  // Per ASCII character, every class bit that ICU's answer holds it to (an answer for several
  // bits is the answer for any one of them). Made once per compiled expression.
  CharacterTraits() {
    for (UChar32 c = 0; c < 0x80; ++c) {
      for (unsigned bit = 0; bit < 64; ++bit) {
        const char_class_type one = char_class_type{1} << bit;
        if (icu_regex_traits::isctype(c, one)) ascii_[c] |= one;
      }
    }
  }

  bool isctype(char_type c, char_class_type classes) const {
    if (c >= 0 && c < 0x80) return (ascii_[c] & classes) != 0;
    return classes != 0 && icu_regex_traits::isctype(c, classes);
  }

 private:
  std::array<char_class_type, 0x80> ascii_{};
};

using CharacterRegex = boost::basic_regex<UChar32, CharacterTraits>;

}  // namespace

struct RegexParser::Compiled {
  explicit Compiled(const std::string& format) {
    const std::wstring wide = FromUtf8(format);
    // Boost's pattern parser looks at the element after the last, as at the 0 that ends a string. It
    // parses constant characters where they lie, but copies those of any other iterator without that 0.
    std::vector<UChar32> pattern(wide.begin(), wide.end());
    pattern.push_back(0);
    const UChar32* const first = pattern.data();
    expression.assign(first, first + wide.size(), boost::regex::perl);
  }
  // Matches whole characters: classes, "." and counts never split one.
  CharacterRegex expression;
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
    std::string fieldName = ToLowerUtf8(ToUtf8(written));
    std::string message;
    if (!fieldName.empty() && !ValidateTagName(fieldName, &message)) {
      throw ConfigError(L"Error in ", kFormatOption, std::string(), value, WidePosition(format, at), FromUtf8(message));
    }
    std::vector<int> numbers;
    if (namedGroups) {
      const std::vector<UChar32> name(written.begin(), written.end());
      const auto range = namedGroups->equal_range(name.data(), name.data() + name.size());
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
  // Lines of usual size reuse the thread's buffers; a long one gets its own, so that no thread keeps
  // a large buffer for good.
  thread_local Characters kept;
  std::optional<Characters> own;
  Characters& text = length <= kKeptInputBytes ? kept : own.emplace();
  Decode(std::string_view(input, length), text);
  const UChar32* const begin = text.codePoints.data();
  boost::match_results<const UChar32*> match;
  try {
    if (!boost::regex_search(begin, begin + text.codePoints.size(), match, compiled_->expression)) {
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
      size_t first = static_cast<size_t>(group.first - begin);
      size_t last = static_cast<size_t>(group.second - begin);
      if (!text.starts.empty()) {
        first = text.starts[first];
        last = text.starts[last];
      }
      fields.emplace_back(fieldNames_[i], std::string_view(input + first, last - first));
      break;
    }
  }
  return fields;
}

}  // namespace tqagent
