/*
 * Holds what the parsers share: reading options, reporting configuration errors and running a
 * parser with its options applied. A field parser's run takes the raw matches through trimming,
 * nested decoding, exclusion and renaming, in that order, and then appends the fields of the next
 * parser. Fields may refer to text in the input or in another field's string, so text is copied
 * out before the string holding it is erased or replaced by a decoder's result. A value parser's
 * run yields at most one field, named after the context it was given.
 */
#include "common/parsers/BaseParser.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <wctype.h>

#include <sstream>

#include "common/core/FieldNames.h"
#include "common/parsers/ParserDiagnostics.h"
#include "common/utils/LogHint.h"
#include "common/utils/Logger.h"
#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

bool IsTrimByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Only ASCII white space is cut, so multi-byte UTF-8 characters stay whole.
std::string_view TrimBytes(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsTrimByte(s[b])) ++b;
  while (e > b && IsTrimByte(s[e - 1])) --e;
  return s.substr(b, e - b);
}

void TrimField(ParsedField& f) {
  if (const std::string* s = f.value.StringPtr()) {
    const std::string_view t = TrimBytes(*s);
    if (t.size() != s->size()) {
      f.value = Value(std::string(t));
      // The span still covers the untrimmed text, so it is dropped once the value differs from it.
      f.span = std::string_view();
    }
  } else if (f.value.IsEmpty() && !f.span.empty()) {
    const std::string_view t = TrimBytes(f.span);
    // A span of white space only shrinks to an empty span at its end.
    f.span = t.empty() ? std::string_view(f.span.data() + f.span.size(), 0) : t;
  }
}

bool PointsInto(std::string_view span, const std::string& storage) {
  if (span.data() == nullptr) return false;
  // Compared as integers because ordering pointers into unrelated objects is not defined by the
  // language.
  const auto p = reinterpret_cast<uintptr_t>(span.data());
  const auto b = reinterpret_cast<uintptr_t>(storage.data());
  // The end is inclusive, so an empty span just past the last byte still counts as inside.
  return p >= b && p + span.size() <= b + storage.size();
}

// The field must outlive `storage`: copy its text out of it.
void Detach(ParsedField& f, const std::string& storage) {
  if (!PointsInto(f.span, storage)) return;
  // An empty value means the span is the field's text, so it is copied first. A field with a value
  // of its own only loses the span.
  if (f.value.IsEmpty()) f.value = Value(std::string(f.span));
  f.span = std::string_view();
}

