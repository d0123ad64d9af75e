/*
 * Compiles a web-server log format into a list of steps and runs those steps over each log text to
 * cut it into fields. Configure hands the option text to Compile, which checks it and rewrites it
 * to a shorter form; Install turns that form into steps through BuildSteps and moves the whole
 * result into the parser. Parse then walks the steps with one pointer that moves forward through
 * the text, and changes no member. An index from compiled to configured characters is kept beside
 * the format so that warnings can point at what the user wrote.
 */
#include "common/parsers/CLFParser.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <cwchar>

#include "common/core/FieldNames.h"
#include "common/parsers/ParserDiagnostics.h"
#include "common/parsers/TimestampDetector.h"
#include "common/utils/IniFile.h"
#include "common/utils/LogHint.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

using Step = CLFParser::Step;
using Kind = CLFParser::Step::Kind;
using TimeMode = CLFParser::TimeMode;

namespace {

// Installed by the constructor without going through Compile, so it must already be in compiled
// form: no escapes, no '>' and no names in braces.
constexpr char kDefaultFormat[] = "%h %l %u %t \"%r\" %s %b";
// Directives allowed after %{..}. Each must also stand in Directives(), because BuildSteps uses
// the entry it looks up without a null test.
constexpr std::wstring_view kBraceDirectives = L"CceinopPtx";
// Cap for the value of a number field.
constexpr int32_t kMaxInt32 = 2147483647;

struct Directive {
  char ch;
  Kind kind;
  std::string field;  // empty: the directive gives no field of its own
};

// Built on the first call and not changed afterwards, so the entries keep their addresses. Steps
// hold pointers to the field names in here, also in copied parsers. Kind::Skip marks a directive
// whose text is passed over unless a name in braces gives it a field.
const std::vector<Directive>& Directives() {
  static const std::vector<Directive> table = {
      {'%', Kind::Literal, ""},
      {'a', Kind::Text, "remote_ip"},
      {'A', Kind::Text, "local_ip"},
      {'b', Kind::Number, "response_size"},
      {'B', Kind::Number, "response_size"},
      {'C', Kind::Skip, ""},
      {'c', Kind::Skip, ""},
      {'D', Kind::Number, "request_time_mcs"},
      {'E', Kind::Text, "error_status"},
      {'e', Kind::Skip, ""},
      {'f', Kind::Text, "file_name"},
      {'F', Kind::Text, "file_name"},
      {'h', Kind::Text, "remote_host"},
      {'H', Kind::Text, "request_protocol"},
      {'i', Kind::Skip, ""},
      {'I', Kind::Number, "received_bytes"},
      {'k', Kind::Number, "keepalive_request_count"},
      {'l', Kind::Text, "remote_log_name"},
      {'L', Kind::Text, "request_log_id"},
      {'M', Kind::Rest, "log_message"},
      {'m', Kind::Text, "request_method"},
      {'n', Kind::Skip, ""},
      {'o', Kind::Skip, ""},
      {'O', Kind::Number, "sent_bytes"},
      {'p', Kind::Number, "server_port"},
      {'P', Kind::Text, "process_id"},
      {'q', Kind::Query, "query_string"},
      {'r', Kind::Request, "request"},
      {'R', Kind::Text, "response_handler"},
      {'s', Kind::Number, "status_code"},
      {'S', Kind::Number, "transferred_size"},
      {'t', Kind::Timestamp, std::string(kFieldTimestamp)},
      {'T', Kind::Number, "request_time_sec"},
      {'u', Kind::Text, "remote_auth_user"},
      {'U', Kind::Url, "requested_url"},
      {'v', Kind::Text, "server_name"},
      {'V', Kind::Text, "self_referential_server_name"},
      {'X', Kind::Text, "connection_status"},
      {'x', Kind::Skip, ""},
  };
  return table;
}

// Null for a character outside the table, which is how Compile recognises an unsupported
// directive.
const Directive* FindDirective(wchar_t c) {
  for (const Directive& d : Directives()) {
    if (static_cast<wchar_t>(d.ch) == c) return &d;
  }
  return nullptr;
}

// The literals before a %{..}t piece and what the piece adds to the time format.
struct TimePiece {
  std::string text;
  bool setsText = true;  // false: epoch counts, which leave the time format as it is
  TimeMode mode = TimeMode::Format;
};

// Turns the argument of %{..}t into time-format text or an epoch mode. The known words are tried
// first; whatever is left is taken as a time format as it stands.
TimePiece ConvertTimeArgument(const std::wstring& arg) {
  if (arg == L"u") return {"%a %b %e %H:%M:%S%f %Y"};
  if (arg == L"cu") return {"%Y-%m-%e %H:%M:%S%f"};
  if (arg == L"sec") return {"%s"};
  if (arg == L"msec") return {"", false, TimeMode::EpochMillis};
  if (arg == L"usec") return {"", false, TimeMode::EpochMicros};
  if (arg == L"msec_frac" || arg == L"usec_frac") return {"%f"};
  // The prefix is dropped and the rest is the time format: "begin:%H:%M" gives "%H:%M".
  for (const std::wstring_view prefix : {std::wstring_view(L"begin:"), std::wstring_view(L"end:")}) {
    if (arg.compare(0, prefix.size(), prefix) == 0) return {ToUtf8(std::wstring_view(arg).substr(prefix.size()))};
  }
  return {ToUtf8(arg)};
}

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes of a full pair of hex digits decoded. False (and `out` unusable) when nothing was
// decoded, or when the bytes decoded do not form UTF-8: the raw text is then the value.
bool UrlDecode(std::string_view raw, std::string& out) {
  size_t at = raw.find('%');
  if (at == std::string_view::npos) return false;
  out.assign(raw.data(), at);
  bool decoded = false;
  for (; at < raw.size(); ++at) {
    const char c = raw[at];
    // An escape needs two characters after the '%'. One cut short, such as a final "%4", is copied
    // as it stands.
    if (c == '%' && at + 2 < raw.size()) {
      const int hi = HexDigit(raw[at + 1]);
      const int lo = HexDigit(raw[at + 2]);
      // %00 stays as text, so decoding adds no null character. Otherwise the digits join as high
      // and low half: %2F is 2 << 4 | 15, which is 47, a slash.
      if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
        out += static_cast<char>(hi << 4 | lo);
        at += 2;
        decoded = true;
        continue;
      }
    }
    out += c;
  }
  return decoded && IsValidUtf8(out);
}

