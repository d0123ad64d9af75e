// Shared pieces of the event-log collector tests: a real store in a temporary folder with its
// writer, the read API over it behind the scriptable API, and an agent database with its queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/core/Config.h"
#include "common/core/Event.h"
#include "common/core/EventStats.h"
#include "common/storage/DbStorage.h"
#include "common/storage/EventQueue.h"
#include "common/utils/CollectionGate.h"
#include "eventlog/EventLogApi.h"
#include "eventlog/EventLogStore.h"
#include "tests/support/ScriptedEventLogApi.h"
#include "tests/support/TempDir.h"

namespace wltest {

struct Record {
  std::string channel = "Application";
  std::string provider = "TestApp";
  std::string text;
  uint8_t level = 4;
  uint16_t eventId = 100;
  uint64_t keywords = 0;
};

class WinLogEnv {
 public:
  WinLogEnv();
  ~WinLogEnv();
  WinLogEnv(const WinLogEnv&) = delete;
  WinLogEnv& operator=(const WinLogEnv&) = delete;

  // Appends the record `repeat` times; the last record id.
  uint64_t Write(const Record& record, uint32_t repeat = 1);
  uint64_t Write(const std::string& channel, const std::string& text) {
    Record r;
    r.channel = channel;
    r.text = text;
    return Write(r);
  }

  // Takes what the queue holds into collected(); true once at least n events were taken.
  bool WaitForEvents(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Drain();
  std::vector<std::string> Texts() const;
  // Texts of the events whose field `name` has the text `value`.
  std::vector<std::string> TextsWhere(const std::string& name, const std::string& value) const;
  const std::vector<tqagent::Event::Ptr>& collected() const { return collected_; }

  // Stored bookmark rows of the collector, as "section|source|value".
  std::vector<std::string> BookmarkRows();
  // The record id an XML bookmark points at for the channel; 0 when none.
  static uint64_t RecordIdOf(const std::string& xml);

  tqtest::TempDir temp;
  const std::string storeDir = (temp / "eventlog").string();
  std::unique_ptr<tqagent::EventLogStore> store;
  std::unique_ptr<tqagent::EventLogApi> inner;
  std::shared_ptr<tqtest::ScriptedEventLogApi> api;
  tqagent::CollectionGate gate;
  std::shared_ptr<tqagent::DbStorage> storage;
  std::shared_ptr<tqagent::EventStats> stats;
  std::unique_ptr<tqagent::EventQueue> queue;

 private:
  std::vector<tqagent::Event::Ptr> collected_;
};

inline tqagent::Config MakeConfig(const std::string& text) { return tqagent::Config(std::string_view(text)); }

// "[winlog|name]\nchannel = ...\n" and extra keys.
std::string Section(const std::string& name, const std::string& channel, const std::string& extra = "");

// The field's text of an event; "<absent>" when it has no such field.
std::string FieldText(const tqagent::Event& event, const std::string& name);

}  // namespace wltest
