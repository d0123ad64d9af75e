/*
 * Looks for equals signs in a text and turns the key before a sign and the value after it into a
 * field. Configuration settles which keys count, by list or by name rules, and sorts the
 * delimiters into an ASCII bit set and a list of longer UTF-8 forms that the search helpers share.
 * Parse moves a cursor forward: it finds a sign, looks back for the start of the key, asks
 * AcceptKey for the field name, then reads a quoted or bare value. A refused key is passed over
 * and does not end the parse.
 */
#include "common/parsers/KVParser.h"

#include <cstring>

#include "common/core/FieldNames.h"
#include "common/parsers/AsciiNames.h"
#include "common/parsers/OptionText.h"
#include "common/utils/Logger.h"
#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

const wchar_t kFieldsOption[] = L"fields";
const wchar_t kDelimiterOption[] = L"delimiter";

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

const char* FindByte(const char* from, const char* end, char c) {
  // The order test comes first because a negative difference would turn into a huge length for
  // memchr.
  return from < end ? static_cast<const char*>(std::memchr(from, c, end - from)) : nullptr;
}

// The quote that closes a value whose text starts at `from`: the first one not right after a
// backslash, else the last one that is.
const char* FindClosingQuote(const char* from, const char* end) {
  const char* lastEscaped = nullptr;
  // In a\"b" the first quote is only remembered and the second is returned. In C:\dir\" no other
  // quote follows, so the remembered one closes the value.
  for (const char* q = FindByte(from, end, '"'); q; q = FindByte(q + 1, end, '"')) {
    if (q == from || q[-1] != '\\') return q;
    lastEscaped = q;
  }
  return lastEscaped;
}

// A backslash takes the byte after it literally; a final backslash is dropped. False when no
// backslash pair was replaced (the text then stands as it is).
bool Unescape(std::string_view quoted, std::string& out) {
  size_t at = quoted.find('\\');
  if (at == std::string_view::npos) return false;
  out.assign(quoted.data(), at);
  bool replaced = false;
  for (; at < quoted.size(); ++at) {
    if (quoted[at] != '\\') {
      out += quoted[at];
    } else if (at + 1 < quoted.size()) {
      // The byte after the backslash is copied unchanged, so \" gives a quote and \n gives the
      // letter n, not a line break.
      out += quoted[++at];
      replaced = true;
    }
  }
  return replaced;
}

}  // namespace

KVParser::KVParser() : KVParser(kDefaultDelimiters, false) {}

KVParser::KVParser(const std::wstring& delimiters, bool automatic) : automatic_(automatic) {
  SetDelimiters(DecodeDelimiters(delimiters));
}

BaseParser::Ptr KVParser::Clone() const { return Ptr(new KVParser(*this)); }

void KVParser::Configure(Configurator& configurator) {
  FieldParser::Configure(configurator);
  std::wstring value;
  if (configurator.GetOption(kFieldsOption, value)) {
    if (value.empty()) {
      throw ConfigError(L"Error in ", kFieldsOption,
                        "Empty fields are defined for 'kvp' parser. Nothing will be parsed.");
    }
    // A new list replaces the old one, including keys that came along with a clone, instead of
    // adding to it.
    keys_.clear();
    if (value == L"*") {
      automatic_ = true;
    } else {
      automatic_ = false;
      for (const std::wstring& piece : SplitOptionAtCommas(value)) {
        if (piece.empty()) continue;
        std::string name = NormalizeFieldName(piece, kFieldsOption, *this);
        // A repeated key keeps the name given first.
        keys_.emplace(ToLowerUtf8(ToUtf8(piece)), std::move(name));
      }
      if (keys_.empty()) throw ConfigError(L"Error in ", kFieldsOption, "Invalid fields definition.");
    }
  }

  if (configurator.GetOption(kDelimiterOption, value)) {
    std::wstring text = TrimSpace(value);
    if (text.empty())
      throw ConfigError(L"Error in ", kDelimiterOption, "Invalid configuration. No delimiters are listed.");
    // Quotes are how a value keeps blanks at its ends.
    if (text.front() == L'"') {
      // A lone quote is both first and last character; without the length test the substr below
      // would compute its count from 1 - 2 and wrap around.
      if (text.size() < 2 || text.back() != L'"') {
        throw ConfigError(L"Error in ", kDelimiterOption,
                          "Invalid delimiter definition. To define \" as delimiter enclose it in quotes: \"\\\"\"");
      }
      text = text.substr(1, text.size() - 2);
      if (text.empty()) {
        throw ConfigError(L"Error in ", kDelimiterOption,
                          "Invalid configuration. No delimiters are listed in double quotes");
      }
    }
    SetDelimiters(DecodeDelimiters(text));
  }
}

void KVParser::Validate() const {
  // Automatic mode needs no list, but a parser made by the default constructor fails here until
  // the fields option is given.
  if (!automatic_ && keys_.empty()) throw ConfigError(L"Missing required ", kFieldsOption, std::string());
}

void KVParser::SetDelimiters(const std::wstring& decoded) {
  delimiters_ = ToUtf8(decoded);
  asciiDelimiters_.reset();
  otherDelimiters_.clear();
  for (wchar_t c : decoded) {
    if (static_cast<uint32_t>(c) < 0x80) {
      asciiDelimiters_.set(static_cast<size_t>(c));
      continue;
    }
    std::string utf8 = ToUtf8(std::wstring_view(&c, 1));
    bool known = false;
    for (const auto& d : otherDelimiters_) known = known || d == utf8;
    if (!known) otherDelimiters_.push_back(std::move(utf8));
  }
}

