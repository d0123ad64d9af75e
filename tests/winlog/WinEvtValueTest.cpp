/*
 * Checks how one event-log variant becomes a field value: the value type it gets, the text of
 * arrays with one element per line, the cutting of long strings, and the reading of file times and
 * SIDs. Var and Array build variants by hand, and these only point at the tests' own strings and
 * arrays, so that data has to live until the conversion has run. Describe reduces a result to its
 * type name and text, which lets one table cover many types. Types that have no field form are
 * expected to throw.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/utils/Utf8.h"
#include "eventlog/SidGuid.h"
#include "winlog/WinEvtValue.h"

using namespace tqagent;

namespace {

// The value members share storage. Clearing the 64-bit one first leaves no stray bytes when a test
// then sets a narrower member.
EvtVariant Var(uint32_t type) {
  EvtVariant v;
  v.UInt64Val = 0;
  v.Count = 0;
  v.Type = type;
  return v;
}

// Stores the address through the 64-bit member, so one helper serves every element type. Nothing
// checks that T fits the type code or that count fits the array, and the elements are not copied.
template <class T>
EvtVariant Array(uint32_t type, const T* values, uint32_t count) {
  EvtVariant v = Var(type | kEvtVarTypeArray);
  v.UInt64Val = reinterpret_cast<uintptr_t>(values);
  v.Count = count;
  return v;
}

// The type name in front tells apart values with equal text, such as integer 200 and unsigned 200.
std::string Describe(const Value& v) {
  if (v.GetType() == Value::Binary) return "binary";
  return std::string(v.GetTypeName()) + ":" + v.ToPlainString();
}

}  // namespace

// Signed numbers and the unsigned ones of up to 16 bits become integers, while 32-bit and wider
// unsigned ones become unsigned values. An array becomes a single string, whatever its element
// type.
TEST(EvtVariantToValue, EveryTypeOfTheTable) {
  const EvtGuid guid{0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  // The arrays and strings stay in scope to the end of the test because the cases keep pointers to
  // them and are converted only in the last loop.
  const int8_t sbytes[] = {-1, 2};
  const uint8_t bytes[] = {255, 0};
  const int16_t int16s[] = {-300, 7};
  const uint16_t uint16s[] = {65535};
  const int32_t int32s[] = {-70000, 1};
  const uint32_t uint32s[] = {4294967295u};
  const int64_t int64s[] = {-5000000000LL};
  const uint64_t uint64s[] = {18446744073709551615ull};
  const float singles[] = {0.5f, -2.25f};
  const double doubles[] = {1.0 / 3};
  const int32_t booleans[] = {1, 0};
  const EvtGuid guids[] = {guid, EvtGuid{}};
  const uint64_t sizes[] = {42};
  const wchar_t* sids[] = {L"S-1-5-18", L"S-1-5-21-1-2-3-500"};
  const wchar_t* strings[] = {L"a", L"b"};
  const char* ansis[] = {"x\xE9", "y"};
  const wchar_t* wide = L"gr\u00FC\u00DF \U0001F600";
  const char* ansi = "caf\xE9";

  struct Case {
    const char* what;
    EvtVariant value;
    std::string expected;
  };
  std::vector<Case> cases;
  // Copies the variant, so v can be filled anew for the next case.
  auto add = [&](const char* what, EvtVariant v, std::string expected) { cases.push_back({what, v, expected}); };
  add("null", Var(kEvtVarTypeNull), "empty:");
  EvtVariant v = Var(kEvtVarTypeString);
  v.StringVal = wide;
  add("wide string", v, "string:gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
  v = Var(kEvtVarTypeAnsiString);
  // Byte E9 becomes the character U+00E9, which is C3 A9 in UTF-8.
  v.AnsiStringVal = ansi;
  add("ansi string, bytes widened one by one", v, "string:caf\xC3\xA9");
  v = Var(kEvtVarTypeSByte);
  v.SByteVal = -5;
  add("signed byte", v, "integer:-5");
  v = Var(kEvtVarTypeByte);
  v.ByteVal = 200;
  add("byte", v, "integer:200");
  v = Var(kEvtVarTypeInt16);
  v.Int16Val = -32768;
  add("int16", v, "integer:-32768");
  v = Var(kEvtVarTypeUInt16);
  v.UInt16Val = 65535;
  add("uint16", v, "integer:65535");
  v = Var(kEvtVarTypeInt32);
  // Written as a subtraction because 2147483648 does not fit an int before the minus sign is
  // applied.
  v.Int32Val = -2147483647 - 1;
  add("int32", v, "integer:-2147483648");
  v = Var(kEvtVarTypeUInt32);
  v.UInt32Val = 4294967295u;
  add("uint32", v, "unsigned:4294967295");
  v = Var(kEvtVarTypeInt64);
  v.Int64Val = -9000000000LL;
  add("int64", v, "integer:-9000000000");
  v = Var(kEvtVarTypeUInt64);
  v.UInt64Val = 18446744073709551615ull;
  add("uint64", v, "unsigned:18446744073709551615");
  v = Var(kEvtVarTypeSingle);
  v.SingleVal = 1.5f;
  add("single", v, "double:1.5");
  v = Var(kEvtVarTypeDouble);
  // The text has 17 significant digits, enough to read the same double back, so 0.1 shows its
  // rounding while 1.5 above is exact and stays short.
  v.DoubleVal = 0.1;
  add("double", v, "double:0.10000000000000001");
  v = Var(kEvtVarTypeBoolean);
  // The stored number is kept as it is; a true value of -1 is not turned into 1.
  v.BooleanVal = -1;
  add("boolean", v, "integer:-1");
  v = Var(kEvtVarTypeGuid);
  v.GuidVal = &guid;
  add("guid", v, "string:{12345678-9ABC-DEF0-0123-456789ABCDEF}");
  v = Var(kEvtVarTypeSizeT);
  v.SizeTVal = 4096;
  add("size", v, "unsigned:4096");
  v = Var(kEvtVarTypeFileTime);
  // The large number is the start of 1970. Fifteen units of 100 ns are 1.5 microseconds, and the
  // half is dropped.
  v.FileTimeVal = 116444736000000000ull + 15;
  add("file time, 100 ns cut to microseconds", v, "time:1970-01-01T00:00:00.000001");
  v = Var(kEvtVarTypeSid);
  v.SidVal = L"S-1-5-18";
  add("sid", v, "string:NT AUTHORITY\\SYSTEM");
  v = Var(kEvtVarTypeSid);
  v.SidVal = L"S-1-5-21-1-2-3-500";
  add("sid that does not resolve", v, "empty:");
  v = Var(kEvtVarTypeHexInt32);
  // Hexadecimal types are read as signed: FFFFFFFE becomes -2, and the 64-bit case below, with
  // only the top bit set, becomes the lowest 64-bit integer.
  v.HexInt32Val = 0xFFFFFFFEu;
  add("hex int32", v, "integer:-2");
  v = Var(kEvtVarTypeHexInt64);
  v.HexInt64Val = 0x8000000000000000ull;
  add("hex int64", v, "integer:-9223372036854775808");
  add("string array", Array(kEvtVarTypeString, strings, 2), "string:a\nb");
  // No elements give an empty string, which is not the same as the empty value that null gives.
  add("empty string array", Array(kEvtVarTypeString, strings, 0), "string:");
  add("ansi string array", Array(kEvtVarTypeAnsiString, ansis, 2), "string:x\xC3\xA9\ny");
  add("signed byte array", Array(kEvtVarTypeSByte, sbytes, 2), "string:-1\n2");
  add("byte array", Array(kEvtVarTypeByte, bytes, 2), "string:255\n0");
  add("int16 array", Array(kEvtVarTypeInt16, int16s, 2), "string:-300\n7");
  add("uint16 array", Array(kEvtVarTypeUInt16, uint16s, 1), "string:65535");
  add("int32 array", Array(kEvtVarTypeInt32, int32s, 2), "string:-70000\n1");
  add("uint32 array", Array(kEvtVarTypeUInt32, uint32s, 1), "string:4294967295");
  add("int64 array", Array(kEvtVarTypeInt64, int64s, 1), "string:-5000000000");
  add("uint64 array", Array(kEvtVarTypeUInt64, uint64s, 1), "string:18446744073709551615");
  add("single array", Array(kEvtVarTypeSingle, singles, 2), "string:0.5\n-2.25");
  add("double array", Array(kEvtVarTypeDouble, doubles, 1), "string:0.33333333333333331");
  add("boolean array", Array(kEvtVarTypeBoolean, booleans, 2), "string:1\n0");
  add("guid array", Array(kEvtVarTypeGuid, guids, 2),
      "string:{12345678-9ABC-DEF0-0123-456789ABCDEF}\n{00000000-0000-0000-0000-000000000000}");
  add("size array", Array(kEvtVarTypeSizeT, sizes, 1), "string:42");
  // An SID that does not resolve keeps its place as an empty line, so the text ends in a newline.
  // On its own, the same SID gives an empty value.
  add("sid array, unresolved as empty text", Array(kEvtVarTypeSid, sids, 2), "string:NT AUTHORITY\\SYSTEM\n");
  for (const Case& c : cases) EXPECT_EQ(Describe(EvtVariantToValue(c.value)), c.expected) << c.what;
}

// The error text has to carry the full type number. For arrays that includes the array flag, so
// the plain type and its array can be told apart in a log.
TEST(EvtVariantToValue, TypesWithoutFieldFormThrow) {
  const uint8_t blob[] = {1, 2};
  for (uint32_t type : std::initializer_list<uint32_t>{
           kEvtVarTypeBinary, kEvtVarTypeSysTime, 22u, 23u, kEvtVarTypeBinary | kEvtVarTypeArray,
           kEvtVarTypeFileTime | kEvtVarTypeArray, kEvtVarTypeSysTime | kEvtVarTypeArray,
           kEvtVarTypeHexInt32 | kEvtVarTypeArray, kEvtVarTypeHexInt64 | kEvtVarTypeArray}) {
    EvtVariant v = Var(type);
    v.BinaryVal = blob;
    v.Count = 2;
    try {
      EvtVariantToValue(v);
      // Reached only if the conversion did not throw.
      ADD_FAILURE() << type << " converted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid type conversion for EVT_VARIANT.Type: " + std::to_string(type));
    }
  }
}

// Two limits apply in turn: 65,536 UTF-16 units, then 65,536 bytes of UTF-8. For emoji, the first
// leaves 32,768 characters of four bytes, or 131,072 bytes, and the second cuts these to 16,384
// whole characters.
TEST(EvtVariantToValue, LongStringsAreCutByUtf16UnitsThenBytes) {
  struct Case {
    const char* what;
    std::wstring text;
    size_t expectedBytes;
  };
  const std::wstring ascii(70000, L'a');
  // 65,535 units of "a" and one emoji of two units: the pair would be cut, so it is left out.
  const std::wstring splitPair = std::wstring(65535, L'a') + L"\U0001F600" + L"b";
  // Three bytes each: 65,536 units make 196,608 bytes, cut to the last whole character.
  const std::wstring threeByte(70000, L'\u20AC');
  const Case cases[] = {
      {"ascii", ascii, 65536},
      {"pair at the limit", splitPair, 65535},
      {"three-byte characters", threeByte, 65535},
      {"emoji only", std::wstring(40000, L'\U0001F600'), 65536},
  };
  for (const Case& c : cases) {
    EvtVariant v = Var(kEvtVarTypeString);
    v.StringVal = c.text.c_str();
    const std::string out = EvtVariantToValue(v).ToString();
    EXPECT_EQ(out.size(), c.expectedBytes) << c.what;
    // A character cut in half would not survive the way to wide text and back unchanged.
    EXPECT_EQ(ToUtf8(FromUtf8(out)), out) << c.what << ": cut inside a character";
  }
  // An array of long strings: each element cut, then the whole.
  const wchar_t* elements[] = {ascii.c_str(), ascii.c_str()};
  // Two elements of 65,536 bytes and the newline between them make 131,073 bytes, so the joined
  // text has to be cut once more.
  EvtVariant arr = Array(kEvtVarTypeString, elements, 2);
  EXPECT_EQ(EvtVariantToValue(arr).ToString().size(), 65536u);
}

TEST(EvtVariantToValue, FileTimes) {
  // File times count units of 100 ns from the start of 1601, so 0 is a valid time. The last case
  // ends in 7, a digit that microseconds cannot hold.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "1601-01-01T00:00:00"},
      {116444736000000000ull, "1970-01-01T00:00:00"},
      {133594528891234567ull, "2024-05-06T07:08:09.123456"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatIsoTime(FileTimeToPtime(c.first)), c.second) << c.first;
  // Beyond the years the date type holds: an error for that one value, never a wrong date.
  EvtVariant v = Var(kEvtVarTypeFileTime);
  v.FileTimeVal = 0xFFFFFFFFFFFFFFFFull;
  EXPECT_THROW(EvtVariantToValue(v), std::exception);
}

// The expected account comes from the user running the test, so no fixed user name is needed on
// the machine.
TEST(EvtVariantToValue, SidsOfLocalUsersAndServiceAccounts) {
  char host[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if the
  // name is cut.
  gethostname(host, sizeof host - 1);
  std::string shortHost(host);
  // Accounts carry the host name up to its first dot. Without a dot, find returns npos and the
  // whole name stays.
  shortHost = shortHost.substr(0, shortHost.find('.'));
  std::string name, domain;
  ASSERT_TRUE(LookupAccountSid(SidForUid(getuid()), &name, &domain));
  const std::pair<std::wstring, std::string> cases[] = {
      {L"S-1-5-19", "NT AUTHORITY\\LOCAL SERVICE"},
      {FromUtf8(SidForUid(getuid())), shortHost + "\\" + name},
  };
  for (const auto& c : cases) EXPECT_EQ(SidToValue(c.first.c_str()), Value(c.second)) << ToUtf8(c.first);
  // A well-formed SID without an account and a text that is no SID both end as an empty value, not
  // as an error.
  EXPECT_TRUE(SidToValue(L"S-1-5-21-99").IsEmpty());
  EXPECT_TRUE(SidToValue(L"not a sid").IsEmpty());
}
