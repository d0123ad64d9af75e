/*
 * Converts and examines text and paths: case mapping, letter tests, trimming, character counting,
 * Base64, and cutting and decoding UTF-8. The case, letter and trimming functions pass one shared
 * locale handle to the system's character functions, so a change of the global locale does not
 * alter their results. Utf8CharCounter remembers its position between calls, which makes rising
 * offsets cheap. CodeCvtUTF8 takes its treatment of malformed bytes from its two public fields.
 */
#include "common/utils/StringUtils.h"

#include <openssl/evp.h>
#include <wctype.h>

#include <filesystem>
#include <stdexcept>

#include "common/utils/Utf8.h"

namespace tqagent {

locale_t Utf8Locale() {
  // Created on first use and kept for good. If the initializer throws, the static stays unset and
  // the next call tries again.
  static const locale_t handle = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) throw std::runtime_error("C.UTF-8 locale is not available");
    return l;
  }();
  return handle;
}

std::wstring ToLower(std::wstring_view text) {
  const locale_t loc = Utf8Locale();
  // The result ends before the first NUL; without one, find gives npos and substr takes the whole
  // text.
  std::wstring out(text.substr(0, text.find(L'\0')));
  for (auto& c : out) c = static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), loc));
  return out;
}

std::wstring ToUpper(std::wstring_view text) {
  const locale_t loc = Utf8Locale();
  std::wstring out(text.substr(0, text.find(L'\0')));
  for (auto& c : out) c = static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), loc));
  return out;
}

bool IsNameLetter(wchar_t c) {
  // Hiragana and Katakana count as letters whatever the locale's classes say, including marks in
  // the range such as the middle dot U+30FB.
  if ((c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FF)) return true;
  return iswalpha_l(static_cast<wint_t>(c), Utf8Locale()) != 0;
}

bool IsNameAlnum(wchar_t c) { return IsNameLetter(c) || iswalnum_l(static_cast<wint_t>(c), Utf8Locale()) != 0; }

std::wstring TrimSpace(std::wstring_view text) {
  const locale_t loc = Utf8Locale();
  size_t b = 0;
  size_t e = text.size();
  while (b < e && iswspace_l(static_cast<wint_t>(text[b]), loc)) ++b;
  while (e > b && iswspace_l(static_cast<wint_t>(text[e - 1]), loc)) --e;
  return std::wstring(text.substr(b, e - b));
}

size_t Utf8CharCounter::CharsBefore(size_t byteOffset) {
  if (byteOffset < bytePos_) {
    // Equal counts mean that each character so far took one byte, so an earlier offset is its own
    // answer and the position can stay. Otherwise counting restarts from the beginning.
    if (bytePos_ == charCount_) return byteOffset;
    bytePos_ = 0;
    charCount_ = 0;
  }
  // ASCII runs are one character a byte, eight bytes at a time; a character begun before the offset
  // counts as before it.
  const size_t end = std::min(byteOffset, text_.size());
  while (bytePos_ < end) {
    const size_t ascii = AsciiPrefixLength(text_.substr(bytePos_, end - bytePos_));
    bytePos_ += ascii;
    charCount_ += ascii;
    if (bytePos_ == end) break;
    // This may step past end: in "aéb" offset 2 lies inside the é, so the count becomes 2 and
    // bytePos_ 3.
    bytePos_ += NextUtf8Char(text_, bytePos_).size;
    ++charCount_;
  }
  return charCount_;
}

std::string Base64Encode(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, which the resize removes: 5
  // input bytes need 8 characters plus 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::bitset<256> MakeByteSet(std::string_view text) {
  std::bitset<256> set;
  // Without the cast a negative char would turn into a huge index and set would throw.
  for (const char c : text) set.set(static_cast<unsigned char>(c));
  return set;
}

void TruncateUtf8(std::string& text) {
  constexpr size_t kLimit = 65536;
  if (text.size() <= kLimit) return;
  // Steps back over continuation bytes: if a three-byte character starts at 65,535, the text is
  // cut to 65,535 bytes.
  for (size_t i = kLimit; i >= kLimit - 5; --i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      text.resize(i);
      return;
    }
  }
}

bool IsPathPrefix(const std::wstring& a, const std::wstring& b) {
  const std::filesystem::path pa(ToUtf8(a));
  const std::filesystem::path pb(ToUtf8(b));
  // A trailing separator shows as an empty element; it names the same folder.
  auto ia = pa.begin();
  auto ib = pb.begin();
  for (; ia != pa.end(); ++ia) {
    if (ia->empty()) continue;
    while (ib != pb.end() && ib->empty()) ++ib;
    // Whole elements are compared, so "/var/log" is a prefix of "/var/log/app" but not of
    // "/var/logs". An empty a is a prefix of everything.
    if (ib == pb.end() || *ia != *ib) return false;
    ++ib;
  }
  return true;
}

// Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is returned. A path
// ending in a slash gives an empty name.
std::wstring FileNameOf(const std::wstring& path) { return path.substr(path.rfind(L'/') + 1); }

void ToBackslashes(std::wstring&) {}

std::codecvt_base::result CodeCvtUTF8::do_in(std::mbstate_t&, const char* from, const char* fromEnd,
                                             const char*& fromNext, wchar_t* to, wchar_t* toEnd,
                                             wchar_t*& toNext) const {
  auto stop = [&](const char* f, std::codecvt_base::result r) {
    fromNext = f;
    toNext = to;
    return r;
  };
  while (from != fromEnd && to != toEnd) {
    const auto lead = static_cast<unsigned char>(*from);
    size_t count;
    uint32_t value;
    if (lead < 0x80) {
      count = 1;
      value = lead;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      count = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      count = 3;
      value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      count = 4;
      value = lead & 0x07;
    } else {
      // A continuation byte without its lead, or a lead of the obsolete five- and six-byte forms.
      if (!replaceInvalid) return stop(from, std::codecvt_base::error);
      *to++ = replacement;
      ++from;
      continue;
    }
    const char* p = from + 1;
    bool malformed = false;
    for (size_t i = 1; i < count; ++i, ++p) {
      // The character is cut off by the end of the input. from still points at its lead byte, so
      // the caller can decode it again with the rest.
      if (p == fromEnd) return stop(from, std::codecvt_base::partial);
      const auto c = static_cast<unsigned char>(*p);
      if ((c & 0xC0) != 0x80) {
        malformed = true;
        break;
      }
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      value = (value << 6) | (c & 0x3F);
    }
    if (malformed) {
      if (!replaceInvalid) return stop(p, std::codecvt_base::error);
      *to++ = replacement;
    } else {
      *to++ = static_cast<wchar_t>(value);
    }
    // After a malformed sequence p is at the byte that broke it, which is then decoded afresh: E2
    // 41 gives the replacement and "A".
    from = p;
  }
  return stop(from, from == fromEnd ? std::codecvt_base::ok : std::codecvt_base::partial);
}

}  // namespace tqagent
