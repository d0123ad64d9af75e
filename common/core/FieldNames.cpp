/*
 * Applies the rules for tag and field names in two ways: a configured tag name is refused as it
 * stands, while a name found in data is repaired and lowered first. Both measure and test the wide
 * form, and share the length limit and the reserved names. Failure is a false return, with the
 * message going to an optional string.
 */
#include "common/core/FieldNames.h"

#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// Limits are counted in UTF-16 units, as the names' other consumers count them.
size_t Utf16Length(const std::wstring& text) {
  // A character above 0xFFFF takes two units: 63 letters and one emoji count 65, over the limit of
  // 64.
  size_t n = text.size();
  for (wchar_t c : text) {
    if (static_cast<uint32_t>(c) > 0xFFFF) ++n;
  }
  return n;
}

bool IsNameStart(wchar_t c) { return c == L'_' || IsNameLetter(c); }
bool IsNameChar(wchar_t c) { return c == L'_' || IsNameAlnum(c); }

std::string ReservedText(const std::string& name) { return "'" + name + "' is not allowed to use as field name."; }

// False in every case, so a check can report and leave in one statement; a null error drops the
// text.
bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

}  // namespace

size_t FieldNameChars(std::string_view name) {
  size_t n = 0;
  // A four-byte emoji counts 1 here, against 2 in Utf16Length.
  for (unsigned char c : name) n += (c & 0xC0) != 0x80;
  return n;
}

std::string TooLongFieldNameText(const std::string& name) {
  return "Field name '" + name.substr(0, kMaxFieldNameChars) + "...' is too long. Max allowed length is " +
         std::to_string(kMaxFieldNameChars) + " characters.";
}

bool IsReservedFieldName(std::string_view name) {
  return name == "event_type" || name == "source" || name == "hostname" || name == "text";
}

std::string ToLowerUtf8(std::string_view text) { return ToUtf8(ToLower(FromUtf8(text))); }

bool ValidateTagName(const std::string& name, std::string* error) {
  if (name.empty()) return Fail(error, "Tag name cannot be empty");
  const std::wstring wide = FromUtf8(name);
  if (Utf16Length(wide) > kMaxFieldNameChars) return Fail(error, TooLongFieldNameText(name));
  if (!IsNameStart(wide[0])) {
    return Fail(
        error,
        "'" + name + "' is not a valid field name. Field name should begin with a letter or underscore character.");
  }
  for (wchar_t c : wide) {
    if (!IsNameChar(c)) {
      return Fail(error, "'" + name +
                             "' is not a valid field name. Field name can contain letters, decimal digits or "
                             "underscore character only.");
    }
  }
  if (IsReservedFieldName(name)) return Fail(error, ReservedText(name));
  return true;
}

bool NormalizeFieldName(std::string& name, std::string* error) {
  if (name.empty()) return Fail(error, "Field name cannot be empty");
  std::wstring wide = FromUtf8(name);
  // Replacement comes first, so "-b" becomes "_b" and needs no further prefix, while "9b" keeps
  // its digit and becomes "_9b" below.
  for (auto& c : wide) {
    if (!IsNameChar(c)) c = L'_';
  }
  if (!IsNameStart(wide[0])) wide.insert(wide.begin(), L'_');
  // Measured after the insertion: 64 characters that start with a digit make 65 and fail.
  if (Utf16Length(wide) > kMaxFieldNameChars) return Fail(error, TooLongFieldNameText(name));
  name = ToUtf8(ToLower(wide));
  // Tested in lower case, so "Source" is refused too; name already holds "source" by then.
  if (IsReservedFieldName(name)) return Fail(error, ReservedText(name));
  return true;
}

}  // namespace tqagent
