/*
 * Splits a log line around the first timestamp found in it. The scan tries the start of the text
 * and each position after a delimiter, and runs the costly detection only where a cheap look at
 * the first characters allows a date. The text on either side of the match then goes to a shared
 * key-value parser, and both results are joined with the timestamp last. Without a match the whole
 * text is read as pairs.
 */
#include "common/parsers/AutoParser.h"

#include "common/core/FieldNames.h"
#include "common/parsers/KVParser.h"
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
  // Only three letters are compared, so "Marble" passes as "mar"; detection has the final say.
  const char a = LowerAscii(q[0]);
  const char b = LowerAscii(q[1]);
  const char c = LowerAscii(q[2]);
  for (const auto& name : kNames) {
    if (name[0] == a && name[1] == b && name[2] == c) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
AutoParser::AutoParser()
    : pairReader_(std::make_shared<KVParser>(KVParser::kDefaultDelimiters, true)),
      delimiters_(TimestampDelimiters()),
      starts_(MakeByteSet("0123456789ADFJMNOSTWadfjmnostw")) {}

AutoParser::AutoParser(const AutoParser& other)
    : FieldParser(other), pairReader_(other.pairReader_), delimiters_(other.delimiters_), starts_(other.starts_) {}

// The copy shares the key-value parser, which is held as const.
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
  // With "time=2024-01-05 ..." the timestamp starts at 5; dropping the "=" leaves 4 bytes, "time",
  // to be read. Three bytes or fewer before the timestamp are ignored.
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
      // Detection moves the front of `rest` past what it consumed, so the distance from `q` is the
      // timestamp's length.
      if (!time.is_not_a_date_time()) return Found{time, std::string_view(q, static_cast<size_t>(rest.data() - q))};
    }
    // The scan starts at `resume`, not after it, because the byte that ended a digit run may
    // itself be a delimiter.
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
      // The separator's place decides: "7/" and "12-" may open a date, "0/" and "123-" may not,
      // and four digits must form a year from 1900 to 2099.
      if (i == 1) return *q != '0';
      if (i == 2) return true;
      if (i == 3) return false;
      return (q[0] == '2' && q[1] == '0') || (q[0] == '1' && q[1] == '9');
    }
    if (resume) *resume = q + i;
    return false;
  }
  // Five digits in a row are no date start, so the scan goes on from the fifth.
  if (resume) *resume = q + 4;
  return false;
}

}  // namespace tqagent
