// Lines of about 200 bytes through the executor, as the event assembler runs them: the timestamp
// value parser as a field decoder, the syslog parser without a decoder and the automatic parser.
#include <benchmark/benchmark.h>

#include <boost/property_tree/ptree.hpp>
#include <string>

#include "common/parsers/BuiltinParsers.h"
#include "common/parsers/ParserManager.h"

namespace {

using tqagent::ParserManager;

// Fills a shorter line with x to 200 bytes; a longer one would be cut there. The lines passed in
// end with a blank, so the filler stands as a word of its own and does not stretch the last value.
std::string Padded(std::string line) {
  line.resize(200, 'x');
  return line;
}

// [parser|<name>] sections of (name, base, field_decoder, format).
void ConfigureDecoders() {
  // Registration comes before Configure, because the sections name the built-in ltsv and timestamp
  // as their bases.
  tqagent::RegisterBuiltinParsers();
  ParserManager::Tree root;
  auto& parsers = root.push_back({L"parser", ParserManager::Tree()})->second;
  // Appends one section and its keys below the parser node, so the tree matches what [parser|name]
  // sections would give.
  auto add = [&parsers](const wchar_t* name, std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> keys) {
    auto& section = parsers.push_back({name, ParserManager::Tree()})->second;
    for (const auto& [key, value] : keys) section.push_back({key, ParserManager::Tree(value)});
  };
  // The decoder is JSON text with a field name on the left and the parser for its value on the
  // right. Here both are called timestamp; in "formatted" the right side names the section
  // "dotted".
  add(L"detected", {{L"base_parser", L"ltsv"}, {L"field_decoder", LR"({"timestamp":"timestamp"})"}});
  add(L"dotted", {{L"base_parser", L"timestamp"}, {L"format", L"%d.%m.%Y %H:%M:%S%f"}});
  add(L"formatted", {{L"base_parser", L"ltsv"}, {L"field_decoder", LR"({"timestamp":"dotted"})"}});
  ParserManager::Configure(root);
}

void Run(benchmark::State& state, const wchar_t* parser, const std::string& line) {
  ConfigureDecoders();
  const auto executor = ParserManager::GetParser(parser, L"");
  // Checked once before the timing, so that a missing parser or a line without the field is
  // reported as an error. The test asks for the name, not for a certain value.
  if (!executor || executor->Execute(line).count("timestamp") == 0) {
    state.SkipWithError("the line gives no timestamp");
    return;
  }
  for (auto _ : state) {
    auto fields = executor->Execute(line);
    benchmark::DoNotOptimize(fields);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void BM_TimestampDetected(benchmark::State& state) {
  // The tab ends the timestamp field, so the filler goes into msg and the time value stays as
  // written.
  Run(state, L"detected", Padded("timestamp:2024-05-01 12:34:56.789+0200\tmsg:GET /index.html 200 5120 "));
}
BENCHMARK(BM_TimestampDetected);

void BM_TimestampNamedDateDetected(benchmark::State& state) {
  Run(state, L"detected", Padded("timestamp:Wed May  1 12:34:56 2024\tmsg:GET /index.html 200 5120 "));
}
BENCHMARK(BM_TimestampNamedDateDetected);

void BM_TimestampByFormat(benchmark::State& state) {
  Run(state, L"formatted", Padded("timestamp:01.05.2024 12:34:56.789\tmsg:GET /index.html 200 5120 "));
}
BENCHMARK(BM_TimestampByFormat);

void BM_SyslogLine(benchmark::State& state) {
  Run(state, L"syslog",
      Padded("May  1 12:34:56 web01.example.com sshd[23145]: Accepted publickey for deploy from 10.20.30.40 port "
             "52222 ssh2: RSA SHA256:AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefg "));
}
BENCHMARK(BM_SyslogLine);

void BM_AutoLine(benchmark::State& state) {
  Run(state, L"auto",
      Padded("2024-05-01 12:34:56.789 INFO user=deploy action=login src=10.20.30.40 dst=10.20.30.41 port=52222 "
             "proto=ssh2 method=publickey result=success session=8f3a2c1d duration=0.012 msg=\"login ok\" "));
}
BENCHMARK(BM_AutoLine);

void BM_AutoLineTimestampInside(benchmark::State& state) {
  // The date stands in brackets in the middle of the line, so the parser cannot find it by looking
  // at the start alone.
  Run(state, L"auto",
      Padded("host=web01.example.com pid=23145 level=info [Wed May  1 12:34:56 2024] user=deploy action=login "
             "src=10.20.30.40 port=52222 result=success "));
}
BENCHMARK(BM_AutoLineTimestampInside);

}  // namespace
