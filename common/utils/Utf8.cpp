#include "common/utils/Utf8.h"

#include <cstdint>
#include <cstring>

namespace tqagent {

namespace {

inline uint32_t Scalar(wchar_t wc) {
  const auto c = static_cast<uint32_t>(wc);
  return (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? 0xFFFD : c;
}

inline size_t EncodedLength(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace

// Every event text passes here: sized once, then written in place.
void AssignUtf8(std::wstring_view text, std::string& out) {
  // Log lines are mostly ASCII: one check over the text, then a plain narrowing copy.
  uint32_t any = 0;
  for (wchar_t wc : text) any |= static_cast<uint32_t>(wc);
  if (any < 0x80) {
    out.resize(text.size());
    char* p = out.data();
    for (wchar_t wc : text) *p++ = static_cast<char>(wc);
    return;
  }
  size_t length = 0;
  for (wchar_t wc : text) length += EncodedLength(Scalar(wc));
  out.resize(length);
  char* p = out.data();
  for (wchar_t wc : text) {
    const uint32_t c = Scalar(wc);
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (c >> 12));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (c >> 18));
      *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  AssignUtf8(text, out);
  return out;
}

namespace {

// The code point of the sequence at p[i] (i < n) and the bytes it takes; false for a sequence that
// is not UTF-8, which then takes its maximal subpart.
inline bool DecodeOne(const unsigned char* p, size_t n, size_t i, uint32_t& c, size_t& taken) {
  const unsigned char b = p[i];
  if (b < 0x80) {
    c = b;
    taken = 1;
    return true;
  }
  size_t len;
  uint32_t min;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    c = b & 0x1F;
    min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    c = b & 0x0F;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    c = b & 0x07;
    min = 0x10000;
  } else {
    taken = 1;
    return false;
  }
  size_t k = 1;
  for (; k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k) c = (c << 6) | (p[i + k] & 0x3F);
  if (k < len || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    taken = k;
    return false;
  }
  taken = len;
  return true;
}

}  // namespace

std::wstring FromUtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    uint32_t c;
    size_t taken;
    // An invalid sequence's maximal subpart becomes one U+FFFD; decoding resumes after it.
    out.push_back(DecodeOne(p, n, i, c, taken) ? static_cast<wchar_t>(c) : L'\xFFFD');
    i += taken;
  }
  return out;
}

std::wstring FromUtf8Escaped(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = NextUtf8Char(text, i);
    if (c.size == 1 && p[i] >= 0x80) {
      out += L"\\x";
      out += kHex[p[i] >> 4];
      out += kHex[p[i] & 0xF];
    } else {
      out += static_cast<wchar_t>(c.codePoint);
    }
    i += c.size;
  }
  return out;
}

size_t AsciiPrefixLength(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // Eight bytes at a time: most log text is ASCII throughout.
  for (uint64_t word; i + 8 <= n; i += 8) {
    std::memcpy(&word, p + i, 8);
    if ((word & 0x8080808080808080u) != 0) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    // Every string of every event passes here on its way out.
    i += AsciiPrefixLength(text.substr(i));
    if (i == n) break;
    uint32_t c;
    size_t taken;
    if (!DecodeOne(p, n, i, c, taken)) return false;
    i += taken;
  }
  return true;
}

Utf8Char NextUtf8Char(std::string_view text, size_t at) {
  uint32_t code;
  size_t taken;
  if (DecodeOne(reinterpret_cast<const unsigned char*>(text.data()), text.size(), at, code, taken))
    return {code, taken};
  return {0xFFFD, 1};
}

std::string RepairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    // The characters that positions count, each written as it reads.
    const Utf8Char c = NextUtf8Char(text, i);
    if (c.size == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(i, c.size));
    }
    i += c.size;
  }
  return out;
}

}  // namespace tqagent
