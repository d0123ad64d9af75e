// One logging statement into the log file: formatting, escaping and the write, with the heap
// allocations each record costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace tqagent;

namespace {

// A folder of its own for the files, removed at the end.
class LogFolder {
 public:
  LogFolder() {
    std::string pattern = "/tmp/tqbench-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
    Logger::Init(FromUtf8(path_ + "/log"), L"bench");
  }
  ~LogFolder() {
    Logger::Shutdown();
    std::filesystem::remove_all(path_);
  }

 private:
  std::string path_;
};

void LogAnnouncement(benchmark::State& state, const std::wstring& name) {
  LogFolder folder;
  const std::wstring path = L"/var/log/application/web-frontend/" + name;
  TQ_LOG(trace) << L"A new log file came into vision: " << path;  // opens the file
  const uint64_t before = g_allocations.load();
  for (auto _ : state) TQ_LOG(trace) << L"A new log file came into vision: " << path;
  state.counters["allocs/record"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

void BM_LogRecord_Plain(benchmark::State& state) { LogAnnouncement(state, L"access-2024-03-05.log"); }
BENCHMARK(BM_LogRecord_Plain);

void BM_LogRecord_Escaped(benchmark::State& state) { LogAnnouncement(state, L"a\nid -u > x #\r.log"); }
BENCHMARK(BM_LogRecord_Escaped);

}  // namespace
