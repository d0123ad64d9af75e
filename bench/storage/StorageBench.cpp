// Event queue throughput: batches of 32 events with one bookmark, read back and removed; and the delivery of
// a backlog stored before a start.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "common/core/Event.h"
#include "common/core/EventStats.h"
#include "common/storage/DbStorage.h"
#include "common/storage/EventQueue.h"
#include "common/utils/CollectionGate.h"
#include "common/utils/Utf8.h"

using namespace tqagent;

namespace {

// Both benchmarks drive an EventQueue over a DbStorage in a temporary directory named after the
// process id. The first times storing, reading back and removing events in turn; the second fills
// a store off the clock, reopens it and times its delivery alone. In both, events leave the queue
// through GetEvent, and the id of the last one read goes to RemoveOldEvents. Queue and storage are
// destroyed before their directory is deleted.
constexpr int kBatch = 32;
constexpr int kBatchesPerRound = 100;
// Ten batches of 32 make 320 events per drain, the same removal size as in the backlog benchmark.
// 100 batches divide evenly by 10, so the last batch of a round also triggers a drain.
constexpr int kBatchesPerDelivery = 10;

Event::Ptr MakeEvent(int n) {
  auto event = std::make_shared<Event>();
  event->SetText("2024-05-01 12:00:00 INFO request handled in 12 ms, status 200, id " + std::to_string(n));
  FieldMap fields;
  fields["hostname"] = FieldValue(Value(std::string("web-01")));
  fields["filepath"] = FieldValue(Value(std::string("/var/log/app.log")));
  event->SetFields(fields);
  return event;
}

void BM_QueueAddReadRemove(benchmark::State& state) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tq-storage-bench-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    // The enclosing block ends the life of queue and storage before remove_all deletes the
    // directory below them.
    auto storage = std::make_shared<DbStorage>(FromUtf8(dir.string()));
    storage->Init();
    storage->ApplyConfig(200, "off");  // the default [storage] settings
    auto stats = std::make_shared<EventStats>(60000, 5000);
    CollectionGate gate;
    EventQueue queue(storage, stats, &gate);

    std::string sample;
    MakeEvent(0)->Serialize(sample);
    int64_t events = 0;
    int counter = 0;
    std::vector<std::list<Event::Ptr>> batches(kBatchesPerRound);
    for (auto _ : state) {
      // Building the events stays off the clock; the timed part begins with AddEvents.
      state.PauseTiming();
      for (auto& batch : batches) {
        batch.clear();
        for (int i = 0; i < kBatch; ++i) batch.push_back(MakeEvent(++counter));
      }
      state.ResumeTiming();
      for (int b = 0; b < kBatchesPerRound; ++b) {
        // counter already stands at the round's last event, so positions run 3200 to 3299 in the
        // first round and 6400 to 6499 in the second: rising, with no repeats.
        const Bookmark bookmark("filelog", "app", "/var/log/app.log", std::to_string(counter + b));
        queue.AddEvents(batches[b], bookmark, bookmark);
        if ((b + 1) % kBatchesPerDelivery == 0) {
          int64_t last = 0;
          while (Event::Ptr e = queue.GetEvent()) last = e->GetId();
          queue.RemoveOldEvents(last);
        }
      }
      events += kBatch * kBatchesPerRound;
    }
    state.SetItemsProcessed(events);
    state.counters["record_bytes"] = static_cast<double>(sample.size());
  }
  std::filesystem::remove_all(dir);
}

// A start that delivers the backlog stored before it, in removals of 320 events as the syslog transport
// makes them: what its commits cost the delivery.
void BM_QueueDrainStoredBacklog(benchmark::State& state) {
  constexpr int kBacklogBatches = 1000;
  constexpr int kRemoval = 320;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tq-storage-bench-" + std::to_string(getpid()));
  int64_t events = 0;
  for (auto _ : state) {
    // Wiping, filling and reopening the store are all untimed.
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto stats = std::make_shared<EventStats>(60000, 5000);
    CollectionGate gate;
    {
      // This storage and its queue close at the end of the block, so the timed queue starts on a
      // freshly opened storage instead of one that has just taken the writes.
      auto storage = std::make_shared<DbStorage>(FromUtf8(dir.string()));
      storage->Init();
      EventQueue queue(storage, stats, &gate);
      for (int b = 0; b < kBacklogBatches; ++b) {
        std::list<Event::Ptr> batch;
        for (int i = 0; i < kBatch; ++i) batch.push_back(MakeEvent(b * kBatch + i));
        const Bookmark bookmark("filelog", "app", "/var/log/app.log", std::to_string(b));
        queue.AddEvents(batch, bookmark, bookmark);
      }
    }
    auto storage = std::make_shared<DbStorage>(FromUtf8(dir.string()));
    storage->Init();
    storage->ApplyConfig(200, "off");
    auto queue = std::make_unique<EventQueue>(storage, stats, &gate);
    state.ResumeTiming();
    for (;;) {
      int64_t last = 0;
      for (int i = 0; i < kRemoval; ++i) {
        Event::Ptr e = queue->GetEvent();
        // Leaves the inner loop only: a short last group still reaches RemoveOldEvents. With 32000
        // stored events there are 100 full groups, then a pass that reads nothing, keeps last at 0
        // and ends the outer loop.
        if (!e) break;
        last = e->GetId();
        ++events;
      }
      if (last == 0) break;
      queue->RemoveOldEvents(last);
    }
    // Teardown is untimed too, and the queue goes before its storage. Both must be gone before the
    // next iteration wipes the directory.
    state.PauseTiming();
    queue.reset();
    storage.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(events);
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_QueueAddReadRemove)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_QueueDrainStoredBacklog)->Unit(benchmark::kMillisecond)->MinTime(3.0);
