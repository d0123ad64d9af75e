// Text and path helpers with exact results whatever the process locale.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

#include <locale.h>

namespace tqagent {

// Process-wide C.UTF-8 character-class and case handle; the global locale is never used.
locale_t Utf8Locale();

std::wstring ToLower(std::wstring_view text);
std::wstring ToUpper(std::wstring_view text);
bool IsNameLetter(wchar_t c);
bool IsNameAlnum(wchar_t c);

// Byte offsets in one UTF-8 text to character counts, incrementally.
class Utf8CharCounter {
 public:
  explicit Utf8CharCounter(std::string_view text) : text_(text) {}
  size_t CharsBefore(size_t byteOffset);

 private:
  std::string_view text_;
  size_t bytePos_ = 0;
  size_t charCount_ = 0;
};

}  // namespace tqagent
