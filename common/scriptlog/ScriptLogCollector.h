// The collector of script output: one session per enabled [scriptlog|name] section (at most 100),
// all served by one I/O service and a worker thread per processor. Configuration changes are
// applied in place, without a restart; a removed section's run is ended with its whole process
// group, and a stop ends every run.
//
// Threads: the daemon's main thread calls the collector operations, which hold the collector's
// mutex for their whole length (reaping waits included); the workers ("ScriptLogCollector") run
// the sessions' timers, reads and posted work and never take that mutex. It never reads script
// output itself.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/assembly/EventCollector.h"
#include "common/scriptlog/ScriptChannelConfig.h"
#include "common/utils/Mutex.h"

namespace boost {
class thread;
}  // namespace boost

namespace tqagent {

class ScriptLogSession;
class ScriptTrust;

class ScriptLogCollector : public EventCollector {
 public:
  using SessionPtr = std::shared_ptr<ScriptLogSession>;
  using SessionList = std::list<SessionPtr>;

  static constexpr size_t kMaxSections = 100;

  // Scripts run from baseFolder's "scripts" subfolder. The files refused as ones that another account could
  // write are remembered in dataFolder (for this process's life only when it is empty). Workers 0 means
  // one per processor.
  explicit ScriptLogCollector(const std::wstring& baseFolder, const std::wstring& dataFolder = std::wstring(),
                              ScriptLogTimings timings = ScriptLogTimings(), unsigned workers = 0);
  ~ScriptLogCollector() override;

  void CleanupBookmarks(const Config& config, DbStorage& storage) override;
  std::wstring GetName() const override { return L"scriptlog"; }

  // For tests.
  std::vector<SessionPtr> Sessions() EXCLUDES(mutex_);

 protected:
  void OnStart(EventQueue* queue) override EXCLUDES(mutex_);
  void OnStop() override EXCLUDES(mutex_);
  void OnConfigure(const Config& config) override EXCLUDES(mutex_);
  // Always true: every change is applied in place.
  bool OnReconfigure(const Config& config) override EXCLUDES(mutex_);

 private:
  // Its mutex names this one in its lock order.
  friend class ScriptLogSession;
  struct Io;

  void ApplyConfig(const Config& config) REQUIRES(mutex_);
  // The settings of section [scriptlog|name], checked; throws std::runtime_error (or the path,
  // regular-expression or assembler error) when the section is unusable.
  ScriptChannelConfig ReadChannelConfig(const Config& config, const std::wstring& name,
                                        const EventAssemblerFactory::Tree& section);
  void StopRunning() REQUIRES(mutex_);
  // Terminates, reaps, kills and reaps again; sessions that could not be stopped stay in the list.
  void StopSessions(SessionList& sessions);
  // Drops idle sessions until none is left or the budget is spent; true when none is left.
  bool ReapIdleSessions(SessionList& sessions);
  void ThreadRun();

  const std::wstring scriptsFolder_;
  const ScriptLogTimings timings_;
  const unsigned workers_;
  const std::shared_ptr<ScriptTrust> trust_;
  std::unique_ptr<Io> io_;

  Mutex mutex_;
  EventQueue* queue_ GUARDED_BY(mutex_) = nullptr;
  SessionList sessions_ GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<boost::thread>> threads_ GUARDED_BY(mutex_);
};

}  // namespace tqagent
