// Reading log files: decode, cut at the default marker or an expression, make file-log events (no parser);
// CRC-64.
#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/assembly/EventAssembler.h"
#include "common/core/LogExtractor.h"
#include "common/flatlog/CRC64.h"
#include "common/flatlog/FLogEvent.h"
#include "common/flatlog/FLogStream.h"
#include "common/parsers/ParserManager.h"
#include "common/utils/Utf8.h"

using namespace tqagent;

namespace {

// With 120 bytes a line this makes a file of 24,000,000 bytes, read once in each iteration.
constexpr int kLines = 200000;

// 119 bytes and a line feed: 120 bytes a line.
const std::string kLine =
    "2024-03-05 10:01:02 INFO  [worker-7] request done: user=alice path=/api/v1/items status=200 time=12ms size=1534";

// The static is initialised by a lambda, so the file is written on the first call and later calls
// just return its path. A TMPDIR that is unset or empty gives /tmp.
const std::string& LogFile() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/tq-flatlog-bench.log";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::string line = kLine;
    // Fills the line with dots to exactly 119 bytes, which the byte count of 120 a line in
    // BM_ReadExtractAssemble relies on.
    line.resize(119, '.');
    for (int i = 0; i < kLines; ++i) out << line << '\n';
    return p;
  }();
  return path;
}

void BM_ReadExtractAssemble(benchmark::State& state) {
  const std::wstring path = FromUtf8(LogFile());
  EventAssembler assembler({}, {}, nullptr, {}, nullptr, nullptr);
  const std::string host = "bench-host";
  const std::string file = LogFile();
  size_t events = 0;
  // The callback holds references to events, file, host and assembler, so these are declared first
  // and outlive the extractor.
  LogExtractor extractor(L"^", [&](LogExtractor::Batch& texts, int64_t) {
    const auto now = boost::posix_time::microsec_clock::universal_time();
    for (const auto& t : texts) {
      Event::Ptr e;
      FLogEvent::Create(e, t, file, host, now, assembler);
      benchmark::DoNotOptimize(e);
      ++events;
    }
  });
  extractor.SetPartialWait(std::chrono::milliseconds(0));
  for (auto _ : state) {
    FLogTextStream in;
    in.OpenWithCharset(path, 0, L"UTF-8");
    extractor.Extract(in);
  }
  // Items are what the callback really received, while bytes are worked out from kLines and 120,
  // so a change to the line length must be made there too.
  state.SetItemsProcessed(events);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLines * 120);
}
BENCHMARK(BM_ReadExtractAssemble)->Unit(benchmark::kMillisecond);

// Arg 0: the default marker, found by a plain scan; 1: the usual stack-trace marker, through the matcher.
void BM_ReadExtract(benchmark::State& state) {
  const std::wstring path = FromUtf8(LogFile());
  size_t texts = 0;
  // Each line in the file begins with a digit, never with white space, so both markers accept the
  // same line starts.
  LogExtractor extractor(state.range(0) == 0 ? L"^" : L"^(?!\\s)",
                         [&](LogExtractor::Batch& b, int64_t) { texts += b.size(); });
  extractor.SetPartialWait(std::chrono::milliseconds(0));
  for (auto _ : state) {
    FLogTextStream in;
    in.OpenWithCharset(path, 0, L"UTF-8");
    extractor.Extract(in);
  }
  state.SetItemsProcessed(texts);
}
BENCHMARK(BM_ReadExtract)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CRC64(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), '\0');
  // The product is cut to one byte: index 2 gives 262, stored as 6. As 131 is odd, all 256 byte
  // values occur before the pattern repeats.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  for (auto _ : state) benchmark::DoNotOptimize(CRC64::Compute(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CRC64)->Arg(256)->Arg(1 << 20);

}  // namespace