size_t KVParser::DelimiterAt(const char* p, const char* end) const {
  const auto byte = static_cast<unsigned char>(*p);
  // This test also keeps the index inside the 128 bits of the set.
  if (byte < 0x80) return asciiDelimiters_[byte] ? 1 : 0;
  for (const auto& d : otherDelimiters_) {
    // The remaining length is compared first, so a character cut off at the end of the range is
    // not read past it.
    if (static_cast<size_t>(end - p) >= d.size() && std::memcmp(p, d.data(), d.size()) == 0) return d.size();
  }
  return 0;
}

const char* KVParser::FindDelimiter(const char* p, const char* end, size_t& length) const {
  // Advancing by single bytes cannot match inside a character, because a UTF-8 continuation byte
  // never equals the lead byte that starts a longer delimiter.
  for (; p < end; ++p) {
    length = DelimiterAt(p, end);
    if (length != 0) return p;
  }
  return nullptr;
}

const char* KVParser::AfterLastDelimiter(const char* from, const char* to) const {
  if (otherDelimiters_.empty()) {
    // ASCII bytes never occur inside a multi-byte character: scanning back is safe.
    for (const char* p = to; p > from; --p) {
      const auto byte = static_cast<unsigned char>(p[-1]);
      if (byte < 0x80 && asciiDelimiters_[byte]) return p;
    }
    return from;
  }
  // Longer delimiters are searched forward, remembering the end of the latest match; the last one
  // remembered is the answer.
  const char* after = from;
  size_t length = 0;
  for (const char* d = FindDelimiter(from, to, length); d; d = FindDelimiter(d + length, to, length)) {
    after = d + length;
  }
  return after;
}

// The result points into keys_ or at `lowered` itself, so in automatic mode it holds only until
// the next call rewrites that buffer.
const std::string* KVParser::AcceptKey(std::string_view key, std::string& lowered) const {
  if (key.empty()) return nullptr;
  if (!LowerAscii(key, lowered)) lowered = ToLowerUtf8(key);
  if (!automatic_) {
    const auto it = keys_.find(lowered);
    return it == keys_.end() ? nullptr : &it->second;
  }
  const AsciiVerdict verdict = CheckAsciiTagName(lowered);
  if (verdict == AsciiVerdict::Accepted) return &lowered;
  std::string message;
  if (verdict == AsciiVerdict::NotAscii && ValidateTagName(lowered, &message)) return &lowered;
  if (debug_) {
    // An ASCII refusal skipped the general check and left no message, so the check runs now just
    // for its wording.
    if (message.empty()) ValidateTagName(lowered, &message);
    TQ_LOG_LIMITED(warng) << FromUtf8(message) << L" Will ignore the field and its value.";
  }
  return nullptr;
}

FieldList KVParser::Parse(const char* input, size_t length) const {
  FieldList fields;
  const char* const inputEnd = input + length;
  const char* w = input;
  for (size_t n = 0; w < inputEnd && (n = DelimiterAt(w, inputEnd)) != 0;) w += n;
  // Leaves when the text is empty or holds nothing but delimiters; past this point end[-1] is a
  // byte of the input.
  if (w == inputEnd) return fields;
  const char* end = inputEnd;
  if (end[-1] == '\n') {
    --end;
    if (end > w && end[-1] == '\r') --end;
  }

  std::string lowered;
  for (const char* eq = FindByte(w, end, '='); eq; eq = FindByte(w, end, '=')) {
    // Whatever stops this key, the search goes on after its sign.
    const char* keyEnd = eq;
    // Allows "key = 1". With a blank among the delimiters, the key would otherwise start right at
    // the sign and come out empty. Only one blank is forgiven.
    if (keyEnd > w && IsBlankOrTab(keyEnd[-1])) --keyEnd;
    const std::string* name = nullptr;
    if (keyEnd > w) {
      const char* keyStart = AfterLastDelimiter(w, keyEnd);
      name = AcceptKey(std::string_view(keyStart, keyEnd - keyStart), lowered);
    }
    if (!name) {
      // In a=b=c with only b listed, a is refused here, and the next round finds b with the value
      // c.
      w = eq + 1;
      continue;
    }

    const char* value = eq + 1;
    if (value < end && IsBlankOrTab(*value)) ++value;
    if (value == end) {
      fields.emplace_back(*name, std::string_view(value, 0));
      break;
    }
    if (*value == '"') {
      const char* close = FindClosingQuote(value + 1, end);
      if (!close) {
        if (debug_) {
          TQ_LOG_LIMITED(warng) << L"Could not find closing \" character.";
        }
        break;
      }
      const std::string_view quoted(value + 1, close - value - 1);
      std::string unescaped;
      if (Unescape(quoted, unescaped)) {
        fields.emplace_back(*name, Value(std::move(unescaped)), quoted);
      } else {
        fields.emplace_back(*name, quoted);
      }
      // A key right after the closing quote, without a delimiter between, is not found.
      w = close;
      // The cursor rests on the closing quote, so a following key is cut loose from it only by a
      // delimiter.
      continue;
    }
    size_t delimiterLength = 0;
    const char* delimiter = FindDelimiter(value, end, delimiterLength);
    // A bare value may contain further signs: with a accepted, a=b=c gives it b=c. A delimiter
    // right after the sign gives an empty value.
    fields.emplace_back(*name, std::string_view(value, (delimiter ? delimiter : end) - value));
    if (!delimiter) break;
    w = delimiter + delimiterLength;
  }
  return fields;
}

}  // namespace tqagent
