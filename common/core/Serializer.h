// Compact binary items in which the event database keeps events. The layout is stored on
// disk: every byte is part of the file format.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/core/Value.h"

namespace tqagent {

class SerializerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends items to a byte buffer.
class BinaryWriter {
 public:
  explicit BinaryWriter(std::string& out) : out_(out) {}

  void WriteInt64(int64_t v);
  void WriteUInt64(uint64_t v);
  void WriteString(std::string_view v);
  void WriteBinary(const Bytes& v);
  void WriteDouble(double v);
  void WriteTime(const Time& v);
  void WriteEmpty() { out_.push_back('\0'); }

 private:
  void WriteSized(uint8_t dataType, const void* data, size_t size);

  std::string& out_;
};

// Reads items from a byte range; every read checks the bytes left first, so a damaged or
// cut record raises SerializerError instead of reading past its end.
class BinaryReader {
 public:
  explicit BinaryReader(std::string_view in) : in_(in) {}

  uint8_t ReadType();
  double ReadDouble();
  int64_t ReadInt64();
  uint64_t ReadUInt64();
  std::string ReadString();
  Bytes ReadBinary();
  Time ReadTime();  // only after ReadType returned 5
  // Reads its own type byte, which must be an unsigned integer.
  uint64_t ReadUInt64Item();

  size_t Remaining() const { return in_.size() - pos_; }

 private:
  void CheckType(uint8_t expected) const;
  const char* Take(size_t n);
  uint64_t ReadLittleEndian(size_t n);
  size_t ReadLength();

  std::string_view in_;
  size_t pos_ = 0;
  bool pending_ = false;
  uint8_t dataType_ = 0;
  uint8_t storeType_ = 0;
};

}  // namespace tqagent