// Exact and case-sensitive. A request with a method outside this list makes the whole text fail,
// so a further method has to be added here before its lines can parse.
bool IsMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET",   "HEAD",    "POST",    "PUT",  "DELETE",
                                                  "TRACE", "OPTIONS", "CONNECT", "PATCH"};
  for (const std::string_view known : kMethods) {
    if (m == known) return true;
  }
  return false;
}

// Any mode but EpochMillis is read as microseconds: a count of 1500 is 1.5 seconds in EpochMillis
// and 1.5 milliseconds otherwise.
Time EpochTime(int64_t count, TimeMode mode) {
  return mode == TimeMode::EpochMillis ? UnixEpoch() + boost::posix_time::milliseconds(count)
                                       : UnixEpoch() + boost::posix_time::microseconds(count);
}

std::wstring Quoted(wchar_t c) { return std::wstring(L"'") + c + L"'"; }

// The steps the matcher runs for a compiled format.
std::vector<Step> BuildSteps(const std::string& format) {
  std::vector<Step> steps;
  // Counts the named directives in format order. Compile appends names in the same order, so the
  // count is the index of the name in names_.
  uint16_t names = 0;
  for (size_t i = 0; i < format.size();) {
    Step step;
    step.position = static_cast<uint32_t>(i);
    if (format[i] != '%') {
      step.ch = format[i];
      const size_t next = i + 1;
      // Only the last blank of a run takes further blanks, since an earlier one would eat those
      // that the next blank literals need. A blank before %q takes none either: with "%U %q %s"
      // and no query in the log, two blanks stand in a row and the second belongs to the literal
      // after %q.
      step.swallowBlanks = IsBlankOrTab(step.ch) && next < format.size() && !IsBlankOrTab(format[next]) &&
                           format.compare(next, 2, "%q") != 0;
      steps.push_back(step);
      ++i;
      continue;
    }
    // In compiled form a brace has neither argument nor closing brace: "%{i" is a named %i, so the
    // directive character stands two places after the '%'.
    step.named = i + 1 < format.size() && format[i + 1] == '{';
    const size_t at = i + (step.named ? 2 : 1);
    step.ch = format[at];
    // Not null, because Compile and the default format let only characters of the table follow a
    // '%'.
    const Directive* d = FindDirective(static_cast<unsigned char>(step.ch));
    step.kind = d->kind;
    step.field = &d->field;
    const size_t next = at + 1;
    // The character after the directive in the format is what ends its text, which is why Compile
    // insists on a delimiter. At the end of the format a blank is used.
    step.terminator = next < format.size() ? format[next] : ' ';
    // A time directive takes its field from the table; its brace comes from a %{..}t run, which
    // adds no entry to names_ and so must not use up an index.
    if (step.named && step.ch == 't') {
      step.named = false;
    } else if (step.named) {
      step.nameIndex = names++;
      // With a name there is a field to fill, so the text is kept rather than passed over.
      if (step.kind == Kind::Skip) step.kind = Kind::Text;
    }
    // Before a literal the URL also ends at that literal. Before %q it ends at the character after
    // %q, so in "%U%q %s" the stop is the blank, and a URL without a query does not run on into
    // the status.
    if (step.kind == Kind::Url && next < format.size()) {
      if (format[next] != '%') {
        step.urlStop = format[next];
      } else if (format.compare(next, 2, "%q") == 0 && next + 2 < format.size()) {
        step.urlStop = format[next + 2];
      }
    }
    steps.push_back(step);
    i = next;
  }
  return steps;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
struct CLFParser::Compiled {
  std::string format;
  // One entry for each byte of format: the index in the configured text it came from. Whatever
  // adds or removes a byte there must do the same here.
  std::vector<size_t> origin;
  // In the order of the named directives in format, time pieces left out.
  std::vector<std::string> names;
  std::string timeText;
  TimestampFormat time;
  // Detect holds unless a %{..}t piece sets another mode; a plain %t in the same format then
  // follows that mode too.
  TimeMode timeMode = TimeMode::Detect;
};

CLFParser::CLFParser() {
  Compiled c;
  c.format = kDefaultFormat;
  // Nothing was rewritten, so each character maps to itself.
  for (size_t i = 0; i < c.format.size(); ++i) c.origin.push_back(i);
  configured_ = FromUtf8(kDefaultFormat);
  Install(std::move(c));
}

// The copy constructor is private, so std::make_shared could not reach it. The copied steps stay
// valid because they refer to configured names by index and to the static table by pointer.
BaseParser::Ptr CLFParser::Clone() const { return Ptr(new CLFParser(*this)); }

void CLFParser::Configure(Configurator& configurator) {
  FieldParser::Configure(configurator);
  std::wstring value;
  if (!configurator.GetOption(L"format", value)) return;
  value = TrimSpace(value);
  if (value.empty()) throw ConfigError(L"Invalid ", L"format", " empty value is not allowed.");
  // Compile throws on a bad format before configured_ or any compiled member changes, so the
  // parser keeps the format it had.
  Compiled compiled = Compile(value);
  configured_ = value;
  Install(std::move(compiled));
}

void CLFParser::Install(Compiled&& c) {
  // Must come before the next line, which moves the format away.
  steps_ = BuildSteps(c.format);
  format_ = std::move(c.format);
  origin_ = std::move(c.origin);
  names_ = std::move(c.names);
  timeText_ = std::move(c.timeText);
  time_ = std::move(c.time);
  timeMode_ = c.timeMode;
}

// One pass over the configured text, each turn of the loop taking an escape, a literal, a
// directive or a whole run of time pieces. Names in braces move to a list of their own and a time
// run shrinks to "%{t". For example "%>s %{Referer}i" becomes "%s %{i" with one name.
CLFParser::Compiled CLFParser::Compile(const std::wstring& configured) const {
  const size_t n = configured.size();
  // The position counts characters of the configured text, not bytes of the compiled one; n points
  // just past its end.
  auto refuse = [&configured](const wchar_t* lead, const char* message, size_t position, std::wstring hint) {
    return ConfigError(lead, L"format", message, configured, static_cast<int>(position), std::move(hint));
  };
  Compiled out;
  auto emit = [&out](wchar_t c, size_t from) {
    if (static_cast<uint32_t>(c) < 0x80) {
      out.format += static_cast<char>(c);
      out.origin.push_back(from);
      return;
    }
    const std::string bytes = ToUtf8(std::wstring_view(&c, 1));
    out.format += bytes;
    // A character beyond ASCII takes several bytes, and each of them maps back to that character,
    // which keeps format and origin equally long.
    out.origin.insert(out.origin.end(), bytes.size(), from);
  };
  // A directive right after another one could never be told apart from it.
  auto checkDelimited = [&](size_t after, wchar_t directive) {
    // "%h%u" is refused, as the text of %h would have no character to stop at. "%h%%" passes
    // because a literal percent sign is a delimiter, and "%U%q" because the '?' separates the two.
    if (after + 1 < n && configured[after] == L'%' && configured[after + 1] != L'%' &&
        !(directive == L'U' && configured[after + 1] == L'q')) {
      throw refuse(L"Error in ", "Invalid CLF format:", after, L"Delimiter is expected before '%' sign.");
    }
  };

  bool timeDefined = false;
  bool directiveSinceTimeRun = false;
  size_t i = 0;
  while (i < n) {
    const wchar_t c = configured[i];
    if (c == L'\\') {
      const wchar_t next = i + 1 < n ? configured[i + 1] : 0;
      const wchar_t* const escapes = L"\"\\nrt";
      const wchar_t* const meanings = L"\"\\\n\r\t";
      // Given a zero, wcschr would find the closing null of the list, so a backslash at the very
      // end is kept out of the search.
      const wchar_t* e = next != 0 ? std::wcschr(escapes, next) : nullptr;
      if (e != nullptr) {
        emit(meanings[e - escapes], i);
        i += 2;
      } else {
        // Not a known escape: the backslash stays and the character after it is handled on the
        // next turn. This is also how a backslash before a blank reaches the pass after the loop.
        emit(c, i);
        ++i;
      }
      continue;
    }
    if (c != L'%') {
      emit(c, i);
      ++i;
      continue;
    }

    const size_t percent = i;
    emit(c, i);
    ++i;
    // The '>' makes no difference to matching and is not emitted, so %>s compiles to %s.
    if (i < n && configured[i] == L'>') ++i;
    // A format ending in "%>" is as incomplete as one ending in "%".
    if (i == n) throw refuse(L"Error in ", "Invalid CLF format:", n, L"Format specifier is expected after '%' sign.");

    if (configured[i] != L'{') {
      const wchar_t d = configured[i];
      if (d == L' ') throw refuse(L"Error in ", "Invalid log format:", i, L"Format specifier is missing.");
      if (FindDirective(d) == nullptr) {
        throw refuse(L"Error in ", "Invalid log format:", i,
                     L"Invalid or unsupported format specifier " + Quoted(d) + L".");
      }
      // A plain %t may still follow a time run as long as no other directive stands between them.
      if (d == L't' && timeDefined && directiveSinceTimeRun) {
        throw refuse(L"Invalid CLF format ", "", i,
                     L"Timestamp formats which are scattered in the CLF format are not supported.");
      }
      directiveSinceTimeRun = true;
      emit(d, i);
      ++i;
      checkDelimited(i, d);
      continue;
    }

    const size_t brace = i;
    const size_t close = configured.find(L'}', brace + 1);
    if (close == std::wstring::npos) {
      throw refuse(L"Error in ", "Invalid CLF format:", brace, L"Cannot find closing } character in the format.");
    }
    if (close + 1 == n) {
      throw refuse(L"Error in ", "Invalid CLF format:", n, L"Expected format specifier after '}' symbol.");
    }
    const std::wstring arg = configured.substr(brace + 1, close - brace - 1);
    i = close + 1;
    const wchar_t d = configured[i];
    if (d == L' ') throw refuse(L"Error in ", "Invalid log format:", i, L"Format specifier is missing.");
    if (kBraceDirectives.find(d) == std::wstring_view::npos) {
      throw refuse(L"Error in ", "Invalid log format:", i,
                   L"Named fields are not supported with format specifier " + Quoted(d) + L".");
    }

    if (d != L't') {
      directiveSinceTimeRun = true;
      // Empty braces count as no braces: %{}i compiles to %i.
      if (!arg.empty()) {
        std::wstring name = arg;
        // For p and P the braces hold one of a few fixed words that picks the field name:
        // %{local}p gives local_server_port.
        if (d == L'p') {
          if (arg == L"canonical") {
            name = L"server_port";
          } else if (arg == L"local" || arg == L"remote") {
            name = arg + L"_server_port";
          } else {
            throw refuse(L"Invalid CLF format ", "", brace + 1,
                         L"'" + arg + L"' is invalid format for server port number");
          }
        } else if (d == L'P') {
          if (arg == L"pid") {
            name = L"process_id";
          } else if (arg == L"tid" || arg == L"hextid") {
            name = L"thread_id";
          } else {
            throw refuse(L"Invalid CLF format ", "", brace + 1,
                         L"'" + arg + L"' is invalid format for process ID or thread ID");
          }
        }
        // The name and the brace go together. BuildSteps counts braces to find a name, so one
        // without the other would shift every later name.
        out.names.push_back(NormalizeFieldName(name, L"format", *this));
        emit(L'{', brace);
      }
      emit(d, i);
      ++i;
      checkDelimited(i, d);
      continue;
    }

    // A run of time pieces, perhaps with literals between them, becomes one time format.
    TimePiece piece = ConvertTimeArgument(arg);
    std::string runText = piece.setsText ? piece.text : std::string();
    TimeMode mode = piece.mode;
    emit(L'{', brace);
    emit(L't', i);
    size_t runEnd = i + 1;
    std::wstring literals;
    // Looks ahead for further time pieces. runEnd moves only when one is accepted, so literals and
    // directives that turn out not to belong to the run are left for the main loop.
    for (size_t j = runEnd; j < n;) {
      if (configured[j] != L'%') {
        literals += configured[j++];
        continue;
      }
      if (j + 1 == n) {
        throw refuse(L"Error in ", "Invalid timestamp format in CLF format:", n,
                     L"Format specifier is expected after '%' sign.");
      }
      if (configured[j + 1] == L't') {
        literals += L't';
        j += 2;
        continue;
      }
      size_t k = j + 1;
      if (configured[k] == L'>') ++k;
      if (k == n) {
        throw refuse(L"Error in ", "Invalid timestamp format in CLF format:", n,
                     L"Format specifier is expected after '%' sign.");
      }
      if (configured[k] != L'{') break;
      const size_t end = configured.find(L'}', k + 1);
      if (end == std::wstring::npos) {
        throw refuse(L"Error in ", "Invalid timestamp format in CLF format:", k,
                     L"Cannot find closing } character in the format.");
      }
      if (end + 1 == n) {
        throw refuse(L"Error in ", "Invalid timestamp format in CLF format:", n,
                     L"No format specifier after closing } character in the format.");
      }
      if (configured[end + 1] != L't') break;
      TimePiece more = ConvertTimeArgument(configured.substr(k + 1, end - k - 1));
      // "%f" reads the decimal point itself.
      if (more.setsText && more.text == "%f" && !literals.empty()) literals.pop_back();
      // With the decimal point taken off, "%{sec}t.%{msec_frac}t" ends up as "%s%f".
      runText += ToUtf8(literals);
      if (more.setsText) runText += more.text;
      literals.clear();
      // The last piece of the run decides how the time is read.
      mode = more.mode;
      j = end + 2;
      runEnd = j;
    }
    // The parser holds a single time format, so a second time run has to produce the same text as
    // the first.
    if (timeDefined && runText != out.timeText) {
      throw refuse(L"Error in ", "Defined format is not supported:", percent,
                   L"Timestamp is already defined before which is different from this definition.");
    }
    timeDefined = true;
    directiveSinceTimeRun = false;
    out.timeText = runText;
    out.timeMode = mode;
    i = runEnd;
    checkDelimited(i, L't');
  }

  // "\ " is how a blank is kept from the trimming of the option value.
  for (size_t at = out.format.find("\\ "); at != std::string::npos; at = out.format.find("\\ ", at)) {
    // The backslash goes from both sequences at once to keep them aligned. This has to happen
    // before BuildSteps runs, which would otherwise take the backslash as the terminator of the
    // directive before it.
    out.format.erase(at, 1);
    out.origin.erase(out.origin.begin() + static_cast<ptrdiff_t>(at));
    ++at;
  }

  if (timeDefined) {
    out.time = TimestampFormat::Normalize(out.timeText);
    // The epoch modes read their digits without the time format, so there is nothing to check for
    // them.
    if (out.timeMode == TimeMode::Format) out.time.Validate();
  }
  return out;
}

const std::string& CLFParser::FieldName(const Step& step) const {
  static const std::string kNone;
  if (step.named) return step.nameIndex < names_.size() ? names_[step.nameIndex] : kNone;
  return *step.field;
}

// ---------------------------------------------------------------------------------------------
FieldList CLFParser::Parse(const char* input, size_t length) const {
  std::string_view text(input, length);
  // One line ending, "\n" or "\r\n", is dropped so that it does not land in the last field. A lone
  // '\r' stays.
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  FieldList fields;
  if (text.empty()) return fields;

  // Marks how far the text has been matched. The lambdas below hold it by reference, so a warning
  // points at the place where matching stopped.
  const char* p = text.data();
  const char* const end = p + text.size();
  auto offset = [&text](const char* at) { return static_cast<size_t>(at - text.data()); };
  std::string decoded;

  // Failures: the debug warnings are built only when asked for; any failure leaves no fields.
  auto missingValue = [&](const Step& s) {
    if (debug_) {
      static LogLimiter limiter;
      ReportParserInputError(limiter, __FILE__, __LINE__, name_, text, offset(p),
                             L"Value was expected to exist in this position for format specifier " + Quoted(s.ch) +
                                 L". Failed to extract value for the field '" + FromUtf8(FieldName(s)) + L"'");
    }
    return FieldList();
  };
  auto matcherError = [&](const Step& s, const char* error) {
    if (debug_) {
      static LogLimiter limiter;
      ReportParserInputError(limiter, __FILE__, __LINE__, name_, text, offset(p),
                             FromUtf8(error) + L" Inconsistent data is detected for the format specifier " +
                                 Quoted(s.ch) + L". Failed to extract value for the field '" + FromUtf8(FieldName(s)) +
                                 L"'");
    }
    return FieldList();
  };
  auto append = [&](const Step& s, std::string_view span) -> ParsedField& {
    return fields.emplace_back(FieldName(s), span);
  };
  constexpr const char* kIncomplete = "Incomplete log received. Cannot continue parsing process.";

  for (const Step& s : steps_) {
    if (s.named && s.nameIndex >= names_.size()) {
      if (debug_) {
        static LogLimiter limiter;
        ReportParserInputError(limiter, __FILE__, __LINE__, name_, text, offset(p),
                               L"Detected more named fields than is mentioned in the format from this position for "
                               L"format specifier " +
                                   Quoted(s.ch) + L". Failed to parse the log.");
      }
      return FieldList();
    }
    switch (s.kind) {
      case Kind::Literal:
        if (p == end || *p != s.ch) {
          if (debug_) ReportLiteralMismatch(text, offset(p), s);
          return FieldList();
        }
        ++p;
        if (s.swallowBlanks) {
          while (p < end && IsBlankOrTab(*p)) ++p;
        }
        break;

      case Kind::Text:
      case Kind::Skip: {
        // Without the terminator the text runs to the end, and a literal that follows in the
        // format then fails.
        const char* stop = static_cast<const char*>(std::memchr(p, s.terminator, static_cast<size_t>(end - p)));
        if (stop == nullptr) stop = end;
        // Skipped text may be empty or missing, so this comes before the checks for a value.
        if (s.kind == Kind::Skip) {
          p = stop;
          break;
        }
        if (p == end) return matcherError(s, kIncomplete);
        if (stop == p) return missingValue(s);
        append(s, std::string_view(p, static_cast<size_t>(stop - p)));
        p = stop;
        break;
      }

      case Kind::Number: {
        if (p == end) return matcherError(s, kIncomplete);
        // A dash stands in for a missing number: the field gets the dash itself. The step ends
        // right after it, so in "-5" the 5 is left to the next step.
        if (*p == '-') {
          append(s, std::string_view(p, 1));
          ++p;
          break;
        }
        const char* q = p;
        int64_t value = 0;
        for (; q < end && *q >= '0' && *q <= '9'; ++q) {
          // The value stops growing at the cap, so a digit run of any length cannot overflow,
          // while the loop still consumes every digit. For 3000000000 the value goes from
          // 300000000 to 2147483647.
          if (value < kMaxInt32) value = std::min<int64_t>(value * 10 + (*q - '0'), kMaxInt32);
        }
        if (q == p) return missingValue(s);
        append(s, std::string_view(p, static_cast<size_t>(q - p))).value = Value(value);
        p = q;
        break;
      }

      case Kind::Url: {
        if (p == end) return matcherError(s, kIncomplete);
        // Under "%U%q %s" the text "/a?x=1 200" gives "/a" here and leaves "?x=1" to the query
        // step.
        const char* q = p;
        while (q < end && *q != '?' && (s.urlStop == 0 || *q != s.urlStop)) ++q;
        if (q == p) return missingValue(s);
        append(s, std::string_view(p, static_cast<size_t>(q - p)));
        p = q;
        break;
      }

      case Kind::Query: {
        // No '?' means no query, which is not a failure: the step gives no field and takes no
        // text.
        if (p == end || *p != '?') break;
        const char* stop = static_cast<const char*>(std::memchr(p, s.terminator, static_cast<size_t>(end - p)));
        if (stop == nullptr) stop = end;
        const std::string_view raw(p, static_cast<size_t>(stop - p));
        // The field includes the leading '?'. The raw text goes in first, so it remains the value
        // when decoding is refused.
        ParsedField& f = append(s, raw);
        if (UrlDecode(raw, decoded)) f.value = Value(std::move(decoded));
        p = stop;
        break;
      }

      case Kind::Request: {
        if (p == end) return matcherError(s, "Invalid log. Request is empty.");
        // An empty request, two quotes side by side in the log, gives no field and matching goes
        // on.
        if (*p == s.terminator) break;
        // Only a lone dash is accepted as a value. With more text right behind it, it is treated
        // as a request and fails below.
        if (*p == '-' && (p + 1 == end || p[1] == s.terminator)) {
          append(s, std::string_view(p, 1));
          ++p;
          break;
        }
        // A request is a method, a blank, a URL, a blank and a protocol, as in "GET /a HTTP/1.1",
        // and something has to follow the second blank. The parts are checked one by one, but the
        // whole request becomes one field.
        const char* methodEnd = static_cast<const char*>(std::memchr(p, ' ', static_cast<size_t>(end - p)));
        if (methodEnd == nullptr) return matcherError(s, "Invalid log. Request format is wrong.");
        if (!IsMethod(std::string_view(p, static_cast<size_t>(methodEnd - p)))) {
          return matcherError(s, "Cannot parse the request. Invalid method specified in the request.");
        }
        const char* url = methodEnd + 1;
        const char* urlEnd = static_cast<const char*>(std::memchr(url, ' ', static_cast<size_t>(end - url)));
        if (urlEnd == nullptr || urlEnd + 1 == end) return matcherError(s, "Invalid log. Request format is wrong.");
        const char* protocol = urlEnd + 1;
        const char* stop =
            static_cast<const char*>(std::memchr(protocol, s.terminator, static_cast<size_t>(end - protocol)));
        if (stop == nullptr) {
          // Where a quote is due it has to be there; with another terminator the request may run
          // to the end of the text.
          if (s.terminator == '"') {
            return matcherError(s, "Invalid log format. Cannot find closing double quote character of the request.");
          }
          stop = end;
        }
        const std::string_view raw(p, static_cast<size_t>(stop - p));
        ParsedField& f = append(s, raw);
        if (UrlDecode(raw, decoded)) f.value = Value(std::move(decoded));
        p = stop;
        break;
      }

      case Kind::Timestamp: {
        std::string error;
        size_t formatPos = 0;
        Time time(boost::posix_time::not_a_date_time);
        auto timeFailure = [&](const char* message) {
          if (debug_) {
            if (message != nullptr) error = message;
            ReportTimeFailure(text, offset(p), error, formatPos);
          }
          return FieldList();
        };
        if (p == end) return timeFailure("Invalid log.");
        const bool bracketed = *p == '[';
        // The bracket is optional, but once opened it has to be closed after the time.
        if (bracketed && ++p == end) return timeFailure("Invalid log. No timestamp after '[' character in the log.");
        std::string_view rest(p, static_cast<size_t>(end - p));
        try {
          switch (timeMode_) {
            case TimeMode::Detect:
              time = TimestampDetector::Detect(rest);
              if (time.is_not_a_date_time()) error = "Cannot parse timestamp";
              break;
            case TimeMode::Format:
              time = time_.Parse(rest, debug_ ? &error : nullptr, debug_ ? &formatPos : nullptr);
              break;
            case TimeMode::EpochMillis:
            case TimeMode::EpochMicros: {
              // No more than this many digits are taken, which keeps count far below the limit of
              // 64 bits. A longer digit run leaves its remainder to the bracket check or the next
              // step.
              const size_t digits = timeMode_ == TimeMode::EpochMillis ? 13 : 16;
              size_t k = 0;
              int64_t count = 0;
              for (; k < digits && k < rest.size() && rest[k] >= '0' && rest[k] <= '9'; ++k) {
                count = count * 10 + (rest[k] - '0');
              }
              if (k < digits) {
                error = timeMode_ == TimeMode::EpochMillis ? "Failed to parse time represented in milliseconds."
                                                           : "Failed to parse time represented in microseconds.";
                rest.remove_prefix(k);
                break;
              }
              rest.remove_prefix(k);
              time = EpochTime(count, timeMode_);
              break;
            }
          }
        } catch (const std::exception& e) {
          // An exception from reading the time becomes an ordinary failed match here and does not
          // reach the caller of Parse.
          error = e.what();
          time = Time(boost::posix_time::not_a_date_time);
        }
        // Takes over how far rest was consumed. An epoch count cut short leaves it behind the last
        // digit, which is where the warning then points.
        p = rest.data();
        // Null keeps the error text that was set while reading.
        if (time.is_not_a_date_time()) return timeFailure(nullptr);
        if (bracketed) {
          if (p == end || *p != ']') return timeFailure("No closing ']' character for the timestamp.");
          ++p;
        }
        AppendTimestampField(fields, time);
        break;
      }

      case Kind::Rest:
        // Takes all that is left and ends the walk, so steps behind it in the format are not run.
        // With nothing left there is no field, but no failure either.
        if (p < end) append(s, std::string_view(p, static_cast<size_t>(end - p)));
        return fields;
    }
  }
  // Text left over is no failure: the fields stand and at most a warning is written. The format
  // "%h" on "a b" gives "a" and leaves " b".
  if (p != end && debug_) ReportLeftover(text, offset(p));
  return fields;
}

// ---------------------------------------------------------------------------------------------
void CLFParser::ReportLiteralMismatch(std::string_view text, size_t at, const Step& step) const {
  // Static, so all parsers of this type share one limiter for this warning.
  static LogLimiter limiter;
  std::wstring suffix;
  // Tested before any text is built, so a warning that is held back costs little.
  if (!limiter.Check(suffix)) return;
  // What the format wanted: its text up to the next directive.
  const size_t from = step.position;
  // The search starts one place further on so that it does not find the sign at from itself, as in
  // a literal "%%". For the blank after %t in the default format this yields a blank and a quote.
  // Without a later '%', at most 32 bytes are shown.
  size_t to = format_.find('%', from + 1);
  if (to == std::string::npos) to = std::min(format_.size(), from + 32);
  const std::wstring expected = FromUtf8(std::string_view(format_).substr(from, to - from));
  const std::wstring found = at < text.size() ? FromUtf8(text.substr(at, 1)) : L"end of log";
  // Translates the byte position in the compiled format to the character the user wrote.
  const size_t configuredAt = from < origin_.size() ? origin_[from] : configured_.size();

  LogRecord record(Logger::warng, __FILE__, __LINE__, std::move(suffix));
  std::wostream& out = record.stream();
  out << L"Parser '" << name_ << L"' error:" << Logger::kLineBreak << L"    Failed to parse the following input:";
  WriteQuotedInputWithHint(
      out, text, at, L"character sequence '" + expected + L"' was expected but '" + found + L"' encountered instead.");
  out << Logger::kLineBreak << L"    The above input does not match the expected format:";
  const std::string configured = ToUtf8(configured_);
  // The configured text is shown as UTF-8 while configuredAt counts wide characters, so the part
  // before it is converted and measured to get a byte position.
  WriteQuotedInputWithHint(out, configured, ToUtf8(std::wstring_view(configured_).substr(0, configuredAt)).size(),
                           L"cannot continue matching starting from here.");
}

void CLFParser::ReportTimeFailure(std::string_view text, size_t at, const std::string& error, size_t formatPos) const {
  static LogLimiter limiter;
  std::wstring suffix;
  if (!limiter.Check(suffix)) return;
  LogRecord record(Logger::warng, __FILE__, __LINE__, std::move(suffix));
  std::wostream& out = record.stream();
  out << L"Parser '" << name_ << L"' error: Failed to extract value for the field 'timestamp':" << Logger::kLineBreak
      << L"    Failed to parse the following input:";
  WriteQuotedInputWithHint(out, text, at, TimestampErrorForLog(error));
  const std::wstring lead = L"Timestamp of the above input does not match the expected timestamp format: ";
  const std::wstring format = FromUtf8(timeText_);
  out << Logger::kLineBreak << L"    " << lead << format;
  // formatPos counts bytes of timeText_; decoding the part before it gives the number of
  // characters shown. The outer min keeps the mark from going past the end of the format.
  const size_t shownAt = std::min(FromUtf8(std::string_view(timeText_).substr(0, formatPos)).size(), format.size());
  // The format follows lead on the same line, so the mark is shifted by the length of lead.
  WriteParseErrorHint(
      out, 4,
      ParseErrorHint{static_cast<int32_t>(lead.size() + shownAt), 0, L"cannot continue matching starting from here."});
}

void CLFParser::ReportLeftover(std::string_view text, size_t at) const {
  static LogLimiter limiter;
  std::wstring suffix;
  if (!limiter.Check(suffix)) return;
  LogRecord record(Logger::warng, __FILE__, __LINE__, std::move(suffix));
  std::wostream& out = record.stream();
  // Shows configured_ rather than format_, in which names and time pieces are reduced to a bare
  // brace.
  out << L"Parser '" << name_
      << L"' could not completely parse the log. Log entry contains more fields than specified in the format:\t\""
      << configured_ << L'"';
  WriteQuotedInputWithHint(out, text, at, L"This part of log did not pass through the defined format.");
}

}  // namespace tqagent
