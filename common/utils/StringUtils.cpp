#include "common/utils/StringUtils.h"

#include <wctype.h>

#include <stdexcept>

namespace tqagent {

locale_t Utf8Locale() {
  static const locale_t handle = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) throw std::runtime_error("C.UTF-8 locale is not available");
    return l;
  }();
  return handle;
}

std::wstring ToLower(std::wstring_view text) {
  const locale_t loc = Utf8Locale();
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
  if ((c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FF)) return true;
  return iswalpha_l(static_cast<wint_t>(c), Utf8Locale()) != 0;
}

bool IsNameAlnum(wchar_t c) {
  return IsNameLetter(c) || iswalnum_l(static_cast<wint_t>(c), Utf8Locale()) != 0;
}

size_t Utf8CharCounter::CharsBefore(size_t byteOffset) {
  if (byteOffset < bytePos_) {
    if (bytePos_ == charCount_) return byteOffset;
    bytePos_ = 0;
    charCount_ = 0;
  }
  const size_t end = std::min(byteOffset, text_.size());
  for (; bytePos_ < end; ++bytePos_) {
    if ((static_cast<unsigned char>(text_[bytePos_]) & 0xC0) != 0x80) ++charCount_;
  }
  while (bytePos_ < text_.size() && (static_cast<unsigned char>(text_[bytePos_]) & 0xC0) == 0x80) ++bytePos_;
  return charCount_;
}

}  // namespace tqagent
