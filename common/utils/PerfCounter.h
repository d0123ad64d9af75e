// Named counters and timers of the agent's operations, reported by the status report.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

namespace tqagent {

class PerfCounter;
void RegisterPerfCounter(PerfCounter* counter, const std::string& name);
// Also called by the subclasses' destructors, so that no report reaches a half-destroyed counter.
void UnregisterPerfCounter(PerfCounter* counter);

class PerfCounter {
 public:
  // Registers under the name, or the name followed by " 2", " 3", ... when it is taken.
  PerfCounter(const std::string& name, bool internal);
  virtual ~PerfCounter();
  PerfCounter(const PerfCounter&) = delete;
  PerfCounter& operator=(const PerfCounter&) = delete;

  // Ends the current period.
  virtual void Reset() = 0;
  // One line of the report table.
  virtual std::string Format() = 0;

  const std::string& GetName() const { return name_; }
  bool IsInternal() const { return internal_; }

 protected:
  std::mutex mutex_;

 private:
  friend void RegisterPerfCounter(PerfCounter* counter, const std::string& name);
  std::string name_;
  const bool internal_;
};

class SimpleCounter : public PerfCounter {
 public:
  explicit SimpleCounter(const std::string& name, bool internal = false) : PerfCounter(name, internal) {}
  ~SimpleCounter() override { UnregisterPerfCounter(this); }
  uint64_t Increment();
  void Reset() override;
  std::string Format() override;

 private:
  uint64_t current_ = 0;
  uint64_t cumulative_ = 0;
};

class TimeCounter : public PerfCounter {
 public:
  struct Stats {
    int64_t min = std::numeric_limits<int64_t>::max();
    int64_t max = 0;
    int64_t total = 0;
    uint64_t count = 0;
    int64_t Average() const { return count == 0 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(total) / count); }
    void Merge(const Stats& other);
  };

  explicit TimeCounter(const std::string& name, bool internal = true) : PerfCounter(name, internal) {}
  ~TimeCounter() override { UnregisterPerfCounter(this); }
  // Takes no lock: some counters time every event of several collector threads.
  void AddSample(int64_t nanoseconds);
  // All finished periods merged with the current one.
  Stats Snapshot();
  void Reset() override;
  std::string Format() override;

 private:
  // The current period; a report taken during an add may see its count before its time.
  Stats Current() const;

  std::atomic<int64_t> min_{std::numeric_limits<int64_t>::max()};
  std::atomic<int64_t> max_{0};
  std::atomic<int64_t> total_{0};
  std::atomic<uint64_t> count_{0};
  Stats finished_;
};

// Adds the time until it leaves its scope (also by exception) to its counter.
class ScopedTimer {
 public:
  explicit ScopedTimer(TimeCounter& counter);
  ~ScopedTimer();
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  TimeCounter& counter_;
  int64_t startNs_;
};

// The statistics table of every counter; starts a new period.
std::string GetPerfCountersReport();
std::string GetPerfCountersReport(int64_t nowNs);  // clock injected by tests

// 1234567 -> "1,234,567".
std::string FormatThousands(int64_t value);
std::string FormatMicros(int64_t nanoseconds);

}  // namespace tqagent
