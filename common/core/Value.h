// Typed field values of events, parsers and filter expressions.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tqagent {

class BinaryReader;
class BinaryWriter;

using Time = boost::posix_time::ptime;
using Bytes = std::vector<uint8_t>;

class Value {
 public:
  // Numbered by the stored alternative; the binary form depends on these numbers.
  enum Type { Empty = 0, Double = 1, Int64 = 2, UInt64 = 3, String = 4, TimeType = 5, Binary = 6 };

  class BadConversion : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  // A data type the binary reader does not know.
  class BadDeserializer : public std::exception {};

  Value() = default;
  Value(double v) : data_(v) {}
  Value(int32_t v) : data_(static_cast<int64_t>(v)) {}
  Value(int64_t v) : data_(v) {}
  Value(long long v) : data_(static_cast<int64_t>(v)) {}
  Value(uint32_t v) : data_(static_cast<uint64_t>(v)) {}
  Value(uint64_t v) : data_(v) {}
  Value(unsigned long long v) : data_(static_cast<uint64_t>(v)) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(std::string_view v) : data_(std::string(v)) {}
  Value(const char* v) : data_(std::string(v)) {}
  Value(const Time& v) : data_(v) {}
  Value(Bytes v) : data_(std::move(v)) {}

  Type GetType() const { return static_cast<Type>(data_.index()); }
  bool IsEmpty() const { return data_.index() == Empty; }
  static const char* GetTypeName(int type);
  const char* GetTypeName() const { return GetTypeName(GetType()); }

  double ToDouble() const;
  int64_t ToInt64() const;
  uint64_t ToUInt64() const;
  Time ToTime() const;
  Bytes ToBinary() const;
  std::string ToString() const;
  std::string ToPlainString() const;
  std::wstring ToWString() const;
  const std::string& GetString() const;

  // Stored payloads without copies; null when the kind differs.
  const std::string* StringPtr() const { return std::get_if<std::string>(&data_); }
  // Makes the value this string, keeping the buffer of a string it already holds.
  void AssignString(std::string_view v) {
    if (auto* s = std::get_if<std::string>(&data_)) {
      s->assign(v);
    } else {
      data_ = std::string(v);
    }
  }
  const Bytes* BinaryPtr() const { return std::get_if<Bytes>(&data_); }

  void Serialize(BinaryWriter& writer) const;
  static Value Deserialize(BinaryReader& reader);

  bool operator==(const Value& other) const { return data_ == other.data_; }
  bool operator!=(const Value& other) const { return !(data_ == other.data_); }

 private:
  [[noreturn]] void Refuse(const char* target) const;

  std::variant<std::monostate, double, int64_t, uint64_t, std::string, Time, Bytes> data_;
};

// A field's value with the byte span of the event text it was taken from.
struct FieldValue {
  static constexpr uint16_t kNoPosition = 0xFFFF;

  FieldValue() = default;
  FieldValue(Value v) : value(std::move(v)) {}
  FieldValue(Value v, uint16_t start, uint16_t len) : value(std::move(v)), startPosition(start), length(len) {}

  bool HasSpan() const { return startPosition != kNoPosition; }
  bool operator==(const FieldValue& o) const {
    return value == o.value && startPosition == o.startPosition && length == o.length;
  }

  Value value;
  uint16_t startPosition = kNoPosition;
  uint16_t length = 0;
};

// "2016-08-01T12:34:56" plus ".120000" when the fraction is not zero; special times by name.
std::string FormatIsoTime(const Time& t);

// The current UTC time to the microsecond, without the C library's time-zone lock.
Time NowUtc();
// 1970-01-01 00:00, where Unix time counts from.
const Time& UnixEpoch();

// Narrow text for syslog header fields: Latin-1 bytes; control characters and anything
// beyond U+00FF become "?" so that no value can break or forge a line.
std::string ValueToSyslogText(const Value& value);

}  // namespace tqagent
