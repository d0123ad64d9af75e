// The event-log store: one SQLite file "eventlog.db" in a folder, with its channels, records and
// publishers. This header is the writer and administration side; EventLogApi.h is the read side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "eventlog/EventLogTypes.h"

namespace tqagent {

// $TQ_EVENTLOG_DIR, else /var/lib/tq-eventlog.
std::string EventLogStoreDir();

class EventLogError : public std::runtime_error {
 public:
  EventLogError(uint32_t code, const std::string& what) : std::runtime_error(what), code_(code) {}
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

// One EventData or UserData item. Which value member counts depends on the type:
// text for strings, GUIDs ("{...}") and SIDs ("S-1-..."); bits for integers, booleans, sizes,
// file and system times (as FILETIME); real for floats; bytes for binary.
struct EventLogItem {
  std::string name;  // empty: an unnamed <Data>
  uint32_t type = kEvtVarTypeString;
  std::string text;
  uint64_t bits = 0;
  double real = 0;
  std::vector<uint8_t> bytes;
  bool userData = false;
};

// Parses an item value of the given type: a number 1..21 or a type name ("string", "uint32", ...).
// Integers take decimal or 0x hex, binary takes hex digits, times take ISO 8601 or a FILETIME number.
// Returns an empty text on success, else what is wrong.
std::string ParseEventLogItem(const std::string& type, const std::string& value, EventLogItem* item);

// Text of an item as messages and XML show it.
std::string EventLogItemText(const EventLogItem& item);

// Every System property of a record. Strings are UTF-8; empty optional strings are absent.
struct EventLogRecord {
  std::string channel;
  std::string provider;
  std::optional<EvtGuid> providerGuid;
  std::string eventSource;
  uint16_t eventId = 0;
  std::optional<uint16_t> qualifiers;
  uint8_t version = 0;
  uint8_t level = 4;
  uint16_t task = 0;
  uint8_t opcode = 0;
  uint64_t keywords = 0;
  uint64_t timeCreated = 0;  // FILETIME; 0 when writing means now
  uint64_t recordId = 0;     // given by the store
  std::optional<EvtGuid> activityId;
  std::optional<EvtGuid> relatedActivityId;
  uint32_t processId = 0;
  uint32_t threadId = 0;
  std::string computer;  // empty when writing means this host
  std::string userSid;
  std::vector<EventLogItem> items;
};

struct EventLogPublisher {
  std::string name;
  std::optional<EvtGuid> guid;
  std::vector<std::pair<uint32_t, std::string>> messages;  // event id -> template
  std::vector<std::pair<uint32_t, std::string>> levels;
  std::vector<std::pair<uint32_t, std::string>> tasks;
  std::vector<std::pair<uint32_t, std::string>> opcodes;
  std::vector<std::pair<uint32_t, std::string>> keywords;  // bit number 0..63 -> name
};

struct EventLogChannelInfo {
  std::string name;
  bool enabled = true;
  std::optional<uint64_t> maxRecords;
  uint64_t lastRecordId = 0;
  uint64_t generation = 0;
};

// One connection to the store; use it from one thread at a time (open one per thread otherwise).
class EventLogStore {
 public:
  // Opens <dir>/eventlog.db. With create, makes the folder and the file when missing.
  // Throws EventLogError (kEvtErrorStore when there is no usable store).
  static std::unique_ptr<EventLogStore> Open(const std::string& dir, bool create);
  ~EventLogStore();
  EventLogStore(const EventLogStore&) = delete;
  EventLogStore& operator=(const EventLogStore&) = delete;

  const std::string& dir() const;

  // Adds the standard channels that are missing: Application, System, Security, Setup.
  void Init();
  void AddChannel(const std::string& name, bool enabled, std::optional<uint64_t> maxRecords);
  void SetChannelEnabled(const std::string& name, bool enabled);
  // Removes the channel's records and raises its generation; record ids continue.
  void ClearChannel(const std::string& name);
  std::vector<EventLogChannelInfo> Channels();
  // Adds a publisher or replaces the one of that name.
  void AddPublisher(const EventLogPublisher& publisher);

  // Appends the record `repeat` times in one transaction, then wakes readers. onId gets each new
  // EventRecordID. Throws kEvtErrorChannelNotFound, kEvtErrorAccessDenied (disabled channel).
  uint64_t Write(const EventLogRecord& record, uint32_t repeat = 1, const std::function<void(uint64_t)>& onId = {});

  // Visits the records of one channel (all channels when empty) after a record id, oldest first.
  void ForEach(const std::string& channel, uint64_t afterId, const std::function<void(const EventLogRecord&)>& visit);

 private:
  struct Impl;
  explicit EventLogStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The record as one <Event> element, the way the system's XML query output shows it.
std::string EventLogRecordXml(const EventLogRecord& record);
// The record as one JSON object (no line end).
std::string EventLogRecordJson(const EventLogRecord& record);

// FILETIME helpers: now, ISO 8601 text ("2024-01-02T03:04:05.1234567Z") and back.
uint64_t FileTimeNow();
std::string FileTimeToIso(uint64_t fileTime);
// Accepts a date, "T" or blank, a time, an optional fraction and "Z" or +hh:mm; no zone is UTC.
bool ParseIsoFileTime(const std::string& text, uint64_t* fileTime);

}  // namespace tqagent
