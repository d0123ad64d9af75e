/*
 * Builds the multi-line statistics text for the agent's trace log. FormatStatusReport gathers
 * event counters, CPU use, folder sizes and identity strings, then joins them into labelled lines,
 * and LogStatusReport hands the result to the logger. The meter passed in carries state from one
 * report to the next, so producing a report also sets the starting point of the following one.
 * Missing counters or storage show as zeros, and a failed machine ID query becomes part of the
 * text.
 */
#include "daemon/StatusReport.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/core/EventStats.h"
#include "common/storage/DbStorage.h"
#include "common/utils/HostName.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/StringUtils.h"
#include "common/utils/SystemInfo.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// User and system time are added, so several busy threads can make this advance faster than the
// wall clock. A failed query reads as 0.
int64_t ProcessCpuNs() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto ns = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_usec * 1000LL; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Hours (at least two digits, no days), minutes, seconds, and microseconds when not zero.
std::wstring FormatUpTime(int64_t ms) {
  // Hours are not reduced modulo 24. For example, 90061005 ms gives 25 hours, 1 minute, 1 second
  // and 5 ms, printed as 25:01:01.005000.
  const int64_t hours = ms / 3600000;
  const int minutes = static_cast<int>(ms / 60000 % 60);
  const int seconds = static_cast<int>(ms / 1000 % 60);
  const int millis = static_cast<int>(ms % 1000);
  char text[64];
  std::snprintf(text, sizeof text, "%02lld:%02d:%02d", static_cast<long long>(hours), minutes, seconds);
  std::string out = text;
  if (millis != 0) {
    std::snprintf(text, sizeof text, ".%06d", millis * 1000);
    out += text;
  }
  return FromUtf8(out);
}

std::wstring Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return FromUtf8(text);
}

std::wstring Grouped(uint64_t value) { return FromUtf8(FormatThousands(static_cast<int64_t>(value))); }

}  // namespace

// An empty clock is replaced by its default. The initializers read wall_ and cpu_, so those two
// must stay declared before the time fields. The report and start times copy the first wall
// reading, so all intervals begin at the same instant.
CpuMeter::CpuMeter(Clock wallClock, Clock cpuClock)
    : wall_(wallClock ? std::move(wallClock) : Clock(&MonotonicNowNs)),
      cpu_(cpuClock ? std::move(cpuClock) : Clock(&ProcessCpuNs)),
      timerWallNs_(wall_()),
      timerCpuNs_(cpu_()),
      lastReportNs_(timerWallNs_),
      startNs_(timerWallNs_) {}

// Half a second of CPU time over one second of wall time gives 50, and two fully busy threads give
// about 200.
double CpuMeter::GetCpuUsage() {
  const int64_t wallNow = wall_();
  const int64_t cpuNow = cpu_();
  const int64_t wall = wallNow - timerWallNs_;
  // Without elapsed time there is nothing to divide by. The old starting point is kept, so the
  // next call covers the whole span.
  if (wall <= 0) return 0;
  const double usage = static_cast<double>(cpuNow - timerCpuNs_) * 100.0 / static_cast<double>(wall);
  timerWallNs_ = wallNow;
  timerCpuNs_ = cpuNow;
  return usage;
}

uint64_t GetFolderDiskUsage(const std::wstring& folder) {
  namespace fs = std::filesystem;
  uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(fs::path(ToUtf8(folder)), ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Errors of a single entry are kept apart from ec, because the loop stops as soon as ec is
    // set.
    std::error_code entryError;
    if (it->is_directory(entryError)) continue;
    const uintmax_t size = it->file_size(entryError);
    if (!entryError) total += size;
  }
  return total;
}

std::wstring FormatStatusReport(const StatusReportSources& s) {
  uint64_t collected = 0;
  uint64_t sent = 0;
  uint64_t dropped = 0;
  double rate = 0;
  if (s.stats) {
    boost::posix_time::ptime since;
    s.stats->GetSnapshot(since, sent, dropped, rate);
    collected = s.stats->GetCollected();
  }

  // hardware_concurrency may return 0 when the count is unknown, so at least one processor is
  // assumed.
  const unsigned threads =
      s.hardwareThreads != 0 ? s.hardwareThreads : std::max(1u, std::thread::hardware_concurrency());
  const double maxCpu = 100.0 * threads;
  double cpu = s.meter->GetCpuUsage();
  // Anything smaller would round to 0.0 at one decimal; setting it to 0 makes the line print a
  // plain 0.
  if (cpu < 0.05) cpu = 0;
  if (cpu > maxCpu) cpu = maxCpu;

  // The log folder is added below only when the data folder is not a prefix of its path, so nested
  // logs are not counted twice.
  uint64_t disk = GetFolderDiskUsage(s.dataDirectory);
  const std::wstring logDirectory = s.logDirectory.empty() ? Logger::GetLogDirectory() : s.logDirectory;
  // Compared exactly: on this system, paths that differ in letter case name different folders.
  if (!IsPathPrefix(s.dataDirectory, logDirectory)) disk += GetFolderDiskUsage(logDirectory);

  const int64_t now = s.meter->Now();
  // The interval must be taken before the last report time is moved to now.
  const int64_t seconds = (now - s.meter->LastReportNs()) / 1000000000;
  s.meter->SetLastReportNs(now);

  std::wstring machineUid;
  try {
    machineUid = s.machineUuid ? s.machineUuid() : QueryMachineUuid();
  } catch (const std::exception& e) {
    // The failure text takes the place of the ID, so the rest of the report is still produced.
    machineUid = L"Failed to get machine ID: " + FromUtf8(e.what());
  }
  const int64_t upMs = (now - s.meter->StartNs()) / 1000000;
  const std::string host = s.hostName ? s.hostName() : GetHostName();

  const wchar_t end = Logger::kLineBreak;
  std::wstring text;
  text += L"    Agent Up Time " + FormatUpTime(upMs) + end;
  text += L"    Observed Events : " + Grouped(collected + dropped) +
          L"\t (total events seen for all log sources since Agent started or changed server)" + end;
  text += L"    Collected Events: " + Grouped(collected) + L"\t (=Observed-Dropped)" + end;
  text += L"    Sent Events     : " + Grouped(sent) + L"\t (delivered to destination server)" + end;
  text += L"    Dropped Events  : " + Grouped(dropped) +
          L"\t (dropped due to local storage overflow or rejected by the server)" + end;
  text += L"    Collection State: " + s.collectionState + end;
  text += L"    Sending Rate    : " + Fixed(rate, 2) + L" EPS (average for last minute)" + end;
  text += L"    DB File Size    : " + Grouped(s.storage ? s.storage->GetStorageSize() : 0) + L" bytes" + end;
  text += L"    CPU Usage       : " + Fixed(cpu, cpu == 0 ? 0 : 1) + L"% (average for last " +
          std::to_wstring(seconds) + L" seconds, from total available of " + Fixed(maxCpu, 0) + L"%)" + end;
  text += L"    Connection      : " + s.connection + end;
  text += L"    Hostname (FQDN) : " + FromUtf8(host) + end;
  text += L"    Disk Space Used : " + Grouped(disk) + L" bytes" + end;
  text += L"    Machine UID     : " + machineUid + end;
  text += L"    Agent UID       : " + s.agentUid + end;
  text += end;
  // The counters' table is the program's own text: its line ends are the log's.
  for (wchar_t c : FromUtf8(GetPerfCountersReport())) text += c == L'\n' ? end : c;
  return text;
}

void LogStatusReport(const StatusReportSources& sources) { TQ_LOG(trace) << FormatStatusReport(sources); }

}  // namespace tqagent
