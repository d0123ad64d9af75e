/*
 * Splits a delimited line into fields by position, pairing the nth column with the nth configured
 * name. Configuration fills the name list and the delimiter, and Validate must accept both first,
 * since the parsing loop relies on a delimiter that is not empty. Parse walks the input with one
 * offset, taking a quoted or a bare branch per column and counting as it goes. Too many columns
 * stop the walk early, too few are noticed after it, and either way the fields gathered so far are
 * dropped.
 */
#include "common/parsers/CSVParser.h"

#include <algorithm>
#include <string_view>

#include "common/core/FieldNames.h"
#include "common/parsers/OptionText.h"
#include "common/utils/Logger.h"
#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

const wchar_t kFieldsOption[] = L"fields";
const wchar_t kDelimiterOption[] = L"delimiter";

// Keeps the first quote of an adjacent pair and steps over the second: a""b becomes a"b, and four
// quotes in a row become two.
std::string Undouble(std::string_view quoted) {
  std::string out;
  out.reserve(quoted.size());
  for (size_t i = 0; i < quoted.size(); ++i) {
    out += quoted[i];
    if (quoted[i] == '"' && i + 1 < quoted.size() && quoted[i + 1] == '"') ++i;
  }
  return out;
}

}  // namespace

BaseParser::Ptr CSVParser::Clone() const { return Ptr(new CSVParser(*this)); }

void CSVParser::Configure(Configurator& configurator) {
  FieldParser::Configure(configurator);
  std::wstring value;
  if (configurator.GetOption(kFieldsOption, value)) ConfigureFields(value);
  if (configurator.GetOption(kDelimiterOption, value)) ConfigureDelimiter(value);
}

void CSVParser::ConfigureFields(const std::wstring& value) {
  if (value.empty()) throw ConfigError(L"Invalid ", kFieldsOption, " empty value is not allowed.");
  // Built aside and moved into columns_ at the end, so a refused list leaves the earlier one
  // intact.
  std::vector<std::string> columns;
  bool anyNamed = false;
  for (std::wstring piece : SplitOptionAtCommas(value)) {
    if (piece.size() >= 2 && piece.front() == L'"' && piece.back() == L'"') {
      piece = TrimSpace(std::wstring_view(piece).substr(1, piece.size() - 2));
    }
    std::string name = ToLowerUtf8(ToUtf8(piece));
    if (!name.empty()) {
      std::string message;
      if (!ValidateTagName(name, &message)) throw ConfigError(L"Error in ", kFieldsOption, message);
      // A repeat is only reported: both columns stay, because dropping one would shift the names
      // after it.
      if (std::find(columns.begin(), columns.end(), name) != columns.end()) {
        TQ_LOG(warng) << L"Duplicate field name '" << FromUtf8(name) << L"' is listed for option '" << kFieldsOption
                      << L"' in the configuration of '" << name_ << L"' parser.";
      }
      anyNamed = true;
    }
    // Empty names are stored too, since a name's index is its column number. A piece written as ""
    // holds a place without producing a field.
    columns.push_back(std::move(name));
  }
  if (columns.size() < 2) {
    throw ConfigError(L"Error in ", kFieldsOption,
                      "Invalid configuration for CSV parser. At least two fields should be defined.");
  }
  if (!anyNamed) {
    throw ConfigError(L"Error in ", kFieldsOption,
                      "Invalid configuration for CSV parser. All specified fields are empty.");
  }
  columns_ = std::move(columns);
}

void CSVParser::ConfigureDelimiter(const std::wstring& value) {
  if (value.empty()) throw ConfigError(L"Invalid ", kDelimiterOption, " empty value is not allowed.");
  std::wstring text = value;
  if (text.front() == L'"') {
    // A lone quote is its own first and last character, so the length tests refuse it, and "" as
    // well; ";" in quotes gives a plain semicolon.
    if (text.size() < 2 || text.back() != L'"' || text.size() == 2) {
      throw ConfigError(L"Error in ", kDelimiterOption,
                        "Invalid delimiter defined in the configuration. Cannot set such delimiter");
    }
    text = text.substr(1, text.size() - 2);
  }
  delimiter_ = ToUtf8(DecodeDelimiters(text));
}

