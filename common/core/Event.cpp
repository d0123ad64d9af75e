/*
 * Turns log events into three outward forms (binary for storing and reading back, JSON messages
 * and syslog records) and keeps the table that maps event type ids to creator functions. A field
 * may carry its own value, a span of bytes in the event's text, or both, and each conversion
 * decides which to use. Reading back starts from the type id: it picks the creator, and the new
 * object then fills itself from the same reader. A type therefore has to be registered before its
 * events can be created or deserialized.
 */
#include "common/core/Event.h"

#include <rapidjson/document.h>

#include <array>
#include <atomic>

#include "common/core/JsonMsg.h"
#include "common/core/Serializer.h"
#include "common/core/SyslogRecord.h"
#include "common/utils/Logger.h"
#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// Capacities are counted rather than sizes, so the estimate follows the memory the strings hold. A
// numeric value adds nothing beyond the fixed part: a name of capacity 15 gives 15 + 24 + 32 = 71.
int32_t FieldShare(const std::string& name, const FieldValue& field) {
  size_t share = name.capacity() + 24 + 32;
  if (const std::string* s = field.value.StringPtr()) {
    share += s->capacity();
  } else if (const Bytes* b = field.value.BinaryPtr()) {
    share += b->capacity();
  }
  return static_cast<int32_t>(share);
}

size_t PayloadSize(const Value& v) {
  if (const std::string* s = v.StringPtr()) return s->size();
  if (const Bytes* b = v.BinaryPtr()) return b->size();
  return 0;
}

// Two upper-case digits per byte, high half first: the byte 0x3F becomes "3F".
std::wstring HexText(const Bytes& bytes) {
  static const wchar_t digits[] = L"0123456789ABCDEF";
  std::wstring out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// Type ids start at 1, so the table has one slot more than this and slot 0 stays null; an id
// indexes it directly.
constexpr EventTypeId kMaxEventType = 5;

Event::Ptr CreateGenericEvent() { return std::make_shared<Event>(); }

// The generic kind is core's own; the collectors register theirs.
std::array<std::atomic<EventCreator>, kMaxEventType + 1>& CreatorTable() {
  // The initializer below puts the generic creator in the second slot by position, which is right
  // only while the generic id is 1.
  static_assert(kGenericEventType == 1);
  // A function-local static is built on first use, so registrations made during static
  // initialization find it ready.
  static std::array<std::atomic<EventCreator>, kMaxEventType + 1> table{{{nullptr}, {&CreateGenericEvent}}};
  return table;
}

// Logs why a field is dropped.
bool Oversized(const std::string& name, const Value& value) {
  // A UTF-8 name never has more characters than bytes, so the characters need counting only when
  // the byte size is already over the limit.
  if (name.size() > kMaxFieldNameChars) {
    const size_t chars = FieldNameChars(name);
    if (chars > kMaxFieldNameChars) {
      TQ_LOG_LIMITED(warng) << L"Field name size is too big: " << chars << L" chars. Ignoring the field.";
      return true;
    }
  }
  const size_t bytes = PayloadSize(value);
  if (bytes > Event::kMaxFieldValueBytes) {
    TQ_LOG_LIMITED(warng) << L"Field '" << FromUtf8(name) << L"' value size is too big: " << bytes
                          << L" bytes. Ignoring the field.";
    return true;
  }
  return false;
}

}  // namespace

// Takes the fields out of the caller's map, which is left empty, then drops oversized ones and
// recomputes the size estimate. Passing the event's own map skips the move and only repeats the
// check.
void Event::SetFields(FieldMap& fields) {
  if (&fields != &fields_) {
    fields_ = std::move(fields);
    fields.clear();
  }
  // Stays empty until the first oversized field, so the usual case allocates nothing and skips the
  // rebuild. With three fields and the second too big it ends as false, true, false.
  std::vector<bool> dropped;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const auto& [name, field] = *(fields_.begin() + i);
    if (!Oversized(name, field.value)) continue;
    if (dropped.empty()) dropped.resize(fields_.size());
    dropped[i] = true;
  }
  if (!dropped.empty()) {
    // Rebuilt rather than erased in place: an erase moves the fields behind it into the dropped
    // ones' slots, where they would keep the large buffers alive.
    FieldMap kept;
    kept.reserve(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i) {
      // The source is already in key order, so the end is the right hint for each insertion.
      if (!dropped[i]) kept.emplace_hint(kept.end(), std::move(*(fields_.begin() + i)));
    }
    fields_.swap(kept);
  }
  sizeEstimate_ = kEmptySizeEstimate;
  for (const auto& [name, field] : fields_) sizeEstimate_ += FieldShare(name, field);
}