std::wstring FieldText(const ParsedField& f) {
  if (const std::string* s = f.value.StringPtr()) return L"\"" + EscapeLogText(*s) + L"\"";
  if (f.value.IsEmpty()) return L"\"" + EscapeLogText(f.span) + L"\"";
  return FromUtf8(f.value.ToPlainString());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
BaseParser::~BaseParser() = default;

void BaseParser::Configure(Configurator& configurator) {
  try {
    // A bad value here is logged and the current setting kept, whereas errors in the options read
    // by FieldParser::Configure reach the caller.
    debug_ = configurator.GetBoolOption(L"debug", debug_);
  } catch (const ConfigError& e) {
    TQ_LOG(warng) << L"Error in '" << name_ << L"' parser configuration '" << L"debug" << L"' option: "
                  << FromUtf8(e.what()) << L". Only 'yes', 1, 'no' or 0 are acceptable. Using: "
                  << (debug_ ? L"'yes'." : L"'no'.");
  }
}

void BaseParser::TraceRun(const char* input, size_t length, const std::string& context) const {
  // Escaping and widening the whole input costs time on every run, so callers test debug_ before
  // calling.
  const std::wstring shown = EscapeLogText(std::string_view(input, length));
  if (context.empty()) {
    TQ_LOG(trace) << L"Running parser '" << name_ << L"' on input msg \"" << shown << L'"';
  } else {
    TQ_LOG(trace) << L"Running parser '" << name_ << L"' on '" << FromUtf8(context) << L"' value: \"" << shown << L'"';
  }
}

// ---------------------------------------------------------------------------------------------
BaseParser::Configurator::~Configurator() = default;

bool BaseParser::Configurator::GetBoolOption(const std::wstring& name, bool defaultValue) {
  std::wstring value;
  // Only a missing option gives the default; one that is present but empty matches no accepted
  // word and raises.
  if (!GetOption(name, value)) return defaultValue;
  value = ToLower(value);
  if (value == L"1" || value == L"yes") return true;
  if (value == L"0" || value == L"no") return false;
  throw ConfigError(L"Error in ", name, "Only 'yes', 1, 'no' or 0 are acceptable.");
}

bool BaseParser::Configurator::GetListOption(const std::wstring& name, std::vector<std::string>& list) {
  std::wstring value;
  if (!GetOption(name, value)) return false;
  std::vector<std::string> items;
  // White space is judged by an explicit locale, so the result does not depend on the one the
  // process has set.
  const locale_t loc = Utf8Locale();
  size_t start = 0;
  // The "<=" lets a closing separator yield a last, empty item: "A; b,a;" gives "a", "b" and "".
  // An empty option value likewise gives one empty item.
  while (start <= value.size()) {
    size_t end = value.find_first_of(L";,", start);
    if (end == std::wstring::npos) end = value.size();
    size_t b = start;
    size_t e = end;
    while (b < e && iswspace_l(static_cast<wint_t>(value[b]), loc)) ++b;
    while (e > b && iswspace_l(static_cast<wint_t>(value[e - 1]), loc)) --e;
    std::string item = ToLowerUtf8(ToUtf8(std::wstring_view(value).substr(b, e - b)));
    bool seen = false;
    for (const auto& i : items) seen = seen || i == item;
    if (!seen) items.push_back(std::move(item));
    start = end + 1;
  }
  // The caller's list is replaced only when the option is present; otherwise it keeps its
  // contents.
  list = std::move(items);
  return true;
}

bool BaseParser::Configurator::GetObjectOption(const std::wstring& name,
                                               std::vector<std::pair<std::wstring, std::wstring>>& pairs) {
  std::wstring value;
  if (!GetOption(name, value)) return false;
  const std::string text = ToUtf8(value);
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError()) throw ConfigError(L"Error in ", name, rapidjson::GetParseError_En(doc.GetParseError()));
  if (!doc.IsObject()) throw ConfigError(L"Error in ", name, "JSON object expected.");
  std::vector<std::pair<std::wstring, std::wstring>> result;
  for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
    // Built with its length, so a name holding an escaped NUL is not cut short.
    const std::string member(m->name.GetString(), m->name.GetStringLength());
    if (!m->value.IsString()) throw ConfigError(L"Error in ", name, "Value of '" + member + "' is not a string.");
    result.emplace_back(FromUtf8(member), FromUtf8(std::string_view(m->value.GetString(), m->value.GetStringLength())));
  }
  // Handed over only after all members passed, so a raised error leaves `pairs` as it was.
  // Repeated member names stay as separate pairs.
  pairs = std::move(result);
  return true;
}

// ---------------------------------------------------------------------------------------------
BaseParser::ConfigError::ConfigError(std::wstring lead, std::wstring option, const std::string& message)
    : std::runtime_error(message), lead_(std::move(lead)), option_(std::move(option)) {}

BaseParser::ConfigError::ConfigError(std::wstring lead, std::wstring option, const std::string& message,
                                     std::wstring valueText, int position, std::wstring hint)
    : std::runtime_error(message),
      lead_(std::move(lead)),
      option_(std::move(option)),
      valueText_(std::move(valueText)),
      position_(position),
      hint_(std::move(hint)) {}

