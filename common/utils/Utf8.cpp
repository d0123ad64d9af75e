#include "common/utils/Utf8.h"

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

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t c;
    size_t taken;
    if (!DecodeOne(p, n, i, c, taken)) return false;
    i += taken;
  }
  return true;
}

void ReplaceInvalidUtf8(std::string& text) {
  if (IsValidUtf8(text)) return;
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t c;
    size_t taken;
    if (DecodeOne(p, n, i, c, taken)) {
      out.append(text, i, taken);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += taken;
  }
  text.swap(out);
}

}  // namespace tqagent