void Event::Dump(const std::wstring& prefix) const {
  if (Logger::DebugLevel.load(std::memory_order_relaxed) < 2) return;
  TQ_LOG(debg2) << prefix;
  for (const auto& [name, field] : fields_) {
    // Binary values have no text form; they are shown as hex so that dumping never fails.
    std::wstring text =
        field.value.GetType() == Value::Binary ? HexText(*field.value.BinaryPtr()) : field.value.ToWString();
    // Only the first line of a multi-line value is logged.
    const size_t eol = text.find(L'\n');
    if (eol != std::wstring::npos) text.erase(eol);
    TQ_LOG(debg2) << FromUtf8(name) << L" : " << text;
  }
}

void Event::ConvertToJsonMsg(JsonMsg& msg) const {
  JsonValue& root = msg.Root();
  if (!root.IsObject()) root.SetObject();
  msg.AddMember(root, "id", Value(id_));
  // An index is kept, not a reference: adding members to the root may reallocate its member array.
  // The reference is taken only after the last root member is in.
  const auto fieldsIndex = root.MemberCount();
  msg.AddArray(root, "fields");
  msg.AddMember(root, "text", std::string_view(text_));
  // The only member that joins the root after "text"; adding it now keeps the order and
  // leaves the "fields" array where it is while the fields are written.
  const auto timestamp = fields_.find(kFieldTimestamp);
  if (timestamp != fields_.end()) msg.AddMember(root, kFieldTimestamp, timestamp->second.value);
  JsonValue& fields = (root.MemberBegin() + fieldsIndex)->value;

  Utf8CharCounter counter(text_);
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    // Already written to the root. Without a timestamp the iterator is the end and matches no
    // field.
    if (it == timestamp) continue;
    const std::string& name = it->first;
    const FieldValue& field = it->second;
    JsonValue& object = msg.AddObject(fields, std::string_view());
    msg.AddMember(object, "name", std::string_view(name));
    switch (field.value.GetType()) {
      case Value::Empty:
        break;
      case Value::String:
      case Value::Binary:  // as a byte array
        msg.AddMember(object, "content", field.value);
        break;
      default: {
        // Other types are sent as text, and "content" is left out when the span already reads the
        // same. With the text "took 42 ms", the number 42 at start 5, length 2 needs only its
        // position.
        std::string content = field.value.ToString();
        bool fromText = false;
        if (field.HasSpan() && field.length != 0) {
          // substr throws when the start lies past the end, hence the clamp; a length running past
          // the end is merely cut.
          const size_t start = std::min<size_t>(field.startPosition, text_.size());
          fromText = std::string_view(text_).substr(start, field.length) == content;
        }
        if (!fromText) msg.AddMember(object, "content", std::string_view(content));
        break;
      }
    }
    if (field.HasSpan()) {
      // Spans are stored in bytes but sent in characters. In "é=5" the digit is at byte 3, as é
      // takes two bytes, so it goes out as start 2, length 1.
      const size_t start = counter.CharsBefore(field.startPosition);
      const size_t length =
          field.length == 0 ? 0 : counter.CharsBefore(size_t{field.startPosition} + field.length) - start;
      msg.AddMember(object, "startPosition", Value(static_cast<uint64_t>(start)));
      msg.AddMember(object, "length", Value(static_cast<uint64_t>(length)));
    }
  }
}

// The order written here is the format, and Deserialize must read it in step. The event's id is
// not part of it.
void Event::Serialize(std::string& out) const {
  BinaryWriter writer(out);
  writer.WriteUInt64(GetTypeId());
  writer.WriteString(text_);
  writer.WriteUInt64(fields_.size());
  for (const auto& [name, field] : fields_) {
    writer.WriteString(name);
    field.value.Serialize(writer);
    writer.WriteUInt64(field.startPosition);
    writer.WriteUInt64(field.length);
  }
}

