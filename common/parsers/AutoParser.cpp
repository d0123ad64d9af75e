#include "common/parsers/AutoParser.h"

#include "common/core/FieldNames.h"
#include "common/parsers/ParserRegistry.h"
#include "common/parsers/TimestampDetector.h"
#include "common/utils/StringUtils.h"

namespace tqagent {

namespace {

// Only this much of a text is searched for a timestamp, and detection sees no more of it.
constexpr size_t kTimestampWindow = 214;
// A timestamp takes at least this many bytes.
constexpr ptrdiff_t kShortestTimestamp = 15;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Month and weekday abbreviations, three lower-case letters each.
bool IsDateName(const char* q) {
  static const char kNames[][4] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct",
                                   "nov", "dec", "sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  const char a = LowerAscii(q[0]);
  const char b = LowerAscii(q[1]);
  const char c = LowerAscii(q[2]);
  for (const auto& name : kNames) {
    if (name[0] == a && name[1] == b && name[2] == c) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Key=value pairs anywhere in a text, every key that makes a valid field name taken under its
// lower-cased name: the key-value parser in automatic mode over the default delimiters. It is never
// configured and its debug stays off, so it writes no records.
class AutomaticPairReader : public FieldParser {
 public:
  AutomaticPairReader() : delimiters_(MakeByteSet(" \r\n\t,;")) {}

  Ptr Clone() const override { return Ptr(new AutomaticPairReader(*this)); }
  void Validate() const override {}
  FieldList Parse(const char* input, size_t length) const override;

 private:
  AutomaticPairReader(const AutomaticPairReader& other) : FieldParser(other), delimiters_(other.delimiters_) {}

  bool IsDelimiter(char c) const { return delimiters_[static_cast<unsigned char>(c)]; }

  std::bitset<256> delimiters_;
};

// The field name of a key, or false when the key makes none. ASCII keys skip the wide round trip.
bool AcceptKey(std::string_view key, std::string& name) {
  if (key.empty()) return false;
  name.assign(key);
  bool ascii = true;
  for (char& c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    c = LowerAscii(c);
  }
  if (!ascii) name = ToLowerUtf8(key);
  if (ascii && name.size() <= kMaxFieldNameChars && (name[0] == '_' || (name[0] >= 'a' && name[0] <= 'z'))) {
    bool plain = true;
    for (char c : name) plain = plain && (c == '_' || IsDigit(c) || (c >= 'a' && c <= 'z'));
    if (plain) return !IsReservedFieldName(name);
  }
  return ValidateTagName(name);
}

// The offset of the double quote that closes a quoted value (searched in the text after the opening
// one): the first one without a backslash before it, else the last one with.
size_t FindClosingQuote(std::string_view text) {
  size_t lastEscaped = std::string_view::npos;
  size_t from = 0;
  for (;;) {
    const size_t q = text.find('"', from);
    if (q == std::string_view::npos) return lastEscaped;
    if (q == 0 || text[q - 1] != '\\') return q;
    lastEscaped = q;
    from = q + 1;
  }
}

// A backslash takes the byte after it literally; a final one is dropped. False when no pair was
// replaced (the value is then the quoted text itself).
bool Unescape(std::string_view quoted, std::string& out) {
  bool replaced = false;
  out.clear();
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\') {
      out += quoted[i];
    } else if (i + 1 < quoted.size()) {
      out += quoted[++i];
      replaced = true;
    }
  }
  return replaced;
}

FieldList AutomaticPairReader::Parse(const char* input, size_t length) const {
  FieldList fields;
  std::string_view w(input, length);
  size_t first = 0;
  while (first < w.size() && IsDelimiter(w[first])) ++first;
  if (first == w.size()) return fields;
  w.remove_prefix(first);
  if (!w.empty() && w.back() == '\n') {
    w.remove_suffix(1);
    if (!w.empty() && w.back() == '\r') w.remove_suffix(1);
  }
  std::string name;
  std::string unescaped;
  size_t h = w.find('=');
  while (h != std::string_view::npos) {
    size_t keyEnd = h;
    if (h > 0 && (w[h - 1] == ' ' || w[h - 1] == '\t')) --keyEnd;
    size_t keyStart = keyEnd;
    while (keyStart > 0 && !IsDelimiter(w[keyStart - 1])) --keyStart;
    if (!AcceptKey(w.substr(keyStart, keyEnd - keyStart), name)) {
      // The refused pair's value takes part in the search for the next key.
      w.remove_prefix(h + 1);
      h = w.find('=');
      continue;
    }
    size_t v = h + 1;
    if (v < w.size() && (w[v] == ' ' || w[v] == '\t')) ++v;
    if (v == w.size()) {
      fields.emplace_back(name, Value(std::string()));
      break;
    }
    if (w[v] == '"') {
      const std::string_view afterQuote = w.substr(v + 1);
      const size_t close = FindClosingQuote(afterQuote);
      if (close == std::string_view::npos) break;
      const std::string_view quoted = afterQuote.substr(0, close);
      if (!quoted.empty() && Unescape(quoted, unescaped)) {
        fields.emplace_back(name, Value(unescaped), quoted);
      } else {
        fields.emplace_back(name, quoted);
      }
      // A next key must stand apart from the closing quote by a delimiter.
      w.remove_prefix(v + 1 + close);
    } else {
      size_t e = v;
      while (e < w.size() && !IsDelimiter(w[e])) ++e;
      fields.emplace_back(name, w.substr(v, e - v));
      if (e == w.size()) break;
      w.remove_prefix(e + 1);
    }
    h = w.find('=');
  }
  return fields;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
AutoParser::AutoParser()
    : pairReader_(std::make_shared<AutomaticPairReader>()),
      delimiters_(TimestampDelimiters()),
      starts_(MakeByteSet("0123456789ADFJMNOSTWadfjmnostw")) {}

AutoParser::AutoParser(const AutoParser& other)
    : FieldParser(other), pairReader_(other.pairReader_), delimiters_(other.delimiters_), starts_(other.starts_) {}

BaseParser::Ptr AutoParser::Clone() const { return Ptr(new AutoParser(*this)); }

FieldList AutoParser::ReadPairs(std::string_view text) const { return pairReader_->Parse(text.data(), text.size()); }

FieldList AutoParser::Parse(const char* input, size_t length) const {
  if (length == 0) return FieldList();
  const std::string_view text(input, length);
  const std::optional<Found> found = FindTimestamp(text);
  if (!found) return ReadPairs(text);
  const auto start = static_cast<size_t>(found->span.data() - input);
  FieldList list;
  // Text before the timestamp, without the blank and the "=" that tie it to the timestamp; a key
  // would otherwise take an empty value.
  size_t before = start;
  if (before > 3) {
    if (text[before - 1] == ' ') --before;
    if (text[before - 1] == '=') --before;
  }
  if (before > 3) list = ReadPairs(text.substr(0, before));
  FieldList after = ReadPairs(text.substr(start + found->span.size()));
  list.splice(list.end(), after);
  AppendTimestampField(list, found->time);
  return list;
}

std::optional<AutoParser::Found> AutoParser::FindTimestamp(std::string_view text) const {
  const char* q = text.data();
  const char* const end = q + std::min(text.size(), kTimestampWindow);
  while (end - q >= kShortestTimestamp) {
    const char* resume = q;
    if (starts_[static_cast<unsigned char>(*q)] && LooksLikeDateStart(q, end, &resume)) {
      std::string_view rest(q, static_cast<size_t>(end - q));
      const Time time = TimestampDetector::Detect(rest);
      if (!time.is_not_a_date_time()) return Found{time, std::string_view(q, static_cast<size_t>(rest.data() - q))};
    }
    const char* p = resume;
    while (p < end && !delimiters_[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) break;
    q = p + 1;
  }
  return std::nullopt;
}

bool AutoParser::LooksLikeDateStart(const char* q, const char* end, const char** resume) const {
  if (!IsDigit(*q)) return end - q >= 3 && IsDateName(q);
  for (int i = 1; i <= 4; ++i) {
    if (q + i >= end) return false;
    const char c = q[i];
    if (IsDigit(c)) continue;
    if (c == ' ' || c == '-' || c == '/') {
      if (i == 1) return *q != '0';
      if (i == 2) return true;
      if (i == 3) return false;
      return (q[0] == '2' && q[1] == '0') || (q[0] == '1' && q[1] == '9');
    }
    if (resume) *resume = q + i;
    return false;
  }
  if (resume) *resume = q + 4;
  return false;
}

namespace {
const bool kRegistered = (ParserRegistry::Register(std::make_shared<AutoParser>(), L"auto"), true);
}

}  // namespace tqagent
