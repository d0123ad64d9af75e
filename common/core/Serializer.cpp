/*
 * Turns typed values into items of one type byte plus a little-endian payload, and back. The
 * writer puts the payload's shape in the store type, for integers and lengths the count of bytes
 * that follow, and the reader takes its sizes from there. Reading goes in two steps: ReadType
 * consumes the type byte and marks an item pending, then the read method for that type takes the
 * payload and clears the mark. Value::Serialize and Value::Deserialize pick the method by data
 * type, so their two switches must stay in step.
 */
#include "common/core/Serializer.h"

#include <cstring>
#include <limits>

namespace tqagent {

namespace {

// An item's type byte: store type in the high 3 bits, data type in the low 5.
constexpr char TypeByte(uint8_t store, uint8_t dataType) { return static_cast<char>((store << 5) | dataType); }

// Times are microseconds since the start of Julian Day 0; 1970-01-01 is day 2440588.
constexpr int64_t kMicrosPerDay = 86400LL * 1000000LL;
// The product is 210,866,803,200,000,000, far inside int64, so adding it to the offset of any date
// the library can represent does not overflow.
constexpr int64_t kEpochCount = 2440588LL * kMicrosPerDay;

// The span the date library can represent; a count outside it can only come from damage.
int64_t MinTimeCount() {
  static const int64_t v = (Time(boost::gregorian::date(1400, 1, 1)) - UnixEpoch()).total_microseconds() + kEpochCount;
  return v;
}
int64_t MaxTimeCount() {
  // Midnight of the last day plus a day less one microsecond, so that the whole of 9999-12-31
  // still passes.
  static const int64_t v = (Time(boost::gregorian::date(10000 - 1, 12, 31)) - UnixEpoch()).total_microseconds() +
                           kEpochCount + kMicrosPerDay - 1;
  return v;
}

const char* const kEndOfData = "Unexpected end of serialized data.";

}  // namespace

// Keeps the fewest low bytes from which the sign can be restored; zero is the type byte alone.
void BinaryWriter::WriteInt64(int64_t v) {
  if (v == 0) {
    out_.push_back(TypeByte(0, Value::Int64));
    return;
  }
  const uint64_t u = static_cast<uint64_t>(v);
  size_t n = 8;
  while (n > 1) {
    const uint8_t top = static_cast<uint8_t>(u >> (8 * (n - 1)));
    const bool nextHigh = ((u >> (8 * (n - 2))) & 0x80) != 0;
    // A top byte may go only when it repeats the sign bit of the byte below. 200 is C8 00:
    // dropping 00 would leave C8, which reads back as -56, so two bytes stay. -1 shrinks to a
    // single FF.
    if ((top == 0x00 && !nextHigh) || (top == 0xFF && nextHigh)) {
      --n;
    } else {
      break;
    }
  }
  // Store type 7 means eight bytes, so a value that needs seven is widened to eight.
  if (n >= 7) n = 8;
  out_.push_back(TypeByte(n == 8 ? 7 : static_cast<uint8_t>(n), Value::Int64));
  for (size_t i = 0; i < n; ++i) out_.push_back(static_cast<char>(u >> (8 * i)));
}

// No sign bit is kept, so 200 takes one byte here. The count is (71 - leading zeros) / 8: 255 has
// 56 of them, giving 15 / 8 = 1, and 256 has 55, giving 16 / 8 = 2. Zero is set apart because
// __builtin_clzll is undefined for it.
void BinaryWriter::WriteUInt64(uint64_t v) {
  // Bytes up to the highest set bit.
  size_t n = v == 0 ? 0 : static_cast<size_t>(71 - __builtin_clzll(v)) / 8;
  if (n >= 7) n = 8;
  out_.push_back(TypeByte(n == 8 ? 7 : static_cast<uint8_t>(n), Value::UInt64));
  for (size_t i = 0; i < n; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
}

// The store type is the number of length bytes, followed by the length and then the data. 300
// bytes of data give store type 2, length bytes 2C 01, then the 300 bytes.
void BinaryWriter::WriteSized(uint8_t dataType, const void* data, size_t size) {
  size_t n;
  if (size == 0) {
    n = 0;
  } else if (size <= 0xFF) {
    n = 1;
  } else if (size <= 0xFFFF) {
    n = 2;
  } else if (size <= 0xFFFFFF) {
    n = 3;
  } else if (size <= 0xFFFFFFFFu) {
    n = 4;  // beyond the usual three bytes; the reader takes four
  } else {
    // Raised before the first push_back, so the buffer is unchanged.
    throw SerializerError("Value is too big to serialize.");
  }
  out_.push_back(TypeByte(static_cast<uint8_t>(n), dataType));
  for (size_t i = 0; i < n; ++i) out_.push_back(static_cast<char>(size >> (8 * i)));
  out_.append(static_cast<const char*>(data), size);
}

void BinaryWriter::WriteString(std::string_view v) { WriteSized(Value::String, v.data(), v.size()); }

void BinaryWriter::WriteBinary(const Bytes& v) { WriteSized(Value::Binary, v.data(), v.size()); }

void BinaryWriter::WriteDouble(double v) {
  // Negative zero also compares equal to 0.0, so its sign is not kept. NaN does not, and goes out
  // as its eight bytes.
  if (v == 0.0) {
    out_.push_back(TypeByte(0, Value::Double));
    return;
  }
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  out_.push_back(TypeByte(1, Value::Double));
  for (size_t i = 0; i < 8; ++i) out_.push_back(static_cast<char>(bits >> (8 * i)));
}

void BinaryWriter::WriteTime(const Time& v) {
  if (v.is_not_a_date_time()) {
    out_.push_back(TypeByte(0, Value::TimeType));
    return;
  }
  int64_t count;
  // The infinities have no offset from the epoch, so they take the two ends of int64, which
  // ReadTime checks for before its range test.
  if (v.is_pos_infinity()) {
    count = std::numeric_limits<int64_t>::max();
  } else if (v.is_neg_infinity()) {
    count = std::numeric_limits<int64_t>::min();
  } else {
    count = (v - UnixEpoch()).total_microseconds() + kEpochCount;
  }
  const uint64_t u = static_cast<uint64_t>(count);
  out_.push_back(TypeByte(1, Value::TimeType));
  for (size_t i = 0; i < 8; ++i) out_.push_back(static_cast<char>(u >> (8 * i)));
}

const char* BinaryReader::Take(size_t n) {
  // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + n could with a huge
  // n.
  if (in_.size() - pos_ < n) throw SerializerError(kEndOfData);
  const char* p = in_.data() + pos_;
  pos_ += n;
  return p;
}

uint64_t BinaryReader::ReadLittleEndian(size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(Take(n));
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

uint8_t BinaryReader::ReadType() {
  // An item with a payload must be read before the next type byte, or its payload would be taken
  // for one. With store type 0 nothing follows, so such an item, an empty value for instance, may
  // be left unread.
  if (pending_ && storeType_ != 0) throw SerializerError("Previous data not deserialized.");
  const uint8_t b = static_cast<uint8_t>(*Take(1));
  dataType_ = b & 0x1F;
  storeType_ = b >> 5;
  pending_ = true;
  return dataType_;
}

void BinaryReader::CheckType(uint8_t expected) const {
  if (!pending_) throw SerializerError("Data type must be read first.");
  if (dataType_ != expected) throw SerializerError("Data type mismatch.");
}

double BinaryReader::ReadDouble() {
  CheckType(Value::Double);
  double v = 0.0;
  if (storeType_ == 1) {
    const uint64_t bits = ReadLittleEndian(8);
    std::memcpy(&v, &bits, sizeof v);
  } else if (storeType_ != 0) {
    throw SerializerError("Invalid data store type.");
  }
  pending_ = false;
  return v;
}

int64_t BinaryReader::ReadInt64() {
  CheckType(Value::Int64);
  const size_t n = storeType_ == 7 ? 8 : storeType_;
  uint64_t u = ReadLittleEndian(n);
  // Fills the dropped high bytes with the sign: a lone FF has bit 7 set and becomes -1. The tests
  // on n keep both shifts inside 0 to 63, since zero bytes have no sign bit and eight need no
  // filling.
  if (n > 0 && n < 8 && (u >> (8 * n - 1)) != 0) u |= ~uint64_t{0} << (8 * n);
  pending_ = false;
  return static_cast<int64_t>(u);
}

uint64_t BinaryReader::ReadUInt64() {
  CheckType(Value::UInt64);
  const uint64_t v = ReadLittleEndian(storeType_ == 7 ? 8 : storeType_);
  pending_ = false;
  return v;
}

// Store types 5 to 7 are refused, as WriteSized uses at most four length bytes.
size_t BinaryReader::ReadLength() {
  if (storeType_ > 4) throw SerializerError("Invalid data store type.");
  const uint64_t len = ReadLittleEndian(storeType_);
  // Checked before anything is allocated: a damaged length must not ask for gigabytes.
  if (len > Remaining()) throw SerializerError(kEndOfData);
  return static_cast<size_t>(len);
}

std::string BinaryReader::ReadString() {
  CheckType(Value::String);
  const size_t len = ReadLength();
  std::string v(Take(len), len);
  pending_ = false;
  return v;
}

Bytes BinaryReader::ReadBinary() {
  CheckType(Value::Binary);
  const size_t len = ReadLength();
  const auto* p = reinterpret_cast<const uint8_t*>(Take(len));
  pending_ = false;
  return Bytes(p, p + len);
}

// Store type 0 leaves the not-a-date-time set here. The special counts must be tested before the
// range, which they all fall outside.
Time BinaryReader::ReadTime() {
  CheckType(Value::TimeType);
  Time v(boost::posix_time::not_a_date_time);
  if (storeType_ == 1) {
    const int64_t count = static_cast<int64_t>(ReadLittleEndian(8));
    if (count == std::numeric_limits<int64_t>::max()) {
      v = Time(boost::posix_time::pos_infin);
    } else if (count == std::numeric_limits<int64_t>::min()) {
      v = Time(boost::posix_time::neg_infin);
    } else if (count == std::numeric_limits<int64_t>::max() - 1) {
      // the date library's own count for not-a-date-time
    } else if (count < MinTimeCount() || count > MaxTimeCount()) {
      throw SerializerError("Invalid time value.");
    } else {
      v = UnixEpoch() + boost::posix_time::microseconds(count - kEpochCount);
    }
  } else if (storeType_ != 0) {
    throw SerializerError("Invalid data store type.");
  }
  pending_ = false;
  return v;
}

// For callers that expect a bare number and not a Value; it does both steps, so ReadType must not
// be called before it.
uint64_t BinaryReader::ReadUInt64Item() {
  if (ReadType() != Value::UInt64) throw SerializerError("Binary deserialize error: uint64_t type expected");
  return ReadUInt64();
}

void Value::Serialize(BinaryWriter& writer) const {
  switch (GetType()) {
    case Empty:
      writer.WriteEmpty();
      break;
    case Double:
      writer.WriteDouble(std::get<double>(data_));
      break;
    case Int64:
      writer.WriteInt64(std::get<int64_t>(data_));
      break;
    case UInt64:
      writer.WriteUInt64(std::get<uint64_t>(data_));
      break;
    case String:
      writer.WriteString(std::get<std::string>(data_));
      break;
    case TimeType:
      writer.WriteTime(std::get<Time>(data_));
      break;
    case Binary:
      writer.WriteBinary(std::get<Bytes>(data_));
      break;
  }
}

Value Value::Deserialize(BinaryReader& reader) {
  switch (reader.ReadType()) {
    case Empty:
      // No read method runs, so the item stays pending; its store type 0 lets the next ReadType
      // through.
      return Value();
    case Double:
      return Value(reader.ReadDouble());
    case Int64:
      return Value(reader.ReadInt64());
    case UInt64:
      return Value(reader.ReadUInt64());
    case String:
      return Value(reader.ReadString());
    case TimeType:
      return Value(reader.ReadTime());
    case Binary:
      return Value(reader.ReadBinary());
    default:
      // The five bits can hold codes up to 31, and those without a case end here.
      throw BadDeserializer();
  }
}

}  // namespace tqagent