// Expects the type id to be consumed already and the event to be new, since fields and size are
// added to what it holds. A wrong type throws and leaves the event partly filled.
void Event::Deserialize(BinaryReader& reader) {
  if (reader.ReadType() != Value::String) {
    throw SerializerError("Can't deserialize Event message text, UTF8String type expected");
  }
  text_ = reader.ReadString();
  if (reader.ReadType() != Value::UInt64) {
    throw SerializerError("Can't deserialize Event attributes count, uint64_t type expected");
  }
  uint64_t count = reader.ReadUInt64();
  for (; count > 0; --count) {
    if (reader.ReadType() != Value::String) {
      throw SerializerError("Can't deserialize Event attribute name, UTF8String type expected");
    }
    std::string name = reader.ReadString();
    FieldValue field(Value::Deserialize(reader));
    field.startPosition = static_cast<uint16_t>(reader.ReadUInt64Item());
    field.length = static_cast<uint16_t>(reader.ReadUInt64Item());
    // Must come before the insertion, which moves the name and value away.
    sizeEstimate_ += FieldShare(name, field);
    fields_.insert_or_assign(std::move(name), std::move(field));
  }
}

// The slot is claimed by one atomic exchange, so when two threads register different creators for
// a type, one succeeds and the other gets the exception. A failed exchange puts the creator
// already present into the expected value, which tells a repeat from a conflict.
void RegisterEventCreator(EventTypeId type, EventCreator creator) {
  if (type < 1 || type > kMaxEventType) throw EventCreatorError("Invalid event type: " + std::to_string(type));
  if (!creator) throw EventCreatorError("Event constructor can not be null");
  EventCreator expected = nullptr;
  // The same creator again is the same registration: programs and tests register at every start.
  if (!CreatorTable()[type].compare_exchange_strong(expected, creator) && expected != creator) {
    throw EventCreatorError("Duplicate Event constructor registration for type: " + std::to_string(type));
  }
}

Event::Ptr CreateEvent(EventTypeId type) {
  if (type < 1 || type > kMaxEventType) {
    throw EventCreatorError("Can't create Event, invalid type: " + std::to_string(type));
  }
  const EventCreator creator = CreatorTable()[type].load(std::memory_order_acquire);
  if (!creator) throw EventCreatorError("Can't find Event constructor for type: " + std::to_string(type));
  return creator();
}

Event::Ptr DeserializeEvent(BinaryReader& reader, int64_t id) {
  if (reader.ReadType() != Value::UInt64) {
    throw SerializerError("Can't deserialize EventTypeId, uint64_t type expected");
  }
  Event::Ptr event = CreateEvent(static_cast<EventTypeId>(reader.ReadUInt64()));
  // The caller supplies the id because the serialized form lacks it.
  event->SetId(id);
  event->Deserialize(reader);
  return event;
}

namespace {

// The slice of the text that a field without a value of its own stands for; empty when it has no
// length or would reach past the text.
std::string_view SpanText(const FieldValue& field, const std::string& text) {
  // A span may end exactly at the text's end: in 10 bytes, start 8 with length 2 is accepted,
  // while length 3 gives an empty slice, not a shortened one.
  if (field.length == 0 || size_t(field.startPosition) + field.length > text.size()) return std::string_view();
  return std::string_view(text).substr(field.startPosition, field.length);
}

// A header field: a parser may give the host or application name as a slice of the text.
std::string HeaderText(const FieldValue& field, const std::string& text) {
  // The field's own value wins over its span; both go through the same syslog conversion.
  if (!field.value.IsEmpty()) return ValueToSyslogText(field.value);
  const Value slice(std::string(SpanText(field, text)));
  return ValueToSyslogText(slice);
}

}  // namespace

void FillSyslogRecord(const Event& event, std::string_view appNameField, SyslogRecord& record) {
  // In syslog's numbering, facility 1 is user-level and severity 6 informational.
  record.facility = 1;
  record.severity = 6;
  const std::string& text = event.GetText();
  record.message = text;
  for (const auto& [name, field] : event.GetFields()) {
    // The timestamp and host names are tested before the application name field, so they keep
    // their meaning even if the caller passes one of them as that name.
    if (name == kFieldTimestamp) {
      record.timestamp = field.value.ToTime();
    } else if (name == kFieldHostname) {
      record.hostname = HeaderText(field, text);
    } else if (name == appNameField) {
      record.appName = HeaderText(field, text);
    } else {
      AppendSdParam(record, name, field, text);
    }
  }
}

void AppendSdParam(SyslogRecord& record, const std::string& name, const FieldValue& field, const std::string& text) {
  if (const std::string* s = field.value.StringPtr()) {
    record.sdParams.emplace_back(name, *s);
  } else if (!field.value.IsEmpty()) {
    record.sdParams.emplace_back(name, field.value.ToString());
  } else {
    // A field with neither a value nor a usable span is still added, with an empty parameter
    // value.
    record.sdParams.emplace_back(name, std::string(SpanText(field, text)));
  }
}

}  // namespace tqagent
