// File-name masks: a short name, and long names of many separators under masks of several stars, as
// a watched folder may hold them.
#include <benchmark/benchmark.h>

#include <string>

#include "common/flatlog/FLogConfig.h"

using namespace tqagent;

namespace {

std::wstring Repeat(const std::wstring& unit, size_t count) {
  std::wstring text;
  for (size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// Arg 0: "app.log" under "*.log"; 1: a 251-character name that "app_*_*_*.log" takes; 2: a 253-character
// name that "*_*_*_*.log" refuses only after trying its stars. All with the default archive exclusions.
void BM_FileNameFilter(benchmark::State& state) {
  struct Case {
    std::wstring include;
    std::wstring name;
  };
  const Case cases[] = {
      {L"*.log", L"app.log"},
      {L"app_*_*_*.log", L"app_" + Repeat(L"2026_12_18_", 22) + L"x.log"},
      {L"*_*_*_*.log", Repeat(L"ab_", 83) + L".txt"},
  };
  const Case& c = cases[state.range(0)];
  const FileNameFilter filter(c.include, L";*.zip;*.gz;*.bz2;*.7z");
  for (auto _ : state) benchmark::DoNotOptimize(filter.Match(c.name));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileNameFilter)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
