// The periodic statistics text of the agent's log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace tqagent {

class DbStorage;
class EventStats;

// The process's CPU use between two reports, and the times the reports are paced by.
class CpuMeter {
 public:
  using Clock = std::function<int64_t()>;  // nanoseconds

  // Defaults: the monotonic clock and the process's user plus system time.
  CpuMeter(Clock wallClock = Clock(), Clock cpuClock = Clock());

  // Percent of one processor used since the last call (or the construction).
  double GetCpuUsage();
  int64_t Now() const { return wall_(); }
  int64_t LastReportNs() const { return lastReportNs_.load(); }
  void SetLastReportNs(int64_t ns) { lastReportNs_ = ns; }
  int64_t StartNs() const { return startNs_; }

 private:
  Clock wall_;
  Clock cpu_;
  int64_t timerWallNs_;
  int64_t timerCpuNs_;
  std::atomic<int64_t> lastReportNs_;
  int64_t startNs_;
};

// Bytes of every file below the folder; unreadable entries are skipped, a failing walk ends early.
uint64_t GetFolderDiskUsage(const std::wstring& folder);

struct StatusReportSources {
  CpuMeter* meter = nullptr;
  // The transport's URL, or "no connection".
  std::wstring connection = L"no connection";
  EventStats* stats = nullptr;   // none: counts read 0
  DbStorage* storage = nullptr;  // none: size reads 0
  std::wstring dataDirectory;
  std::wstring logDirectory;  // empty: the logging facility's folder
  std::wstring collectionState;
  std::wstring agentUid;
  std::function<std::wstring()> machineUuid;  // default: uncached system query
  std::function<std::string()> hostName;      // default: GetHostName
  unsigned hardwareThreads = 0;               // 0: the machine's
};

// Restarts the CPU measurement, moves the last report time and starts a new counter period. Its lines
// end with the logger's own line break.
std::wstring FormatStatusReport(const StatusReportSources& sources);
void LogStatusReport(const StatusReportSources& sources);

}  // namespace tqagent
