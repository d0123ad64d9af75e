/*
 * Sets up the surroundings of the event-log collector tests and reads back what came of them.
 * Records enter the store through Write; events leave the queue through Drain, which gathers them
 * in collected_, where the text helpers look. Bookmark rows are read from the storage instead.
 */
#include "tests/winlog/WinLogTestUtil.h"

#include <filesystem>

#include "common/utils/Utf8.h"
#include "tests/support/Wait.h"

using namespace tqagent;

namespace wltest {

// The order matters: the API wraps *inner, and the queue is given the storage, the statistics and
// the gate.
WinLogEnv::WinLogEnv() {
  store = EventLogStore::Open(storeDir, true);
  store->Init();
  EventLogApiOptions options;
  options.recheckPeriod = std::chrono::milliseconds(50);
  inner = OpenEventLogApi(storeDir, options);
  api = std::make_shared<tqtest::ScriptedEventLogApi>(*inner);
  std::filesystem::create_directories(temp / "storage");
  storage = std::make_shared<DbStorage>(FromUtf8((temp / "storage").string()));
  storage->Init();
  stats = std::make_shared<EventStats>(60000, 5000);
  queue = std::make_unique<EventQueue>(storage, stats, &gate);
}

WinLogEnv::~WinLogEnv() {
  // The queue goes before the storage it was built on. The other members follow in reverse order
  // of declaration, so the temporary folder goes last.
  queue.reset();
  storage.reset();
}

uint64_t WinLogEnv::Write(const Record& record, uint32_t repeat) {
  EventLogRecord r;
  r.channel = record.channel;
  r.provider = record.provider;
  r.level = record.level;
  r.eventId = record.eventId;
  r.keywords = record.keywords;
  EventLogItem item;
  item.text = record.text;
  r.items.push_back(item);
  return store->Write(r, repeat);
}

void WinLogEnv::Drain() {
  while (Event::Ptr e = queue->GetEvent()) collected_.push_back(e);
  // The id of the last event taken stands for the whole batch.
  if (!collected_.empty()) queue->RemoveOldEvents(collected_.back()->GetId());
}

// n counts from the start of the environment, as collected_ is not cleared: with 3 events already
// taken, waiting for 5 needs two more.
bool WinLogEnv::WaitForEvents(size_t n, std::chrono::milliseconds timeout) {
  return tqtest::WaitFor(
      [&] {
        Drain();
        return collected_.size() >= n;
      },
      timeout);
}

std::vector<std::string> WinLogEnv::Texts() const {
  std::vector<std::string> out;
  for (const auto& e : collected_) out.push_back(e->GetText());
  return out;
}

std::vector<std::string> WinLogEnv::TextsWhere(const std::string& name, const std::string& value) const {
  std::vector<std::string> out;
  for (const auto& e : collected_) {
    // An event without the field compares as "<absent>", so that value selects such events.
    if (FieldText(*e, name) == value) out.push_back(e->GetText());
  }
  return out;
}

std::vector<std::string> WinLogEnv::BookmarkRows() {
  std::vector<std::string> out;
  // The clean-up pass serves as the iterator; the callback answers false for every row, whichever
  // collector it belongs to.
  storage->CleanupBookmarks([&out](const Bookmark& b) {
    if (b.collectorid == "winlog") out.push_back(b.sectionid + "|" + b.sourceid + "|" + b.value);
    return false;
  });
  return out;
}

uint64_t WinLogEnv::RecordIdOf(const std::string& xml) {
  const size_t at = xml.find("RecordId='");
  if (at == std::string::npos) return 0;
  // Skips the 10 characters of "RecordId='"; stoull stops at the closing quote, so "RecordId='42'"
  // gives 42.
  return std::stoull(xml.substr(at + 10));
}

std::string Section(const std::string& name, const std::string& channel, const std::string& extra) {
  return "[winlog|" + name + "]\nchannel = " + channel + "\n" + extra;
}

std::string FieldText(const Event& event, const std::string& name) {
  const auto it = event.GetFields().find(name);
  return it == event.GetFields().end() ? std::string("<absent>") : it->second.value.ToString();
}

}  // namespace wltest