// Keeps everything the first error carried and adds the section, for a caller that knows where the
// option was read.
BaseParser::ConfigError::ConfigError(const ConfigError& other, std::wstring section) : ConfigError(other) {
  section_ = std::move(section);
}

void BaseParser::ConfigError::Report() const {
  std::wstring line = lead_;
  if (!option_.empty()) {
    if (!line.empty() && line.back() != L' ') line += L' ';
    line += L"configuration option '" + option_ + L"'";
    if (!section_.empty()) line += L" in section [" + section_ + L"]";
  }
  const std::string message = what();
  if (!message.empty()) line += L": " + FromUtf8(message);
  // The value is shown with a marked position only if the position lies within it; its very end is
  // allowed, for text that stops too early. Otherwise the hint is added to the line as a sentence.
  if (!valueText_.empty() && position_ >= 0 && static_cast<size_t>(position_) <= valueText_.size()) {
    std::wostringstream text;
    text << line << Logger::kLineBreak << L"    " << valueText_;
    // The 4 matches the blanks written before the value, so both must change together.
    WriteParseErrorHint(text, 4, ParseErrorHint{position_, 0, hint_});
    TQ_LOG(error) << text.str();
    return;
  }
  if (!hint_.empty()) line += L". " + hint_;
  TQ_LOG(error) << line;
}

// ---------------------------------------------------------------------------------------------
void FieldParser::Configure(Configurator& configurator) {
  BaseParser::Configure(configurator);
  std::wstring value;
  if (configurator.GetOption(L"next_parser", value)) next_ = configurator.GetParser(value);

  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  if (configurator.GetObjectOption(L"field_decoder", pairs)) {
    // Cleared only when the option is present: a clone that does not set it keeps the decoders
    // copied from its source. Renames work the same way.
    decoders_.clear();
    for (const auto& [field, parser] : pairs) {
      const std::string key = ToLowerUtf8(ToUtf8(field));
      std::string message;
      if (!ValidateTagName(key, &message)) throw ConfigError(L"Error in ", L"field_decoder", message);
      // Names are lower-cased first, so members differing only in case share one entry and the
      // later one wins.
      decoders_[key] = configurator.GetParser(parser);
    }
  }

  // Must be read before the renames, which are checked against the excluded names below.
  std::vector<std::string> list;
  if (configurator.GetListOption(L"exclude_fields", list)) excluded_ = std::set<std::string>(list.begin(), list.end());

  if (configurator.GetObjectOption(L"field_rename", pairs)) {
    renames_.clear();
    for (const auto& [from, to] : pairs) {
      const std::string oldName = ToLowerUtf8(ToUtf8(from));
      if (excluded_.count(oldName) != 0) {
        TQ_LOG(warng) << L"Field '" << FromUtf8(oldName) << L"' specified in both '" << L"exclude_fields" << L"' and '"
                      << L"field_rename" << L"' options for '" << name_ << L"' parser. The field will be excluded.";
        continue;
      }
      const std::string newName = ToLowerUtf8(ToUtf8(to));
      std::string message;
      // Only the new name is validated; an old name that no field carries simply never matches.
      if (!ValidateTagName(newName, &message)) throw ConfigError(L"Error in ", L"field_rename", message);
      renames_[oldName] = newName;
    }
  }
}

