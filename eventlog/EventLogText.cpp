/*
 * Escapes text for XML and JSON output and reads and prints integers, with no state kept between
 * calls. The two append functions add to the end of the caller's string and work byte by byte. The
 * parsers return false on bad input and leave the result untouched; the signed one strips a minus
 * and hands the digits to the unsigned one.
 */
#include "eventlog/EventLogText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tqagent {
namespace evtlog {

void AppendXmlEscaped(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        if (attribute)
          out += "&apos;";
        else
          out += c;
        break;
      case '"':
        if (attribute)
          out += "&quot;";
        else
          out += c;
        break;
      default:
        // Control characters other than tab, CR and LF are not allowed in XML 1.0.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          // The control character becomes visible text, so byte 0x01 is written as the four
          // characters \x01.
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string Hex(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

bool ParseUnsigned(const std::string& text, uint64_t* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  int base = 10;
  const char* p = text.c_str();
  // A bare "0x" stays decimal and fails at the x. Base 10 is explicit, so "010" is ten, not octal
  // eight.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    p += 2;
  }
  // strtoull reports overflow through errno but does not clear it on success, so an old error
  // would reject a good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(p, &end, base);
  if (errno || end == p || *end) return false;
  *value = v;
  return true;
}

bool ParseSigned(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  if (text[0] == '-') {
    uint64_t v = 0;
    // The magnitude may reach 2^63, one more than for positive numbers. Subtracting in unsigned
    // arithmetic avoids signed overflow: "-0x10" gives -16.
    if (!ParseUnsigned(text.substr(1), &v) || v > 0x8000000000000000ull) return false;
    *value = static_cast<int64_t>(0 - v);
    return true;
  }
  uint64_t v = 0;
  if (!ParseUnsigned(text, &v) || v > 0x7FFFFFFFFFFFFFFFull) return false;
  *value = static_cast<int64_t>(v);
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only, independent of locale; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace evtlog
}  // namespace tqagent
