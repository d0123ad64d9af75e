// The per-event path: build, store and read back, and both outgoing forms.
#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/core/Event.h"
#include "common/core/JsonMsg.h"
#include "common/core/Serializer.h"
#include "common/core/SyslogRecord.h"

using namespace tqagent;

namespace {

// 120 bytes.
const std::string kText =
    "2024-03-05 10:01:02 INFO  [worker-7] request done: user=alice path=/api/v1/items status=200 time=12ms size=1534 "
    "ok";

// Builds a new event on each call: the text first, then three fields gathered in a local map and
// handed over by one SetFields. BM_CreateEvent times this whole function; the other benchmarks
// call it once before their loop, so building costs them nothing.
Event::Ptr MakeEvent() {
  auto event = std::make_shared<Event>();
  event->SetText(kText);
  FieldMap fields;
  fields.emplace("timestamp", FieldValue(Value(boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                                                        boost::posix_time::time_duration(10, 1, 2)))));
  fields.emplace("hostname", FieldValue(Value("build-host-01")));
  fields.emplace("status", FieldValue(Value(int64_t{200}), 89, 3));
  event->SetFields(fields);
  return event;
}

void BM_CreateEvent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MakeEvent());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateEvent);

void BM_SerializeDeserialize(benchmark::State& state) {
  const Event::Ptr event = MakeEvent();
  std::string buffer;
  for (auto _ : state) {
    // Emptying the string instead of making a new one lets it keep the memory it has grown to, and
    // it leaves just one event in the buffer for the reader.
    buffer.clear();
    event->Serialize(buffer);
    // The reader is made after Serialize has filled the buffer, and anew in each pass, so that it
    // starts at the first byte again.
    BinaryReader reader(buffer);
    benchmark::DoNotOptimize(DeserializeEvent(reader, 1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerializeDeserialize);

void BM_JsonForm(benchmark::State& state) {
  const Event::Ptr event = MakeEvent();
  JsonMsg msg;
  for (auto _ : state) {
    msg.Clear();
    event->ConvertToJsonMsg(msg);
    benchmark::DoNotOptimize(msg.ToString());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonForm);

// Filled the way the file-log event fills it.
void BM_SyslogForm(benchmark::State& state) {
  const Event::Ptr event = MakeEvent();
  std::string line;
  for (auto _ : state) {
    // Declared inside the loop so that sdParams starts empty. A record kept across passes would
    // gain another set of parameters each time, and the line would grow with the iteration count.
    SyslogRecord record;
    record.facility = 1;
    record.severity = 6;
    record.message = event->GetText();
    for (const auto& [name, field] : event->GetFields()) {
      if (name == kFieldTimestamp) {
        record.timestamp = field.value.ToTime();
      } else if (name == kFieldHostname) {
        record.hostname = ValueToSyslogText(field.value);
      } else {
        record.sdParams.emplace_back(name, field.value.ToString());
      }
    }
    line.clear();
    WriteSyslogRecord(line, record);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyslogForm);

}  // namespace
