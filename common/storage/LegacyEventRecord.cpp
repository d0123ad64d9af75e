/*
 * Converts one stored event record between bytes and a type id with named values. Read parses the
 * old form; WriteLegacy writes the same layout back, while WriteCurrent puts "text" ahead of the
 * other attributes and adds two numbers to each of those.
 */
#include "common/storage/LegacyEventRecord.h"

#include <string_view>

#include "common/core/Serializer.h"

namespace tqagent {

void LegacyEventRecord::Read(const uint8_t* data, size_t size) {
  attributes.clear();
  BinaryReader reader(std::string_view(reinterpret_cast<const char*>(data), size));
  if (reader.ReadType() != Value::UInt64)
    throw SerializerError("Can't de-serialize EventTypeId, uint64_t type expected");
  // The writers widen typeId with its sign, so -1 is stored as 0xFFFFFFFFFFFFFFFF and this cast
  // gives -1 back.
  typeId = static_cast<int32_t>(reader.ReadUInt64());
  if (reader.ReadType() != Value::UInt64)
    throw SerializerError("Can't de-serialize Event attributes count, uint64_t type expected");
  const uint64_t count = reader.ReadUInt64();
  for (uint64_t i = 0; i < count; ++i) {
    if (reader.ReadType() != Value::String)
      throw SerializerError("Can't deserialize Event attribute name, UTF8String type expected");
    std::string name = reader.ReadString();
    // A name that comes twice keeps its last value.
    attributes[std::move(name)] = Value::Deserialize(reader);
  }
}

void LegacyEventRecord::WriteLegacy(std::string& out) const {
  out.clear();
  BinaryWriter writer(out);
  writer.WriteUInt64(static_cast<uint64_t>(static_cast<int64_t>(typeId)));
  writer.WriteUInt64(attributes.size());
  for (const auto& [name, value] : attributes) {
    writer.WriteString(name);
    value.Serialize(writer);
  }
}

void LegacyEventRecord::WriteCurrent(std::string& out) const {
  out.clear();
  BinaryWriter writer(out);
  writer.WriteUInt64(static_cast<uint64_t>(static_cast<int64_t>(typeId)));
  const auto text = attributes.find("text");
  writer.WriteString(text == attributes.end() ? std::string() : text->second.ToString());
  // "text" is already written, so three attributes with "text" among them give a count of 2; the
  // loop must skip it to match.
  writer.WriteUInt64(attributes.size() - (text == attributes.end() ? 0 : 1));
  for (const auto& [name, value] : attributes) {
    if (name == "text") continue;
    writer.WriteString(name);
    value.Serialize(writer);
    writer.WriteUInt64(0);
    writer.WriteUInt64(0);
  }
}

}  // namespace tqagent
