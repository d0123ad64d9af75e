// LTSV lines of 200 bytes through the executor, as the event assembler runs them.
#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>
#include <string>

#include "common/parsers/BuiltinParsers.h"
#include "common/parsers/ParserManager.h"

namespace {

// The literal has 187 bytes, and resize adds thirteen x characters. They lengthen the last value,
// vhost, and add no field, since a new one would need a tab.
std::string Line200() {
  std::string line =
      "time:2024-05-01T12:34:56+0000\thost:web01.example.com\tforwardedfor:10.1.2.3\treq:GET /index.html "
      "HTTP/1.1\tstatus:200\tsize:5120\treferer:-\tua:Mozilla/5.0\treqtime:0.012\tapptime:0.010\tvhost:www";
  line.resize(200, 'x');
  return line;
}

void BM_LtsvExecute(benchmark::State& state) {
  tqagent::RegisterBuiltinParsers();
  // Configures with an empty tree, so no parser section is defined and the name ltsv can only mean
  // the built-in parser.
  tqagent::ParserManager::Configure(tqagent::ParserManager::Tree());
  const auto executor = tqagent::ParserManager::GetParser(L"ltsv", L"");
  const std::string line = Line200();
  for (auto _ : state) {
    auto fields = executor->Execute(line);
    benchmark::DoNotOptimize(fields);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_LtsvExecute);

}  // namespace