FieldList FieldParser::Execute(const char* input, size_t length, const std::string& context) const {
  if (debug_) TraceRun(input, length, context);
  FieldList list = Parse(input, length);
  // Done before decoding, so nested parsers receive trimmed text and their spans refer to the
  // final strings.
  for (auto& f : list) TrimField(f);

  if (debug_) {
    if (list.empty()) {
      TQ_LOG(trace) << L"Parser '" << name_ << L"' return empty fields list.";
    } else {
      std::wstring text;
      for (const auto& f : list) {
        if (!text.empty()) text += L", ";
        text += FromUtf8(f.name) + L"=" + FieldText(f);
      }
      TQ_LOG(trace) << L"Parser '" << name_ << L"' return the following fields: " << text;
    }
  }

  // Nested results are collected apart, so this parser's decoders are not applied to them again.
  FieldList decoded;
  if (!decoders_.empty()) {
    for (auto& f : list) {
      auto d = decoders_.find(f.name);
      if (d == decoders_.end()) continue;
      // Non-null when the field owns its text. Spans in the nested result may then point into this
      // string and depend on the field staying alive.
      const std::string* own = f.value.StringPtr();
      std::string_view in;
      if (own) {
        in = *own;
      } else if (f.value.IsEmpty() && !f.span.empty()) {
        in = f.span;
      } else {
        if (debug_) {
          TQ_LOG(trace) << L"Cannot execute nested parser on field '" << FromUtf8(f.name)
                        << L"'. The field value type is '" << f.value.GetTypeName() << L"'.";
        }
        continue;
      }
      const BaseParser& decoder = *d->second;
      FieldList nested = decoder.Execute(in.data(), in.size(), f.name);

      if (!excluded_.empty()) {
        // An excluded field is still decoded and is erased only afterwards, so nested fields must
        // first take their text out of its string.
        if (own && excluded_.count(f.name) != 0) {
          for (auto& n : nested) Detach(n, *own);
        }
        for (auto n = nested.begin(); n != nested.end();) {
          if (excluded_.count(n->name) == 0) {
            ++n;
            continue;
          }
          if (debug_) {
            TQ_LOG(trace) << L"Field '" << FromUtf8(n->name) << L"' returned by '" << decoder.GetName()
                          << L"' excluded by '" << name_ << L"' parser.";
          }
          if (const std::string* s = n->value.StringPtr()) {
            // Later fields may have spans into the string about to be erased, so they copy their
            // text first.
            for (auto later = std::next(n); later != nested.end(); ++later) Detach(*later, *s);
          }
          n = nested.erase(n);
        }
      }

      // A lone result under the same name, as a ValueParser gives, replaces the field's content
      // and keeps its place in the list. With any other result the original field stays and the
      // nested ones are added.
      if (nested.size() == 1 && nested.front().name == f.name) {
        ParsedField& n = nested.front();
        // Assigning the value below destroys the old string, so a span into it has to be copied
        // out before that.
        if (own) Detach(n, *own);
        f.value = std::move(n.value);
        f.span = n.span;
      } else {
        decoded.splice(decoded.end(), nested);
      }
    }
  }

  // Runs before the nested fields join, as those were already filtered in the loop above.
  if (!excluded_.empty()) ExcludeFields(list);
  // Splicing relinks the nodes without moving the fields, so spans into their strings stay valid.
  list.splice(list.end(), decoded);

  if (!renames_.empty()) {
    for (auto& f : list) {
      // Looked up once per field, so renames do not chain: with a to b and b to c, field "a" ends
      // as "b". Nested fields are renamed too.
      auto r = renames_.find(f.name);
      if (r == renames_.end()) continue;
      if (debug_) {
        TQ_LOG(trace) << L"Field '" << FromUtf8(f.name) << L"' renamed to '" << FromUtf8(r->second) << L"'";
      }
      f.name = r->second;
    }
  }

  if (next_) {
    // The next parser gets the original input, not the fields found here. Its fields join after
    // the steps above, so this parser's exclusions and renames do not touch them, and equal names
    // can occur twice.
    FieldList more = next_->Execute(input, length, context);
    list.splice(list.end(), more);
  }
  return list;
}

void FieldParser::ExcludeFields(FieldList& list) const {
  for (auto f = list.begin(); f != list.end();) {
    // An exact comparison against lower-cased names, so a field name with capital letters is not
    // matched.
    if (excluded_.count(f->name) == 0) {
      ++f;
      continue;
    }
    if (debug_) {
      TQ_LOG(trace) << L"Field '" << FromUtf8(f->name) << L"' excluded by '" << name_ << L"' parser.";
    }
    f = list.erase(f);
  }
}

