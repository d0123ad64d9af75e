/*
 * Keeps a process-wide table of named counters and timers and prints it as a text report. Counters
 * enter the registry when constructed and leave it when destroyed. A report walks the registry in
 * name order, formats each counter and then resets it, so it covers the time since the report
 * before. A counter holds the figures of the current period apart from those of finished periods,
 * and Reset folds the first into the second. The registry mutex is taken before a counter's own
 * mutex, never the other way round.
 */
#include "common/utils/PerfCounter.h"

#include <cstdio>
#include <locale>
#include <map>
#include <sstream>

#include "common/utils/Logger.h"

namespace tqagent {

namespace misc {

class Thousands_numpunct : public std::numpunct<char> {
 protected:
  char do_thousands_sep() const override { return ','; }
  // The string holds group sizes as character codes, and the last size repeats: groups of three
  // digits to the left end, so 9876543210 prints as 9,876,543,210.
  std::string do_grouping() const override { return "\3"; }
};

}  // namespace misc

namespace {

struct Registry {
  // Sorted by name, which gives the report its row order. The pointers are not owned.
  std::map<std::string, PerfCounter*> counters;
  // Monotonic time at which the registry was created or the last report was made.
  int64_t periodStartNs = 0;
};

// Counters are mostly function-local statics destroyed at exit in any order: the mutex is
// never destroyed and the registry lives exactly as long as some counter does.
std::mutex& RegistryMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}
Registry* g_registry = nullptr;

const char kHeaderRow[] =
    "                                             count     min(us)     max(us)     avg(us)      total(us)"
    "         count      min(us)      max(us)      avg(us)       total(us)";
const char kInternalTitle[] =
    "\n\n    Internal Debug Counters -------------------------------------------------------------------------"
    "    -----------------------------------------------------------------";
const char kFooter[] =
    "\n    -------------------------------------------------------------------------------------------------"
    "    -----------------------------------------------------------------";

}  // namespace

void RegisterPerfCounter(PerfCounter* counter, const std::string& name) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  if (!g_registry) {
    g_registry = new Registry;
    g_registry->periodStartNs = MonotonicNowNs();
  }
  std::string unique = name;
  // emplace changes nothing when the key exists, so the loop tries numbered names until one is
  // free.
  for (int n = 2; !g_registry->counters.emplace(unique, counter).second; ++n) unique = name + " " + std::to_string(n);
  // The name kept must be the map key, since UnregisterPerfCounter looks the counter up by it.
  counter->name_ = unique;
}

void UnregisterPerfCounter(PerfCounter* counter) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // The destructors of a subclass and of the base both call this, so the second call may find the
  // registry already deleted.
  if (!g_registry) return;
  const auto it = g_registry->counters.find(counter->GetName());
  // Between those two calls another counter may have taken the freed name; comparing the pointer
  // keeps it from being erased.
  if (it != g_registry->counters.end() && it->second == counter) g_registry->counters.erase(it);
  if (g_registry->counters.empty()) {
    delete g_registry;
    g_registry = nullptr;
  }
}

PerfCounter::PerfCounter(const std::string& name, bool internal) : internal_(internal) {
  RegisterPerfCounter(this, name);
}

PerfCounter::~PerfCounter() { UnregisterPerfCounter(this); }

uint64_t SimpleCounter::Increment() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++current_;
}

void SimpleCounter::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  cumulative_ += current_;
  current_ = 0;
}

std::string SimpleCounter::Format() {
  std::lock_guard<std::mutex> lock(mutex_);
  char line[512];
  // The time columns stay blank. The cumulative figure adds current_ because the report formats
  // before it resets.
  std::snprintf(line, sizeof line, "%-36s %9s                                                  %15s", GetName().c_str(),
                FormatThousands(static_cast<int64_t>(current_)).c_str(),
                FormatThousands(static_cast<int64_t>(cumulative_ + current_)).c_str());
  return line;
}

// A Stats without samples has the largest int64_t as min and zeros elsewhere, so merging it
// changes nothing.
void TimeCounter::Stats::Merge(const Stats& other) {
  if (other.min < min) min = other.min;
  if (other.max > max) max = other.max;
  total += other.total;
  count += other.count;
}

