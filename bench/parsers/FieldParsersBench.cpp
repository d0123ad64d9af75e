// Lines of about 200 bytes through the executor, as the event assembler runs them: csv, kvp with
// a key list and with "*", json of ten members, and an anchored regex with five groups, over ASCII
// and over non-ASCII text. Then two JSON lines of 16 KB: 2,730 nested arrays around 5,462 numbers,
// and a flat array of 8,000 numbers.
#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/parsers/BuiltinParsers.h"
#include "common/parsers/JSONParser.h"
#include "common/parsers/ParserManager.h"
#include "common/parsers/ParserRegistry.h"

namespace {

using Options = std::vector<std::pair<std::wstring, std::wstring>>;

// The built-in parsers, and json whatever its feature gate says.
void RegisterParsers() {
  tqagent::RegisterBuiltinParsers();
  // Registers json by hand only when the lookup finds none, so a parser that is already there is
  // not registered twice.
  if (!tqagent::ParserRegistry::Find(L"json")) {
    tqagent::ParserRegistry::Register(std::make_shared<tqagent::JSONParser>(), L"json");
  }
}

// One user parser "p" derived from `base`; null when it cannot be used.
std::unique_ptr<tqagent::ParseExecutor> Executor(const std::wstring& base, const Options& options) {
  RegisterParsers();
  tqagent::ParserManager::Tree root;
  // A property tree path is split at dots by default; with '|' as the separator the path makes a
  // node p below a node parser. The returned reference points into root, so it is filled before
  // Configure reads the tree.
  auto& section = root.put_child(tqagent::ParserManager::Tree::path_type(L"parser|p", L'|'), {});
  section.put(L"base_parser", base);
  for (const auto& [key, value] : options) section.put(key, value);
  tqagent::ParserManager::Configure(root);
  return tqagent::ParserManager::GetParser(L"p", L"");
}

// The largest size_t, a count that no result can have, so it can stand for "do not check".
constexpr size_t kAnyCount = ~size_t{0};

// Takes a plain pointer: the benchmark that calls it keeps the unique_ptr until the run is over. A
// null executor must return at once, because the next check already calls through it.
void Run(benchmark::State& state, const tqagent::ParseExecutor* executor, const std::string& line, size_t fields) {
  if (!executor) {
    state.SkipWithError("the parser cannot be used");
    return;
  }
  // No return is needed here: once SkipWithError has been called, the loop over state makes no
  // pass.
  if (fields != kAnyCount && executor->Execute(line).size() != fields) state.SkipWithError("unexpected fields");
  for (auto _ : state) {
    // The result lives inside the loop, so freeing the fields is timed along with making them.
    auto result = executor->Execute(line);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void BM_CsvExecute(benchmark::State& state) {
  // Ten column names for ten values. The agent value is in quotes.
  const auto executor = Executor(L"csv", {{L"fields", L"time,host,ip,method,path,status,size,referer,agent,reqtime"}});
  const std::string line =
      "2024-05-01T12:34:56+0000,web01.example.com,10.1.2.3,GET,/shop/items/index.html?id=42&page=7,200,5120,"
      "https://www.example.com/start,\"Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101\",0.012";
  Run(state, executor.get(), line, 10);
}
BENCHMARK(BM_CsvExecute);

const std::string kPairs =
    "time=2024-05-01T12:34:56+0000 host=web01.example.com ip=10.1.2.3 method=GET path=/shop/index.html "
    "status=200 size=5120 agent=\"Mozilla/5.0 (X11; Linux x86_64)\" reqtime=0.012 vhost=www.example.com";

void BM_KvpListExecute(benchmark::State& state) {
  // One name is written Status while the line has status=200. All five fields are expected, so the
  // run counts on names matching whatever their case.
  const auto executor = Executor(L"kvp", {{L"fields", L"host,Status,size,path,reqtime"}});
  Run(state, executor.get(), kPairs, 5);
}
BENCHMARK(BM_KvpListExecute);

void BM_KvpAllExecute(benchmark::State& state) {
  // The star asks for every pair, and kPairs holds ten, from time to vhost.
  const auto executor = Executor(L"kvp", {{L"fields", L"*"}});
  Run(state, executor.get(), kPairs, 10);
}
BENCHMARK(BM_KvpAllExecute);

void BM_JsonExecute(benchmark::State& state) {
  const auto executor = Executor(L"json", {});
  const std::string line =
      R"({"time":"2024-05-01T12:34:56+0000","host":"web01.example.com","ip":"10.1.2.3","method":"GET",)"
      R"("path":"/shop/index.html","status":200,"size":5120,"agent":"Mozilla/5.0","reqtime":0.012,"ok":true})";
  Run(state, executor.get(), line, 10);
}
BENCHMARK(BM_JsonExecute);

// The delimiter "re" is needed because the pattern itself contains a parenthesis followed by a
// quote, which would end a plain raw string. The pattern is tied to the start of the line but not
// to its end, so size, referer and agent may follow unmatched. Five named groups give the five
// expected fields.
const wchar_t kAccessLogFormat[] =
    LR"re(^(?<ip>\S+) \S+ (?<user>\S+) \[(?<time>[^\]]+)\] "(?<request>[^"]*)" (?<status>\d+))re";

void BM_RegexExecute(benchmark::State& state) {
  const auto executor = Executor(L"regex", {{L"format", kAccessLogFormat}});
  const std::string line =
      "10.1.2.3 - frank [01/May/2024:12:34:56 +0000] \"GET /shop/items/index.html?id=42&page=7 HTTP/1.1\" 200 5120 "
      "\"https://www.example.com/start\" \"Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101\"";
  Run(state, executor.get(), line, 5);
}
BENCHMARK(BM_RegexExecute);

void BM_RegexExecuteNonAscii(benchmark::State& state) {
  const auto executor = Executor(L"regex", {{L"format", kAccessLogFormat}});
  // The literal is split after some escapes because a hex escape takes in every hex digit that
  // follows: without the break, \xA9 and the d after it would be read as one number.
  const std::string line =
      "10.1.2.3 - fr\xC3\xA9"
      "d\xC3\xA9ric [01/May/2024:12:34:56 +0000] \"GET /boutique/caf\xC3\xA9/cr\xC3\xA8me.html?"
      "q=\xE2\x82\xAC"
      "42 HTTP/1.1\" 200 5120 \"https://www.example.com/d\xC3\xA9part\" \"Mozilla/5.0 (X11; Linux "
      "x86_64; rv:125.0) Gecko/20100101\"";
  Run(state, executor.get(), line, 5);
}
BENCHMARK(BM_RegexExecuteNonAscii);

void BM_JsonNestedArrays16k(benchmark::State& state) {
  const auto executor = Executor(L"json", {});
  // 2,730 opening brackets, 10,923 bytes of numbers and commas and 2,730 closing brackets make
  // 16,383 bytes. All the numbers sit in the innermost array.
  std::string line(2730, '[');
  for (int i = 0; i < 5462; ++i) line += i == 0 ? "1" : ",1";
  line.append(2730, ']');
  Run(state, executor.get(), line, kAnyCount);
}
BENCHMARK(BM_JsonNestedArrays16k)->Unit(benchmark::kMillisecond);

void BM_JsonFlatArray8000(benchmark::State& state) {
  const auto executor = Executor(L"json", {});
  std::string line = "[";
  // The first number has no comma before it, so the array is valid JSON: 8,000 digits, 7,999
  // commas and two brackets, 16,001 bytes. One field is expected for each number.
  for (int i = 0; i < 8000; ++i) line += i == 0 ? "1" : ",1";
  line += "]";
  Run(state, executor.get(), line, 8000);
}
BENCHMARK(BM_JsonFlatArray8000)->Unit(benchmark::kMillisecond);

}  // namespace
