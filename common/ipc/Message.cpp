/*
 * Converts messages to and from the payload text of a channel record and creates an empty message
 * from a type name. When a record is read, FindMessageFactory makes the object and Deserialize
 * then fills it; Serialize produces the text for the opposite direction. An update travels as JSON
 * and a stop request as Boost's time text, and each is checked for form before its values are
 * used, with std::runtime_error for a mismatch. The only shared state is the registry, built on
 * first use.
 */
#include "common/ipc/Message.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cctype>
#include <iterator>
#include <map>
#include <stdexcept>

#include "common/utils/Utf8.h"

namespace IPC {

// These names are written in front of the "|" of each record, so both processes must agree on them
// and none may contain that character: UpdateChannel::Write refuses such a name.
const std::string kUpdateMessageType = "UpdateMessage";
const std::string kAgentStopMessageType = "AgentStopMessage";
const std::string kAgentStoppedMessageType = "AgentStoppedMessage";

namespace {

// T must derive from Message and have a default constructor, since the object is created empty and
// filled later by Deserialize.
template <class T>
class Factory : public MessageFactory {
 public:
  Message::Ptr Create() const override { return std::make_shared<T>(); }
};

using UpdateMessageFactory = Factory<UpdateMessage>;
using AgentStopMessageFactory = Factory<AgentStopMessage>;
using AgentStoppedMessageFactory = Factory<AgentStoppedMessage>;

const std::map<std::string, std::unique_ptr<MessageFactory>>& Registry() {
  // The static is initialised once even when threads race for the first call. The map is never
  // deleted, so a lookup during program exit still finds it.
  static const auto* registry = [] {
    auto* map = new std::map<std::string, std::unique_ptr<MessageFactory>>();
    map->emplace(kUpdateMessageType, std::make_unique<UpdateMessageFactory>());
    map->emplace(kAgentStopMessageType, std::make_unique<AgentStopMessageFactory>());
    map->emplace(kAgentStoppedMessageType, std::make_unique<AgentStoppedMessageFactory>());
    return map;
  }();
  return *registry;
}

// The document must already be known to be an object, because FindMember requires one. An empty
// string is accepted; a missing member or another JSON type throws.
std::string RequiredString(const rapidjson::Document& doc, const char* name) {
  const auto it = doc.FindMember(name);
  if (it == doc.MemberEnd() || !it->value.IsString()) {
    throw std::runtime_error(std::string("Invalid update message: no text \"") + name + "\"");
  }
  // Taking the length explicitly keeps a zero byte that was escaped inside the JSON text.
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// A missing member counts as 0, but a present one must be a whole number that fits an int: null,
// 1.5 and 2147483648 all throw.
int OptionalInt(const rapidjson::Document& doc, const char* name) {
  const auto it = doc.FindMember(name);
  if (it == doc.MemberEnd()) return 0;
  if (!it->value.IsInt())
    throw std::runtime_error(std::string("Invalid update message: \"") + name + "\" is not a number");
  return it->value.GetInt();
}

bool AreDigits(const std::string& text, size_t from, size_t count) {
  for (size_t i = from; i < from + count; ++i) {
    // Running past the end counts as no digit. The cast matters because isdigit is undefined for
    // negative char values.
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// "YYYY-Mmm-DD" with an English month abbreviation. Checked before Boost reads the numbers, which it
// does without a bound on their length.
bool IsSimpleDate(const std::string& text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, so the fixed indexes are valid. In "2024-Mar-05" the dashes are at
  // 4 and 8 and the month starts at 5. A day such as 2024-Feb-31 passes here and is refused by
  // Boost's date.
  if (text.size() != 11 || text[4] != '-' || text[8] != '-' || !AreDigits(text, 0, 4) || !AreDigits(text, 9, 2)) {
    return false;
  }
  const std::string month = text.substr(5, 3);
  return std::any_of(std::begin(kMonths), std::end(kMonths), [&](const char* m) { return month == m; });
}

// "HH:MM:SS" with an optional fraction of one to six digits.
bool IsTimeOfDay(const std::string& text) {
  if (text.size() < 8 || text[2] != ':' || text[5] != ':' || !AreDigits(text, 0, 2) || !AreDigits(text, 3, 2) ||
      !AreDigits(text, 6, 2)) {
    return false;
  }
  // "08:07:06.5" has 10 characters and "08:07:06.123456" has 15, hence the bounds; a bare trailing
  // dot makes 9 and is refused.
  if (text.size() > 8 &&
      (text[8] != '.' || text.size() < 10 || text.size() > 15 || !AreDigits(text, 9, text.size() - 9))) {
    return false;
  }
  // As a duration, 24 hours would carry the deadline into the next day. stoi cannot throw here, as
  // both characters are known to be digits.
  return std::stoi(text.substr(0, 2)) < 24;
}

}  // namespace

UpdateMessage::UpdateMessage(const std::string& version, const std::wstring& path, int type)
    : version_(version), path_(path), type_(type), status_(kStatusDownloaded) {}

std::string UpdateMessage::Serialize() const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  const std::string path = tqagent::ToUtf8(path_);
  writer.StartObject();
  writer.Key("sender");
  writer.String(GetSender().c_str(), static_cast<rapidjson::SizeType>(GetSender().size()));
  writer.Key("version");
  writer.String(version_.c_str(), static_cast<rapidjson::SizeType>(version_.size()));
  writer.Key("path");
  writer.String(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
  writer.Key("type");
  writer.Int(type_);
  writer.Key("status");
  writer.Int(status_);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void UpdateMessage::Deserialize(const std::string& payload) {
  rapidjson::Document doc;
  doc.Parse(payload.c_str(), payload.size());
  // This check has to precede the member lookups, which need an object.
  if (doc.HasParseError() || !doc.IsObject()) throw std::runtime_error("Invalid update message: not a JSON object");
  const std::string sender = RequiredString(doc, "sender");
  version_ = RequiredString(doc, "version");
  path_ = tqagent::FromUtf8(RequiredString(doc, "path"));
  type_ = OptionalInt(doc, "type");
  status_ = OptionalInt(doc, "status");
  SetSender(sender);
}

// A message without a deadline gives "not-a-date-time", which Deserialize refuses because it has
// no blank.
std::string AgentStopMessage::Serialize() const { return boost::posix_time::to_simple_string(deadline_); }

void AgentStopMessage::Deserialize(const std::string& payload) {
  const size_t blank = payload.find(' ');
  try {
    if (blank == std::string::npos || !IsSimpleDate(payload.substr(0, blank)) ||
        !IsTimeOfDay(payload.substr(blank + 1))) {
      // Thrown only to reach the catch below, so that a wrong form and a value Boost rejects end
      // in the same error.
      throw std::invalid_argument("form");
    }
    const boost::gregorian::date day = boost::gregorian::from_simple_string(payload.substr(0, blank));
    // Assigned only after both parts have parsed, so a failure keeps the previous deadline.
    deadline_ = boost::posix_time::ptime(day, boost::posix_time::duration_from_string(payload.substr(blank + 1)));
  } catch (const std::exception&) {
    throw std::runtime_error("Invalid stop message deadline: " + payload);
  }
}

// The comparison is strict and the clock drops fractions: a deadline of 08:07:06.5 expires once
// the clock shows 08:07:07.
bool AgentStopMessage::IsExpired() const { return deadline_ < boost::posix_time::second_clock::local_time(); }

bool IsExpiredStopRequest(const Message& message) {
  const auto* request = dynamic_cast<const AgentStopMessage*>(&message);
  return request && request->IsExpired();
}

// Returns a message, not a factory. ParseFirstRecord turns the empty result into an error.
Message::Ptr FindMessageFactory(const std::string& typeName) {
  const auto& registry = Registry();
  const auto it = registry.find(typeName);
  return it == registry.end() ? Message::Ptr() : it->second->Create();
}

}  // namespace IPC