void TimeCounter::AddSample(int64_t nanoseconds) {
  int64_t seen = min_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this value is stored or another thread
  // has stored one at least as small.
  while (nanoseconds < seen && !min_.compare_exchange_weak(seen, nanoseconds, std::memory_order_relaxed)) {
  }
  seen = max_.load(std::memory_order_relaxed);
  while (nanoseconds > seen && !max_.compare_exchange_weak(seen, nanoseconds, std::memory_order_relaxed)) {
  }
  total_.fetch_add(nanoseconds, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

TimeCounter::Stats TimeCounter::Current() const {
  Stats s;
  s.min = min_.load(std::memory_order_relaxed);
  s.max = max_.load(std::memory_order_relaxed);
  s.total = total_.load(std::memory_order_relaxed);
  s.count = count_.load(std::memory_order_relaxed);
  return s;
}

TimeCounter::Stats TimeCounter::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  Stats all = finished_;
  all.Merge(Current());
  return all;
}

void TimeCounter::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  Stats ended;
  // Exchange reads and clears in one step; a load followed by a store would drop samples added
  // between the two.
  ended.min = min_.exchange(std::numeric_limits<int64_t>::max(), std::memory_order_relaxed);
  ended.max = max_.exchange(0, std::memory_order_relaxed);
  ended.total = total_.exchange(0, std::memory_order_relaxed);
  ended.count = count_.exchange(0, std::memory_order_relaxed);
  finished_.Merge(ended);
}

std::string TimeCounter::Format() {
  std::lock_guard<std::mutex> lock(mutex_);
  const Stats current = Current();
  // Merged here rather than through Snapshot, which would lock the non-recursive mutex_ a second
  // time. Both halves of the row also use the same reading of the current period.
  Stats all = finished_;
  all.Merge(current);
  // Without samples min is still its huge starting value, so the cell is left blank; the other
  // columns print 0.
  const auto minText = [](const Stats& s) { return s.count == 0 ? std::string() : FormatMicros(s.min); };
  char line[512];
  std::snprintf(line, sizeof line, "%-36s %9s %11s %11s %11s %14s    %10s %12s %12s %12s %15s", GetName().c_str(),
                FormatThousands(static_cast<int64_t>(current.count)).c_str(), minText(current).c_str(),
                FormatMicros(current.max).c_str(), FormatMicros(current.Average()).c_str(),
                FormatMicros(current.total).c_str(), FormatThousands(static_cast<int64_t>(all.count)).c_str(),
                minText(all).c_str(), FormatMicros(all.max).c_str(), FormatMicros(all.Average()).c_str(),
                FormatMicros(all.total).c_str());
  return line;
}

ScopedTimer::ScopedTimer(TimeCounter& counter) : counter_(counter), startNs_(MonotonicNowNs()) {}

ScopedTimer::~ScopedTimer() { counter_.AddSample(MonotonicNowNs() - startNs_); }

std::string GetPerfCountersReport() { return GetPerfCountersReport(MonotonicNowNs()); }

std::string GetPerfCountersReport(int64_t nowNs) {
  // Held for the whole report: unregistering needs this mutex, so a counter cannot go away while
  // its pointer is in use here.
  std::lock_guard<std::mutex> lock(RegistryMutex());
  if (!g_registry) return "Stats: no time counters available";

  char title[256];
  // Whole seconds, cut off: a period of 59,900,000,000 ns shows as 59.
  std::snprintf(title, sizeof title,
                "    Performance Counters ------------------------------ For Last %3d seconds "
                "------------------------    -------------------------- Cumulative ---------------------------\n",
                static_cast<int>((nowNs - g_registry->periodStartNs) / 1000000000));
  std::string report = title;
  report += kHeaderRow;
  for (const auto& [name, counter] : g_registry->counters) {
    if (!counter->IsInternal()) report.append("\n    ").append(counter->Format());
  }
  report += kInternalTitle;
  for (const auto& [name, counter] : g_registry->counters) {
    if (counter->IsInternal()) report.append("\n    ").append(counter->Format());
  }
  report += kFooter;

  g_registry->periodStartNs = nowNs;
  for (const auto& [name, counter] : g_registry->counters) counter->Reset();
  return report;
}

std::string FormatThousands(int64_t value) {
  // Built once. The locale owns the facet and deletes it, so it must come from new.
  static const std::locale locale(std::locale::classic(), new misc::Thousands_numpunct);
  std::ostringstream out;
  out.imbue(locale);
  out << value;
  return out.str();
}

// The fraction is dropped: 1,999 ns prints as 1.
std::string FormatMicros(int64_t nanoseconds) { return FormatThousands(nanoseconds / 1000); }

}  // namespace tqagent
