// One collected log event, and the registry that recreates events from their stored type.
#pragma once

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/core/FieldNames.h"
#include "common/core/Value.h"

namespace tqagent {

class BinaryReader;
class JsonMsg;
struct SyslogRecord;

// Stored with every event; 5 is read back as a file-log event.
using EventTypeId = uint32_t;
constexpr EventTypeId kGenericEventType = 1;
constexpr EventTypeId kWinLogEventType = 2;
constexpr EventTypeId kFLogEventType = 3;
constexpr EventTypeId kScriptLogEventType = 4;
constexpr EventTypeId kFLogEventTypeAlias = 5;

// Ordered by the names' bytes. A sorted array with room for a few fields inside the event itself:
// most events carry a handful, and nodes allocated one by one cost more than the search saves.
inline constexpr size_t kInlineFields = 4;
using FieldMap =
    boost::container::flat_map<std::string, FieldValue, std::less<>,
                               boost::container::small_vector<std::pair<std::string, FieldValue>, kInlineFields>>;

class Event {
 public:
  using Ptr = std::shared_ptr<Event>;

  static constexpr int32_t kEmptySizeEstimate = 56;
  static constexpr size_t kMaxFieldValueBytes = 65536;

  Event() = default;
  // The copy is a new event: it has not been stored, so its id is 0.
  Event(const Event& other) : text_(other.text_), fields_(other.fields_), sizeEstimate_(other.sizeEstimate_) {}
  Event& operator=(const Event&) = delete;
  virtual ~Event() = default;

  // Lists the fields in the log at debug level 2.
  virtual void Dump(const std::wstring& prefix) const;
  virtual EventTypeId GetTypeId() const { return kGenericEventType; }
  virtual void ConvertToSyslogMsg(SyslogRecord& record) const {}
  // Makes the message's root an object and writes the event into it.
  virtual void ConvertToJsonMsg(JsonMsg& msg) const;
  // Appends the event's binary record.
  virtual void Serialize(std::string& out) const;
  virtual Ptr Clone() const { return std::make_shared<Event>(*this); }
  virtual void Deserialize(BinaryReader& reader);

  const std::string& GetText() const { return text_; }
  void SetText(std::string text) { text_ = std::move(text); }
  // For a collector that writes the text in place and so reuses the buffer.
  std::string& TextBuffer() { return text_; }
  const FieldMap& GetFields() const { return fields_; }
  // Changes made here count once SetFields(GetFields()) has checked them.
  FieldMap& GetFields() { return fields_; }
  // Takes the map over (it is left empty), drops oversized names and values, recomputes
  // the size estimate. The event's own map may be passed.
  void SetFields(FieldMap& fields);
  void SetFields(FieldMap&& fields) { SetFields(fields); }
  int64_t GetId() const { return id_; }
  void SetId(int64_t id) { id_ = id; }
  int32_t GetSizeEstimate() const { return sizeEstimate_; }

 private:
  std::string text_;
  FieldMap fields_;
  int64_t id_ = 0;
  int32_t sizeEstimate_ = kEmptySizeEstimate;
};

class EventCreatorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes a new empty event of one kind.
using EventCreator = Event::Ptr (*)();

// The collectors' kinds are registered by the program before its storage opens (see the daemon's
// list of parts); the generic kind is always known. Registering the same creator again does nothing;
// another creator for a taken type raises EventCreatorError.
void RegisterEventCreator(EventTypeId type, EventCreator creator);
Event::Ptr CreateEvent(EventTypeId type);

// Reads one record: creates the event of the stored kind and fills it.
Event::Ptr DeserializeEvent(BinaryReader& reader, int64_t id);

// The syslog form of the collectors' events: facility 1, severity 6, the event text, "timestamp" as
// the time stamp, "hostname" as the host name, the field named appNameField as the application
// name, every other field a structured-data parameter. Throws Value::BadConversion for a
// "timestamp" that is no time and for a binary parameter.
void FillSyslogRecord(const Event& event, std::string_view appNameField, SyslogRecord& record);
// Appends one field as a structured-data parameter: its value as text, or for a field without a
// value the slice of the event text it stands for (empty when it has none). Throws
// Value::BadConversion for a binary value.
void AppendSdParam(SyslogRecord& record, const std::string& name, const FieldValue& field, const std::string& text);

}  // namespace tqagent
