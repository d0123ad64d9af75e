// Text and path helpers with exact results whatever the process locale.
#pragma once

#include <locale.h>

#include <bitset>
#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace tqagent {

// Process-wide C.UTF-8 character-class and case handle; the global locale is never used.
locale_t Utf8Locale();

std::wstring ToLower(std::wstring_view text);
std::wstring ToUpper(std::wstring_view text);
bool IsNameLetter(wchar_t c);
bool IsNameAlnum(wchar_t c);

// Trims the white space of the C.UTF-8 character classes at both ends.
std::wstring TrimSpace(std::wstring_view text);

// Byte offsets in one UTF-8 text to character counts, incrementally. Characters are those of
// NextUtf8Char: a byte that is not UTF-8 is one, as it is one U+FFFD once repaired.
class Utf8CharCounter {
 public:
  explicit Utf8CharCounter(std::string_view text) : text_(text) {}
  size_t CharsBefore(size_t byteOffset);

 private:
  std::string_view text_;
  size_t bytePos_ = 0;
  size_t charCount_ = 0;
};

// Standard padded Base64, no line breaks.
std::string Base64Encode(std::string_view bytes);

// The byte values that occur in the text.
std::bitset<256> MakeByteSet(std::string_view text);

// Cuts a text longer than 64 KiB to at most 65,536 bytes, before the start of a character.
void TruncateUtf8(std::string& text);

// True when b is a itself or lies below it, compared element by element.
bool IsPathPrefix(const std::wstring& a, const std::wstring& b);

// The last element of a path, what follows its last "/": kept wide, since the file-system library's
// own wide conversions fail for every name beyond ASCII.
std::wstring FileNameOf(const std::wstring& path);

// Separators are already "/" here: paths are left as they are.
void ToBackslashes(std::wstring& path);

// UTF-8 decoding facet that can replace malformed input instead of failing.
class CodeCvtUTF8 : public boost::filesystem::detail::utf8_codecvt_facet {
 public:
  explicit CodeCvtUTF8(size_t refs = 0) : utf8_codecvt_facet(refs) {}

  bool replaceInvalid = false;
  wchar_t replacement = L'\uFFFD';

 protected:
  std::codecvt_base::result do_in(std::mbstate_t& state, const char* from, const char* fromEnd, const char*& fromNext,
                                  wchar_t* to, wchar_t* toEnd, wchar_t*& toNext) const override;
};

}  // namespace tqagent
