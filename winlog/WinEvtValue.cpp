/*
 * Turns one rendered EVT_VARIANT into the Value that filters and event fields work with.
 * EvtVariantToValue sends array types to ArrayToValue, which joins the elements into one text with
 * a line feed between them, and converts scalars itself. Text passes through EvtStringToUtf8,
 * which limits its length; identifiers and file times go through the public helpers, which can
 * also be called alone. The functions share no state. A type without a conversion ends in an
 * exception, so callers must be ready to catch.
 */
#include "winlog/WinEvtValue.h"

#include <stdexcept>
#include <string_view>

#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"
#include "eventlog/SidGuid.h"

namespace tqagent {

namespace {

// Gives each byte the code point of the same number. The step through unsigned char matters where
// char is signed: byte 0xE9 must become 0x00E9, not a sign-extended 0xFFE9 or 0xFFFFFFE9.
std::wstring WidenBytes(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (char c : bytes) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

// The scalar rule for one element of the numeric, GUID, size and SID arrays.
Value Element(uint32_t type, const EvtVariant& v, uint32_t i) {
  switch (type) {
    case kEvtVarTypeSByte:
      return Value(static_cast<int64_t>(v.SByteArr[i]));
    case kEvtVarTypeByte:
      return Value(static_cast<int64_t>(v.ByteArr[i]));
    case kEvtVarTypeInt16:
      return Value(static_cast<int64_t>(v.Int16Arr[i]));
    case kEvtVarTypeUInt16:
      return Value(static_cast<int64_t>(v.UInt16Arr[i]));
    case kEvtVarTypeInt32:
      return Value(static_cast<int64_t>(v.Int32Arr[i]));
    case kEvtVarTypeUInt32:
      return Value(static_cast<uint64_t>(v.UInt32Arr[i]));
    case kEvtVarTypeInt64:
      return Value(static_cast<int64_t>(v.Int64Arr[i]));
    case kEvtVarTypeUInt64:
      return Value(static_cast<uint64_t>(v.UInt64Arr[i]));
    case kEvtVarTypeSingle:
      return Value(static_cast<double>(v.SingleArr[i]));
    case kEvtVarTypeDouble:
      return Value(v.DoubleArr[i]);
    case kEvtVarTypeBoolean:
      return Value(static_cast<int64_t>(v.BooleanArr[i]));
    case kEvtVarTypeGuid:
      return GuidToValue(v.GuidArr[i]);
    case kEvtVarTypeSizeT:
      return Value(static_cast<uint64_t>(v.SizeTArr[i]));
    case kEvtVarTypeSid:
      return SidToValue(v.SidArr[i]);
    default:
      // Not reached from ArrayToValue, which passes on just the types listed above. A type added
      // there needs a case here too, or its elements become empty values.
      return Value();
  }
}

// Being noreturn, it lets the value-returning switches end in it without a return statement.
[[noreturn]] void Unsupported(uint32_t type) {
  throw std::runtime_error("Invalid type conversion for EVT_VARIANT.Type: " + std::to_string(type));
}

Value ArrayToValue(const EvtVariant& v) {
  const uint32_t type = v.Type & ~kEvtVarTypeArray;
  std::string out;
  switch (type) {
    case kEvtVarTypeString:
      for (uint32_t i = 0; i < v.Count; ++i) {
        // The separator goes before every element but the first, and a null element adds an empty
        // line, so positions survive: "a", null, "b" gives "a\n\nb".
        if (i) out.push_back('\n');
        out += EvtStringToUtf8(v.StringArr[i]);
      }
      // Each element was limited on its own, so the joined text can still be too long and is cut
      // once more.
      TruncateUtf8(out);
      return Value(std::move(out));
    case kEvtVarTypeAnsiString: {
      for (uint32_t i = 0; i < v.Count; ++i) {
        if (i) out.push_back('\n');
        if (v.AnsiStringArr[i]) out += v.AnsiStringArr[i];
      }
      // The bytes are joined first and widened once, so the length limit applies to the whole
      // text.
      return Value(EvtStringToUtf8(WidenBytes(out).c_str()));
    }
    case kEvtVarTypeSByte:
    case kEvtVarTypeByte:
    case kEvtVarTypeInt16:
    case kEvtVarTypeUInt16:
    case kEvtVarTypeInt32:
    case kEvtVarTypeUInt32:
    case kEvtVarTypeInt64:
    case kEvtVarTypeUInt64:
    case kEvtVarTypeSingle:
    case kEvtVarTypeDouble:
    case kEvtVarTypeBoolean:
    case kEvtVarTypeGuid:
    case kEvtVarTypeSizeT:
    case kEvtVarTypeSid:
      for (uint32_t i = 0; i < v.Count; ++i) {
        if (i) out.push_back('\n');
        out += Element(type, v, i).ToPlainString();
      }
      return Value(std::move(out));
    default:
      // Passes the full type, array flag included, so the message tells an array from a scalar.
      Unsupported(v.Type);
  }
}

}  // namespace

std::string EvtStringToUtf8(const wchar_t* text) {
  if (!text) return std::string();
  size_t n = 0;
  size_t units = 0;
  for (; text[n] != 0; ++n) {
    // Where wchar_t is wider than 16 bits, one element can stand for a surrogate pair and counts
    // as two units. After 65,535 plain letters such a character would reach 65,537, so the loop
    // stops before it.
    const size_t width = static_cast<uint32_t>(text[n]) > 0xFFFF ? 2 : 1;
    if (units + width > kMaxEvtStringUnits) break;
    units += width;
  }
  std::string out = ToUtf8(std::wstring_view(text, n));
  // The unit limit does not bound the bytes: 65,536 euro signs take three bytes each, 196,608 in
  // all.
  TruncateUtf8(out);
  return out;
}

Value EvtVariantToValue(const EvtVariant& v) {
  // Tested first because the switch compares the whole type, and a set array flag would match no
  // case.
  if (v.Type & kEvtVarTypeArray) return ArrayToValue(v);
  switch (v.Type) {
    case kEvtVarTypeNull:
      return Value();
    case kEvtVarTypeString:
      return Value(EvtStringToUtf8(v.StringVal));
    case kEvtVarTypeAnsiString:
      return Value(EvtStringToUtf8(WidenBytes(v.AnsiStringVal ? v.AnsiStringVal : "").c_str()));
    case kEvtVarTypeSByte:
      return Value(static_cast<int64_t>(v.SByteVal));
    case kEvtVarTypeByte:
      return Value(static_cast<int64_t>(v.ByteVal));
    case kEvtVarTypeInt16:
      return Value(static_cast<int64_t>(v.Int16Val));
    case kEvtVarTypeUInt16:
      return Value(static_cast<int64_t>(v.UInt16Val));
    case kEvtVarTypeInt32:
      return Value(static_cast<int64_t>(v.Int32Val));
    case kEvtVarTypeUInt32:
      return Value(static_cast<uint64_t>(v.UInt32Val));
    case kEvtVarTypeInt64:
      return Value(v.Int64Val);
    case kEvtVarTypeUInt64:
      return Value(v.UInt64Val);
    case kEvtVarTypeSingle:
      return Value(static_cast<double>(v.SingleVal));
    case kEvtVarTypeDouble:
      return Value(v.DoubleVal);
    case kEvtVarTypeBoolean:
      return Value(static_cast<int64_t>(v.BooleanVal));
    case kEvtVarTypeGuid:
      return v.GuidVal ? GuidToValue(*v.GuidVal) : Value();
    case kEvtVarTypeSizeT:
      return Value(v.SizeTVal);
    case kEvtVarTypeFileTime:
      return Value(FileTimeToPtime(v.FileTimeVal));
    case kEvtVarTypeSid:
      return SidToValue(v.SidVal);
    case kEvtVarTypeHexInt32:
      // The bits are read as a signed number: 0x80070005 becomes -2147024891, while the same bits
      // as a UInt32 stay positive.
      return Value(static_cast<int64_t>(static_cast<int32_t>(v.HexInt32Val)));
    case kEvtVarTypeHexInt64:
      return Value(static_cast<int64_t>(v.HexInt64Val));
    default:
      Unsupported(v.Type);
  }
}

Value SidToValue(const wchar_t* sid) {
  if (!sid) return Value();
  std::string name, domain;
  if (!LookupAccountSid(ToUtf8(sid), &name, &domain)) return Value();
  // The separator is added only between two non-empty parts; otherwise the one present stands
  // alone.
  if (!domain.empty() && !name.empty()) domain.push_back('\\');
  return Value(domain + name);
}

Value GuidToValue(const EvtGuid& guid) { return Value(FormatGuid(guid)); }

Time FileTimeToPtime(uint64_t fileTime) {
  // Example: 116444736000000000 gives 11644473600 seconds, which is 134774 days with no rest, so
  // 1970-01-01 00:00. The division by 10 below drops the last 100 ns digit.
  const uint64_t seconds = fileTime / 10000000;
  const uint64_t micros = (fileTime - seconds * 10000000) / 10;
  const uint64_t days = seconds / 86400;
  const uint64_t rest = seconds - days * 86400;
  // The date type stops at 9999-12-31 and would not say so.
  constexpr uint64_t kLastDay = 3067670;
  // The limit is the day number of 9999-12-31 counted from 1601-01-01 as 0: 8,399 years of 365
  // days plus 2,036 leap days, less one.
  if (days > kLastDay) throw std::out_of_range("File time beyond the year 9999: " + std::to_string(fileTime));
  const boost::gregorian::date day =
      boost::gregorian::date(1601, 1, 1) + boost::gregorian::days(static_cast<long>(days));
  return Time(day, boost::posix_time::time_duration(static_cast<int>(rest / 3600), static_cast<int>(rest % 3600 / 60),
                                                    static_cast<int>(rest % 60)) +
                       boost::posix_time::microseconds(static_cast<int64_t>(micros)));
}

}  // namespace tqagent