void CSVParser::Validate() const {
  if (columns_.empty()) throw ConfigError(L"Missed required ", kFieldsOption, std::string());
  // An empty delimiter would be found at the current offset itself, and Parse would stop advancing
  // through the text.
  if (delimiter_.empty()) throw ConfigError(L"Missed required ", kDelimiterOption, std::string());
}

FieldList CSVParser::Parse(const char* input, size_t length) const {
  FieldList fields;
  const std::string_view text(input, length);
  if (text.empty()) return fields;
  const size_t expected = columns_.size();
  size_t count = 0;
  size_t pos = 0;
  for (bool more = true; more;) {
    // Reached only after a delimiter, so one more column is certain. With two names, a,b,c stops
    // here on the third pass, before columns_ is indexed past its end.
    if (count == expected) {
      if (debug_) {
        TQ_LOG_LIMITED(warng) << L"Parser is configured to expect " << expected << L" fields, but instead more than "
                              << expected << L" fields were found in the input. Ignoring the input.";
      }
      return FieldList();
    }
    const std::string& name = columns_[count++];

    if (pos < text.size() && text[pos] == '"') {
      size_t close = pos + 1;
      bool doubled = false;
      for (;;) {
        close = text.find('"', close);
        if (close == std::string_view::npos) {
          if (debug_) {
            TQ_LOG_LIMITED(warng) << L"Invalid CSV data. Cannot find closing double quoted character for field '"
                                  << FromUtf8(name) << L"'";
          }
          return FieldList();
        }
        // Steps over both quotes of a pair. In "a"" the search resumes at the end of the text and
        // finds nothing, so the column counts as unclosed.
        if (close + 1 < text.size() && text[close + 1] == '"') {
          doubled = true;
          close += 2;
          continue;
        }
        break;
      }
      const std::string_view inner = text.substr(pos + 1, close - pos - 1);
      if (!name.empty()) {
        if (doubled) {
          fields.emplace_back(name, Value(Undouble(inner)), inner);
        } else {
          fields.emplace_back(name, inner);
        }
      }
      // May equal text.size(), which compare still accepts. A line break after a quoted last
      // column needs no trimming, because it is not a delimiter and ends the loop.
      pos = close + 1;
      // Anything but a delimiter after the closing quote ends the line here.
      if (text.compare(pos, delimiter_.size(), delimiter_) == 0) {
        pos += delimiter_.size();
      } else {
        more = false;
      }
      continue;
    }

    const size_t delimiter = text.find(delimiter_, pos);
    size_t end = delimiter;
    if (delimiter == std::string_view::npos) {
      more = false;
      end = text.size();
      // The line ending goes first, then a single blank before it: "b \r\n" becomes "b", while a
      // second blank would stay.
      if (end > pos && text[end - 1] == '\n') {
        --end;
        if (end > pos && text[end - 1] == '\r') --end;
      }
      if (end > pos && text[end - 1] == ' ') --end;
    }
    const std::string_view column = text.substr(pos, end - pos);
    // Runs after the trim, so a final line ending passes but an earlier one refuses the line.
    // Quoted columns never get here and may contain line breaks.
    if (column.find_first_of("\r\n") != std::string_view::npos) {
      if (debug_) {
        TQ_LOG_LIMITED(warng) << L"Invalid csv log. Unexpected newline character detected in the field '"
                              << FromUtf8(name) << L"'. Cannot parse such data.";
      }
      return FieldList();
    }
    // An empty column stays an empty span at its place: the empty string, positioned.
    if (!name.empty()) fields.emplace_back(name, column);
    if (more) pos = delimiter + delimiter_.size();
  }
  if (count != expected) {
    if (debug_) {
      TQ_LOG_LIMITED(warng) << L"Log entry does not coincide with the fields defined in the configuration or it's "
                               L"non-csv log."
                            << L" Detected " << count << L" fields in the log while " << expected
                            << L" fields were expected." << L" Cannot parse such data.";
    }
    return FieldList();
  }
  return fields;
}

}  // namespace tqagent
