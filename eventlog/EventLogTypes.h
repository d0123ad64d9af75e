// Values, handles and error numbers of the event-log store's read API, laid out like their
// Windows counterparts so that the collector code keeps its shape.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tqagent {

// Opaque handle; 0 is the null handle. Values are never reused within a process.
using EvtHandle = uint64_t;

// Error numbers (Windows values: callers react to them).
enum : uint32_t {
  kEvtOk = 0,
  kEvtErrorAccessDenied = 5,  // writing to a disabled channel
  kEvtErrorInvalidHandle = 6,
  kEvtErrorInvalidData = 13,  // a render that gave fewer values than asked for
  kEvtErrorInvalidParameter = 87,
  kEvtErrorInsufficientBuffer = 122,  // the required size comes back in "used"
  kEvtErrorAlreadyExists = 183,
  kEvtErrorNoMoreItems = 259,
  kEvtErrorSubscriptionInvalid = 570,  // channel cleared or store replaced: subscribe again
  kEvtErrorInvalidBound = 1734,        // batch too large: ask for fewer records
  kEvtErrorInvalidQuery = 15001,
  kEvtErrorPublisherNotFound = 15002,
  kEvtErrorChannelNotFound = 15007,
  kEvtErrorMalformedXml = 15008,
  kEvtErrorMessageNotFound = 15027,
  kEvtErrorUnresolvedValueInsert = 15029,  // the formatted text is still returned
  kEvtErrorStore = 1006,                   // the store file cannot be used
};

// Value types (EVT_VARIANT_TYPE numbers); kEvtVarTypeArray marks an array.
enum : uint32_t {
  kEvtVarTypeNull = 0,
  kEvtVarTypeString = 1,
  kEvtVarTypeAnsiString = 2,
  kEvtVarTypeSByte = 3,
  kEvtVarTypeByte = 4,
  kEvtVarTypeInt16 = 5,
  kEvtVarTypeUInt16 = 6,
  kEvtVarTypeInt32 = 7,
  kEvtVarTypeUInt32 = 8,
  kEvtVarTypeInt64 = 9,
  kEvtVarTypeUInt64 = 10,
  kEvtVarTypeSingle = 11,
  kEvtVarTypeDouble = 12,
  kEvtVarTypeBoolean = 13,
  kEvtVarTypeBinary = 14,
  kEvtVarTypeGuid = 15,
  kEvtVarTypeSizeT = 16,
  kEvtVarTypeFileTime = 17,
  kEvtVarTypeSysTime = 18,
  kEvtVarTypeSid = 19,
  kEvtVarTypeHexInt32 = 20,
  kEvtVarTypeHexInt64 = 21,
  kEvtVarTypeArray = 128,
};

// Subscribe flags.
enum : uint32_t {
  kEvtSubscribeToFutureEvents = 1,
  kEvtSubscribeStartAtOldestRecord = 2,
  kEvtSubscribeStartAfterBookmark = 3,
};

// Render flags.
enum : uint32_t { kEvtRenderEventValues = 0, kEvtRenderEventXml = 1, kEvtRenderBookmark = 2 };

// FormatMessage flags.
enum : uint32_t {
  kEvtFormatMessageEvent = 1,
  kEvtFormatMessageLevel = 2,
  kEvtFormatMessageTask = 3,
  kEvtFormatMessageOpcode = 4,
  kEvtFormatMessageKeyword = 5,
};

// Channel configuration properties.
enum : uint32_t { kEvtChannelConfigEnabled = 0 };

// Classic event types of the writer tool (level and keywords they stand for).
constexpr uint64_t kEvtKeywordClassic = 0x0080000000000000ull;
constexpr uint64_t kEvtKeywordAuditSuccess = 0x0020000000000000ull;
constexpr uint64_t kEvtKeywordAuditFailure = 0x0010000000000000ull;

struct EvtGuid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
};

struct EvtSystemTime {
  uint16_t Year, Month, DayOfWeek, Day, Hour, Minute, Second, Milliseconds;
};

// One rendered value: 16 bytes, pointers refer into the same render buffer.
// A SID is its "S-1-..." text; FileTime counts 100 ns since 1601-01-01 UTC.
struct EvtVariant {
  union {
    int32_t BooleanVal;
    int8_t SByteVal;
    int16_t Int16Val;
    int32_t Int32Val;
    int64_t Int64Val;
    uint8_t ByteVal;
    uint16_t UInt16Val;
    uint32_t UInt32Val;
    uint64_t UInt64Val;
    float SingleVal;
    double DoubleVal;
    uint64_t FileTimeVal;
    uint64_t SizeTVal;
    uint32_t HexInt32Val;
    uint64_t HexInt64Val;
    const EvtSystemTime* SysTimeVal;
    const EvtGuid* GuidVal;
    const wchar_t* StringVal;
    const char* AnsiStringVal;
    const uint8_t* BinaryVal;
    const wchar_t* SidVal;
    const wchar_t* const* StringArr;
    const char* const* AnsiStringArr;
    const int8_t* SByteArr;
    const uint8_t* ByteArr;
    const int16_t* Int16Arr;
    const uint16_t* UInt16Arr;
    const int32_t* Int32Arr;
    const uint32_t* UInt32Arr;
    const int64_t* Int64Arr;
    const uint64_t* UInt64Arr;
    const float* SingleArr;
    const double* DoubleArr;
    const int32_t* BooleanArr;
    const EvtGuid* GuidArr;
    const uint64_t* SizeTArr;
    const uint64_t* FileTimeArr;
    const EvtSystemTime* SysTimeArr;
    const wchar_t* const* SidArr;
    const uint32_t* HexInt32Arr;
    const uint64_t* HexInt64Arr;
  };
  uint32_t Count;  // elements of an array, bytes of a binary value
  uint32_t Type;
};
static_assert(sizeof(EvtVariant) == 16, "rendered values are 16 bytes each");

}  // namespace tqagent
