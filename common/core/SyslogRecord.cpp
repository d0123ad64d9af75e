#include "common/core/SyslogRecord.h"

#include <charconv>
#include <ostream>

namespace tqagent {

const char* const kSyslogSdId = "tqagent@4259";

namespace {

// A header field: cut, printable ASCII only, "-" when empty.
void AppendHeaderField(std::string& out, const std::string& value, size_t maxBytes) {
  const size_t n = std::min(value.size(), maxBytes);
  if (n == 0) {
    out += " -";
    return;
  }
  out.push_back(' ');
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    out.push_back(c >= 33 && c <= 126 ? static_cast<char>(c) : '_');
  }
}

void AppendDigits(std::string& out, unsigned v, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

void AppendTimestamp(std::string& out, const Time& t) {
  if (t.is_special()) {
    out += " -";
    return;
  }
  const auto ymd = t.date().year_month_day();
  const auto tod = t.time_of_day();
  out.push_back(' ');
  AppendDigits(out, static_cast<unsigned>(ymd.year), 4);
  out.push_back('-');
  AppendDigits(out, ymd.month.as_number(), 2);
  out.push_back('-');
  AppendDigits(out, ymd.day.as_number(), 2);
  out.push_back('T');
  AppendDigits(out, static_cast<unsigned>(tod.hours()), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<unsigned>(tod.minutes()), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<unsigned>(tod.seconds()), 2);
  const auto micros = static_cast<unsigned>(tod.fractional_seconds());
  if (micros != 0) {
    out.push_back('.');
    AppendDigits(out, micros, 6);
  }
  out.push_back('Z');
}

void AppendStructuredData(std::string& out, const SyslogRecord& record) {
  if (record.sdParams.empty()) {
    out += " -";
    return;
  }
  out += " [";
  out += kSyslogSdId;
  for (const auto& [name, value] : record.sdParams) {
    if (name.empty()) continue;
    out.push_back(' ');
    const size_t n = std::min<size_t>(name.size(), 32);
    for (size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      const bool bad = c < 33 || c > 126 || c == '=' || c == ']' || c == '"';
      out.push_back(bad ? '_' : static_cast<char>(c));
    }
    out += "=\"";
    for (char c : value) {
      if (c == '\\' || c == '"' || c == ']') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back(']');
}

}  // namespace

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
