// One JSON value under construction (an event or a request body) and its compact text.
// RapidJSON stays behind the forward declarations; include rapidjson/document.h to go further.
#pragma once

#include <rapidjson/fwd.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/core/Value.h"

namespace tqagent {

using JsonValue = rapidjson::Value;

class JsonMsg {
 public:
  JsonMsg();
  ~JsonMsg();
  JsonMsg(const JsonMsg&) = delete;
  JsonMsg& operator=(const JsonMsg&) = delete;

  // Starts as null.
  JsonValue& Root();
  rapidjson::Document& GetDocument();

  // Names are referenced, not copied: they must outlive the message's serialisation.
  // With an array as parent the new value is appended and the name is not used.
  JsonValue& AddObject(JsonValue& parent, std::string_view name);
  JsonValue& AddArray(JsonValue& parent, std::string_view name);
  // Parent must be an object; the value or text is copied.
  JsonValue& AddMember(JsonValue& parent, std::string_view name, const Value& value);
  JsonValue& AddMember(JsonValue& parent, std::string_view name, std::string_view text);
  JsonValue& AddMember(JsonValue& parent, std::string_view name, const std::string& text) {
    return AddMember(parent, name, std::string_view(text));
  }
  JsonValue& AddMember(JsonValue& parent, std::string_view name, const char* text) {
    return AddMember(parent, name, std::string_view(text));
  }

  // Compact text: no blanks, standard escapes, UTF-8 bytes and "/" as they are.
  std::string ToString() const;
  // The same text appended to `out`: a batch of events is written without a string per event.
  void AppendTo(std::string& out) const;

  // Root back to null; keeps the first block of memory for the next message.
  void Clear();

 private:
  struct Impl;
  // Into the buffer that every serialisation reuses.
  const rapidjson::StringBuffer& Serialize() const;

  std::unique_ptr<Impl> impl_;
};

// Wire form of one field value, allocated in the document.
JsonValue ConvertToJSON(rapidjson::Document& document, const Value& value);

}  // namespace tqagent
