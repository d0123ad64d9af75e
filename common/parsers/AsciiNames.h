// Field-name rules for names found in event texts, on plain ASCII bytes. Parsers meet such a name
// per field of every event; these give the same answers as the general rules in
// common/core/FieldNames.h without a round trip through wide text. Each one returns false for a
// name holding a byte of 0x80 or above: the caller then takes the general rule.
#pragma once

#include <string>
#include <string_view>

#include "common/core/FieldNames.h"

namespace tqagent {

inline bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `out` = `text` lower-cased.
inline bool LowerAscii(std::string_view text, std::string& out) {
  out.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    out[i] = ToLowerAscii(c);
  }
  return true;
}

enum class AsciiVerdict { Accepted, Refused, NotAscii };

// ValidateTagName of a name.
inline AsciiVerdict CheckAsciiTagName(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return AsciiVerdict::NotAscii;
  }
  if (name.empty() || name.size() > kMaxFieldNameChars) return AsciiVerdict::Refused;
  if (!(name[0] == '_' || IsAsciiLetter(name[0]))) return AsciiVerdict::Refused;
  for (char c : name) {
    if (!(c == '_' || IsAsciiLetter(c) || IsAsciiDigit(c))) return AsciiVerdict::Refused;
  }
  return IsReservedFieldName(name) ? AsciiVerdict::Refused : AsciiVerdict::Accepted;
}

// NormalizeFieldName of `out` + `name`, where `out` is empty or a normalised name with its joiner:
// `name` is appended with every byte other than letters, digits and "_" made "_", letters
// lower-cased, and, when `out` was empty, a "_" in front of a leading digit.
inline AsciiVerdict AppendAsciiFieldName(std::string_view name, std::string& out) {
  for (std::string_view part : {std::string_view(out), name}) {
    for (char c : part) {
      if (static_cast<unsigned char>(c) >= 0x80) return AsciiVerdict::NotAscii;
    }
  }
  const size_t start = out.size();
  if (start == 0 && (name.empty() || IsAsciiDigit(name[0]))) {
    if (name.empty()) return AsciiVerdict::Refused;
    out += '_';
  }
  const size_t from = out.size();
  out.append(name);
  for (size_t i = from; i < out.size(); ++i) {
    const char c = out[i];
    out[i] = (IsAsciiLetter(c) || IsAsciiDigit(c)) ? ToLowerAscii(c) : (c == '_' ? c : '_');
  }
  if (out.size() > kMaxFieldNameChars || IsReservedFieldName(out)) return AsciiVerdict::Refused;
  return AsciiVerdict::Accepted;
}

}  // namespace tqagent