std::string FieldParser::NormalizeFieldName(const std::wstring& name, const std::wstring& option,
                                            const BaseParser& parser) {
  auto usable = [](wchar_t c) { return c == L'_' || IsNameAlnum(c); };
  std::wstring result = name;
  for (auto& c : result) {
    if (!usable(c)) c = L'_';
  }
  // Comes after the replacement, so "9 Lives" becomes "9_Lives", then "_9_Lives" and finally
  // "_9_lives". An empty name becomes "_" before it is validated.
  if (result.empty() || !(result[0] == L'_' || IsNameLetter(result[0]))) result.insert(result.begin(), L'_');
  std::string utf8 = ToLowerUtf8(ToUtf8(result));
  std::string message;
  if (!ValidateTagName(utf8, &message)) {
    throw ConfigError(L"Error in ", option, "Invalid field name is specified in the configuration. " + message);
  }
  // Compared with the lower-cased original, so a mere change of case is not logged as a rename.
  if (utf8 != ToLowerUtf8(ToUtf8(name))) {
    TQ_LOG(trace) << L"Field name '" << name << L"' specified in configuration option '" << option << L"' of parser '"
                  << parser.GetName() << L"' contains invalid characters. Renamed it to '" << FromUtf8(utf8) << L"'.";
  }
  return utf8;
}

std::wstring FieldParser::DecodeDelimiters(const std::wstring& text) {
  // Raw control characters are refused and have to be written as escapes; a plain blank is
  // accepted either way.
  if (text.find_first_of(L"\n\t\v\b\r\f\a") != std::wstring::npos) {
    throw ConfigError(L"Error in ", L"delimiter",
                      "Invalid delimiter defined in the configuration. Non-escaped Escape Sequence Character "
                      "detected as a delimiter");
  }
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L'"' || c == L'\'') {
      throw ConfigError(
          L"Invalid delimiter. Double quote or single quote characters should be escaped by '\\' "
          L"character.",
          L"delimiter", std::string());
    }
    if (c != L'\\') {
      out += c;
      continue;
    }
    if (i + 1 == text.size()) {
      throw ConfigError(L"Invalid delimiter. Backslash without following character observed at the end of",
                        L"delimiter", std::string());
    }
    // The increment consumes the escaped character, so two backslashes followed by "n" give a
    // backslash and an "n", not a line feed.
    switch (text[++i]) {
      case L'\\':
        out += L'\\';
        break;
      case L'"':
        out += L'"';
        break;
      case L'\'':
        out += L'\'';
        break;
      case L'a':
        out += L'\a';
        break;
      case L'b':
        out += L'\b';
        break;
      case L'f':
        out += L'\f';
        break;
      case L'n':
        out += L'\n';
        break;
      case L'r':
        out += L'\r';
        break;
      // Not a C escape: it lets a blank be written visibly.
      case L's':
        out += L' ';
        break;
      case L't':
        out += L'\t';
        break;
      case L'v':
        out += L'\v';
        break;
      default:
        throw ConfigError(L"Invalid escape character observed after backslash character.", L"delimiter", std::string());
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
FieldList ValueParser::Execute(const char* input, size_t length, const std::string& context) const {
  if (debug_) TraceRun(input, length, context);
  ParsedValue v = Parse(input, length);
  FieldList list;
  if (debug_) {
    std::wstring text;
    for (wchar_t c : v.value.ToWString()) {
      if (c == L'"') text += L'\\';
      text += c;
    }
    TQ_LOG(trace) << L"Parser '" << name_ << L"' return the following value: \"" << text << L'"';
  }
  // An empty value means no match and gives an empty list, even if a span is set. For a decoder
  // this leaves the decoded field unchanged.
  if (!v.value.IsEmpty()) list.emplace_back(context, std::move(v.value), v.span);
  return list;
}

}  // namespace tqagent
