/*
 * Builds a JSON tree in a memory pool owned by the message and writes it out as text. Callers
 * start at the root, make it a container, and add members through the references that the add
 * methods return. Field values pass through ConvertToJSON and strings through a UTF-8 check, so
 * that the writer meets only what it can spell. Clearing the message ends the life of every
 * reference handed out before.
 */
#include "common/core/JsonMsg.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>

#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

constexpr size_t kFirstBlockSize = 16 * 1024;

rapidjson::GenericStringRef<char> NameRef(std::string_view name) {
  return rapidjson::StringRef(name.data(), name.size());
}

// A JSON text is UTF-8 throughout: a receiver may refuse a whole batch for one bad byte. Positions
// sent with the event's fields still name the same characters in a repaired text.
JsonValue Utf8String(std::string_view text, rapidjson::Document& document) {
  if (IsValidUtf8(text))
    return JsonValue(text.data(), static_cast<rapidjson::SizeType>(text.size()), document.GetAllocator());
  // The local may go out of scope afterwards: a JsonValue built with an allocator copies the
  // characters into the pool.
  const std::string repaired = RepairUtf8(text);
  return JsonValue(repaired.data(), static_cast<rapidjson::SizeType>(repaired.size()), document.GetAllocator());
}

}  // namespace

struct JsonMsg::Impl {
  Impl() : allocator(firstBlock, sizeof firstBlock), document(&allocator) {}

  // Most events fit in the first block, so building one allocates nothing.
  char firstBlock[kFirstBlockSize];
  // Must stay between firstBlock and document: members are built in declaration order, the
  // allocator takes over the block and the document keeps a pointer to the allocator.
  rapidjson::MemoryPoolAllocator<> allocator;
  rapidjson::Document document;
  // Reused by every serialisation.
  rapidjson::StringBuffer text{nullptr, 256};
};

JsonMsg::JsonMsg() : impl_(std::make_unique<Impl>()) {}
JsonMsg::~JsonMsg() = default;

JsonValue& JsonMsg::Root() { return impl_->document; }
rapidjson::Document& JsonMsg::GetDocument() { return impl_->document; }

void JsonMsg::Clear() {
  // The root drops its values before the pool takes their memory back; the other way round it
  // would point into released memory.
  impl_->document.SetNull();
  impl_->allocator.Clear();
}

static JsonValue& AddContainer(rapidjson::Document& doc, JsonValue& parent, std::string_view name,
                               rapidjson::Type type) {
  // The returned reference points into the parent's own storage, which may move when the parent
  // grows: finish a child before adding its next sibling.
  if (parent.IsArray()) {
    parent.PushBack(JsonValue(type), doc.GetAllocator());
    return parent[parent.Size() - 1];
  }
  parent.AddMember(NameRef(name), JsonValue(type), doc.GetAllocator());
  // AddMember appends without looking for an equal name, so the new member is the last one, and a
  // repeated name gives two members.
  return (parent.MemberEnd() - 1)->value;
}

JsonValue& JsonMsg::AddObject(JsonValue& parent, std::string_view name) {
  return AddContainer(impl_->document, parent, name, rapidjson::kObjectType);
}

JsonValue& JsonMsg::AddArray(JsonValue& parent, std::string_view name) {
  return AddContainer(impl_->document, parent, name, rapidjson::kArrayType);
}

JsonValue& JsonMsg::AddMember(JsonValue& parent, std::string_view name, const Value& value) {
  parent.AddMember(NameRef(name), ConvertToJSON(impl_->document, value), impl_->document.GetAllocator());
  return (parent.MemberEnd() - 1)->value;
}

JsonValue& JsonMsg::AddMember(JsonValue& parent, std::string_view name, std::string_view text) {
  parent.AddMember(NameRef(name), Utf8String(text, impl_->document), impl_->document.GetAllocator());
  return (parent.MemberEnd() - 1)->value;
}

const rapidjson::StringBuffer& JsonMsg::Serialize() const {
  // One buffer serves every call, even though the method is const: the result holds until the next
  // serialisation, and calls on one message must not overlap.
  rapidjson::StringBuffer& buffer = impl_->text;
  buffer.Clear();
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  impl_->document.Accept(writer);
  return buffer;
}

std::string JsonMsg::ToString() const {
  const rapidjson::StringBuffer& buffer = Serialize();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void JsonMsg::AppendTo(std::string& out) const {
  const rapidjson::StringBuffer& buffer = Serialize();
  out.append(buffer.GetString(), buffer.GetSize());
}

JsonValue ConvertToJSON(rapidjson::Document& document, const Value& value) {
  // Starts as null, which is what a non-finite double, a special time or an unknown type leaves in
  // place.
  JsonValue out;
  switch (value.GetType()) {
    case Value::Double: {
      // JSON has no spelling for these; the writer would stop and leave a cut text.
      const double d = value.ToDouble();
      if (std::isfinite(d)) out.SetDouble(d);
      break;
    }
    case Value::Int64:
      out.SetInt64(value.ToInt64());
      break;
    case Value::UInt64:
      out.SetUint64(value.ToUInt64());
      break;
    case Value::String:
      out = Utf8String(value.GetString(), document);
      break;
    case Value::TimeType: {
      const Time t = value.ToTime();
      // Whole milliseconds since the epoch, the rest cut toward zero: 1500999 microseconds give
      // 1500.
      if (!t.is_special()) out.SetInt64((t - UnixEpoch()).total_microseconds() / 1000);
      break;
    }
    case Value::Binary: {
      const Bytes* bytes = value.BinaryPtr();
      out.SetArray();
      out.Reserve(static_cast<rapidjson::SizeType>(bytes->size()), document.GetAllocator());
      // Bytes go out as signed numbers: 0x7F gives 127, 0x80 gives -128 and 0xFF gives -1.
      for (uint8_t b : *bytes) out.PushBack(static_cast<int>(static_cast<int8_t>(b)), document.GetAllocator());
      break;
    }
    default:
      TQ_LOG(error) << L"ConvertToJSON: Attribute Value seems to be of unknown type or is EMPTY";
      break;
  }
  return out;
}

}  // namespace tqagent
