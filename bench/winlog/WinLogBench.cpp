// Event-log records: render the 13 properties and make a section's event from them (the collector's
// per-record work), for a publisher with a message template and names and for an unknown one.
// The store lives in a temporary folder; the records are pulled once and rendered again and again.
#include <benchmark/benchmark.h>
#include <boost/property_tree/ptree.hpp>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/core/Config.h"
#include "common/core/SyslogRecord.h"
#include "eventlog/EventLogApi.h"
#include "eventlog/EventLogStore.h"
#include "eventlog/WaitObject.h"
#include "winlog/WinEvtRenderContext.h"
#include "winlog/WinLogCollector.h"
#include "winlog/WinLogSession.h"

using namespace tqagent;

namespace {

// A shared fixture writes records from two providers into a temporary store, subscribes to their
// channels and keeps the pulled handles open for the whole run. Each benchmark iteration renders
// one handle into a WinEvtRenderContext, then lets the session build an event that reads its
// properties back through an accessor. The accessor sees whatever the context rendered last, so
// RenderEvent has to come before CreateEvent.
constexpr uint32_t kRecords = 32;

struct Fixture {
  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tq-winlog-bench-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of a
    // non-const string.
    dir = mkdtemp(pattern.data());
    auto store = EventLogStore::Open(dir, true);
    store->Init();
    EventLogPublisher p;
    p.name = "Bench";
    p.messages = {{4624, "An account was successfully logged on. Subject: %1 Logon type: %2 Source: %3"}};
    p.tasks = {{12544, "Logon"}};
    p.opcodes = {{1, "Start"}};
    p.keywords = {{3, "Session"}};
    store->AddPublisher(p);
    for (const char* provider : {"Bench", "Unknown"}) {
      EventLogRecord r;
      // Comparing with a std::string compares text; two const char pointers would compare
      // addresses. A channel per provider keeps the two kinds of record apart when they are
      // pulled.
      r.channel = provider == std::string("Bench") ? "Security" : "Application";
      r.provider = provider;
      r.eventId = 4624;
      r.level = 4;
      r.task = 12544;
      r.opcode = 1;
      r.keywords = kEvtKeywordAuditSuccess | 8;
      r.userSid = "S-1-5-18";
      for (const char* text : {"alice", "3", "10.1.2.3"}) {
        EventLogItem item;
        item.text = text;
        r.items.push_back(item);
      }
      store->Write(r, kRecords);
    }
    api = std::shared_ptr<EventLogApi>(OpenEventLogApi(dir));
    collector = std::make_shared<WinLogCollector>(api);
    const Config config(std::string_view("[winlog|bench]\nchannel = Security\ntags = {\"site\": \"eu\"}\n"));
    // The section written as winlog|bench is looked up as the nested path winlog.bench; get_child
    // throws if it is absent.
    session = std::make_unique<WinLogSession>(
        L"bench", collector->CreateAssembler(config.GetTree().get_child(L"winlog.bench"), L"winlog|bench"));
    // This order fixes the indexes of records, which the benchmark arguments rely on.
    for (const wchar_t* channel : {L"Security", L"Application"}) {
      EvtHandle subscription = 0;
      // The records were written before the subscription, so it has to start at the oldest one to
      // deliver them.
      api->Subscribe(signal, channel, L"*", 0, kEvtSubscribeStartAtOldestRecord, &subscription);
      std::vector<EvtHandle> handles(kRecords);
      uint32_t n = 0;
      api->Next(subscription, kRecords, handles.data(), 0, &n);
      // Drops the unused slots when fewer than 32 handles arrive; with n at 0 the vector ends up
      // empty.
      handles.resize(n);
      records.push_back(handles);
    }
  }
  ~Fixture() {
    // Handles are closed through api, so this precedes its reset. The folder goes last, with an
    // error code so that a failed removal does not throw from the destructor.
    for (const auto& handles : records)
      for (EvtHandle h : handles) api->Close(h);
    session.reset();
    collector.reset();
    api.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string dir;
  std::shared_ptr<EventLogApi> api;
  std::shared_ptr<WinLogCollector> collector;
  std::unique_ptr<WinLogSession> session;
  // A member because the subscriptions are given it and outlast the constructor; it is destroyed
  // after the destructor body has released api.
  WaitObject signal{false};
  std::vector<std::vector<EvtHandle>> records;  // [0] known publisher, [1] unknown
};

Fixture& Shared() {
  // Built on the first call, which the benchmarks make ahead of their timed loops, and destroyed
  // at program exit.
  static Fixture fixture;
  return fixture;
}

void BM_RenderAndCreateEvent(benchmark::State& state) {
  Fixture& f = Shared();
  const std::vector<EvtHandle>& records = f.records[static_cast<size_t>(state.range(0))];
  // An empty list would make the modulo in the loop divide by zero.
  if (records.empty()) {
    state.SkipWithError("no records");
    return;
  }
  WinEvtRenderContext context(*f.api);
  const EventAssembler::SourceAccessor accessor = [&](int32_t i, bool formatted) {
    return context.GetProperty(i, formatted);
  };
  size_t i = 0;
  for (auto _ : state) {
    // Cycles through the handles: with 32 records, iteration 32 renders record 0 again.
    context.RenderEvent(records[i++ % records.size()]);
    Event::Ptr event = f.session->CreateEvent(accessor);
    benchmark::DoNotOptimize(event);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "publisher with texts" : "unknown publisher");
}
// The argument is the index into Fixture::records.
BENCHMARK(BM_RenderAndCreateEvent)->Arg(0)->Arg(1);

// The same and the syslog line the transport writes for it.
void BM_RenderCreateAndSyslogLine(benchmark::State& state) {
  Fixture& f = Shared();
  const std::vector<EvtHandle>& records = f.records[0];
  WinEvtRenderContext context(*f.api);
  const EventAssembler::SourceAccessor accessor = [&](int32_t i, bool formatted) {
    return context.GetProperty(i, formatted);
  };
  // Record and line live outside the loop and are cleared on each pass, so one event's content
  // does not carry into the next and their storage can be reused.
  SyslogRecord record;
  std::string line;
  size_t i = 0;
  for (auto _ : state) {
    context.RenderEvent(records[i++ % records.size()]);
    Event::Ptr event = f.session->CreateEvent(accessor);
    record.Clear();
    line.clear();
    event->ConvertToSyslogMsg(record);
    WriteSyslogRecord(line, record);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderCreateAndSyslogLine);

}  // namespace
