// Access-log lines through the executor, as the event assembler runs them: the built-in "clf" with
// its default format (time by detection), and a combined format with header fields and a time format.
#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>
#include <string>

#include "common/parsers/BuiltinParsers.h"
#include "common/parsers/ParserManager.h"

namespace {

using tqagent::ParserManager;

// Sets up a tree of parser, then combined, then its keys. The built-in parsers are registered
// before Configure because the section names clf as its base.
void ConfigureCombined() {
  tqagent::RegisterBuiltinParsers();
  ParserManager::Tree root;
  auto& parsers = root.push_back({L"parser", ParserManager::Tree()})->second;
  auto& section = parsers.push_back({L"combined", ParserManager::Tree()})->second;
  section.push_back({L"base_parser", ParserManager::Tree(L"clf")});
  // The raw strings are joined as they stand, so the blank at the end of the first one separates
  // %b from the quoted referer. The backslashes before the quotes are part of the format text.
  section.push_back({L"format", ParserManager::Tree(LR"(%h %l %u [%{%d/%b/%Y:%H:%M:%S}t %{%z}t] \"%r\" %>s %b )"
                                                    LR"(\"%{Referer}i\" \"%{User-Agent}i\")")});
  ParserManager::Configure(root);
}

void Run(benchmark::State& state, const wchar_t* parser, size_t fields, const std::string& line) {
  ConfigureCombined();
  const auto executor = ParserManager::GetParser(parser, L"");
  // One untimed pass checks the field count first, so that a line the parser cannot read ends as
  // an error and not as a fast result.
  if (!executor || executor->Execute(line).size() != fields) {
    state.SkipWithError("the line does not give every field");
    return;
  }
  for (auto _ : state) {
    auto map = executor->Execute(line);
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void BM_ClfDefaultFormat(benchmark::State& state) {
  Run(state, L"clf", 7,
      "203.0.113.17 - frank [17/Dec/2026:10:21:36 +0100] \"GET /api/v1/items/48213?page=2 HTTP/1.1\" 200 5120");
}
BENCHMARK(BM_ClfDefaultFormat);

void BM_ClfDefaultFormatEscapedRequest(benchmark::State& state) {
  // The request holds percent escapes, %C3%A9 and %20, and the same seven fields are expected as
  // for the plain request.
  Run(state, L"clf", 7,
      "203.0.113.17 - frank [17/Dec/2026:10:21:36 +0100] \"GET /search?q=caf%C3%A9%20menu HTTP/1.1\" 200 5120");
}
BENCHMARK(BM_ClfDefaultFormatEscapedRequest);

void BM_ClfCombinedByTimeFormat(benchmark::State& state) {
  // Expects two fields more than the default format, for the two quoted headers at the end of the
  // line.
  Run(state, L"combined", 9,
      "203.0.113.17 - frank [17/Dec/2026:10:21:36 +0100] \"GET /api/v1/items/48213?page=2 HTTP/1.1\" 200 5120 "
      "\"https://www.example.org/start\" \"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\"");
}
BENCHMARK(BM_ClfCombinedByTimeFormat);

}  // namespace
