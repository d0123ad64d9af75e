/*
 * Formats one SyslogRecord as an RFC 5424 line by appending to a string. The header fields follow
 * in the order the standard fixes, each writing its own leading space and "-" when it has no
 * value, then come the structured data and the message. Unsuitable bytes in header fields and
 * parameter names become "_", while parameter values are escaped.
 */
#include "common/core/SyslogRecord.h"

#include <charconv>
#include <ostream>

namespace tqagent {

// Written as it stands, with no replacing or escaping, so it must itself be a valid SD-ID.
const char* const kSyslogSdId = "tqagent@4259";

namespace {

// The transport writes a record per event: bytes go in by runs, and what must be replaced is
// replaced in place after the copy.
template <class Bad>
void AppendReplacing(std::string& out, const char* p, size_t n, Bad bad) {
  const size_t at = out.size();
  out.append(p, n);
  // Taken after the append, which may move the buffer.
  char* q = out.data() + at;
  for (size_t i = 0; i < n; ++i) {
    if (bad(static_cast<unsigned char>(q[i]))) q[i] = '_';
  }
}

// A header field: cut, printable ASCII only, "-" when empty.
void AppendHeaderField(std::string& out, const std::string& value, size_t maxBytes) {
  // The limit counts bytes and may split a UTF-8 character; this does no harm, as each of its
  // bytes becomes "_" anyway.
  const size_t n = std::min(value.size(), maxBytes);
  if (n == 0) {
    out += " -";
    return;
  }
  out.push_back(' ');
  AppendReplacing(out, value.data(), n, [](unsigned char c) { return c < 33 || c > 126; });
}

// Fills from the right and pads with zeros: 7 in width 2 gives "07". Digits beyond the width are
// dropped.
char* PutDigits(char* p, unsigned v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

void AppendTimestamp(std::string& out, const Time& t) {
  if (t.is_special()) {
    out += " -";
    return;
  }
  const auto ymd = t.date().year_month_day();
  const auto tod = t.time_of_day();
  char buf[40];
  char* p = buf;
  *p++ = ' ';
  p = PutDigits(p, static_cast<unsigned>(ymd.year), 4);
  *p++ = '-';
  p = PutDigits(p, ymd.month.as_number(), 2);
  *p++ = '-';
  p = PutDigits(p, ymd.day.as_number(), 2);
  *p++ = 'T';
  p = PutDigits(p, static_cast<unsigned>(tod.hours()), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned>(tod.minutes()), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned>(tod.seconds()), 2);
  const auto micros = static_cast<unsigned>(tod.fractional_seconds());
  if (micros != 0) {
    *p++ = '.';
    // Six digits keep the place value: 500 microseconds are ".000500". With a fraction the text
    // takes 28 of the 40 characters.
    p = PutDigits(p, micros, 6);
  }
  *p++ = 'Z';
  out.append(buf, p);
}

void AppendStructuredData(std::string& out, const SyslogRecord& record) {
  if (record.sdParams.empty()) {
    out += " -";
    return;
  }
  out += " [";
  out += kSyslogSdId;
  for (const auto& [name, value] : record.sdParams) {
    // A parameter needs a name, so one without is left out together with its value.
    if (name.empty()) continue;
    out.push_back(' ');
    AppendReplacing(out, name.data(), std::min<size_t>(name.size(), 32),
                    [](unsigned char c) { return c < 33 || c > 126 || c == '=' || c == ']' || c == '"'; });
    out += "=\"";
    size_t run = 0;
    for (size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (c != '\\' && c != '"' && c != ']') continue;
      out.append(value, run, i - run);
      out.push_back('\\');
      // The run restarts at the special character itself, which then goes out after its backslash
      // with what follows: a"b is written as a, then \, then "b.
      run = i;
    }
    out.append(value, run, std::string::npos);
    out.push_back('"');
  }
  out.push_back(']');
}

}  // namespace

// Must match the member defaults in the struct; a field added there has to be reset here too, or
// it carries over into the next message.
void SyslogRecord::Clear() {
  facility = 23;
  severity = 7;
  timestamp = Time();
  hostname.clear();
  appName.clear();
  procId.clear();
  msgId.clear();
  message.clear();
  sdParams.clear();
}

void WriteSyslogRecord(std::string& out, const SyslogRecord& record) {
  out.push_back('<');
  char buf[16];
  // The defaults give 23 * 8 + 7 = 191, so the line starts "<191>1". The product is taken in 64
  // bits, where no int32 facility can overflow it.
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(record.facility) * 8 + record.severity);
  out.append(buf, r.ptr);
  out += ">1";
  AppendTimestamp(out, record.timestamp);
  AppendHeaderField(out, record.hostname, 255);
  AppendHeaderField(out, record.appName, 48);
  AppendHeaderField(out, record.procId, 128);
  AppendHeaderField(out, record.msgId, 32);
  AppendStructuredData(out, record);
  if (!record.message.empty()) {
    // RFC 5424 marks a UTF-8 message with this byte order mark; an empty message leaves out the
    // space as well.
    out += " \xEF\xBB\xBF";
    out += record.message;
  }
  out.push_back('\n');
}

void WriteSyslogRecord(std::ostream& out, const SyslogRecord& record) {
  std::string text;
  WriteSyslogRecord(text, record);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace tqagent
