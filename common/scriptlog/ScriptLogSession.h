// Serves one [scriptlog|name] section: launches its script every launch interval, at most one run
// at a time, reads the run's standard output into events (with the launch time as the section's
// bookmark) and its standard error into the agent's log, and releases the run when both streams
// have ended.
//
// Threads: Start, Terminate, Kill, Update, IsBusy and Release come from the collector (the agent's
// main thread); the launch timer's handler runs on the collector's I/O threads through the strand
// that all sessions share, stream-close notifications on any I/O thread. All of them take the
// session mutex; the entries handlers run on the readers' strands without it and touch only their
// own copies. Handlers hold the session by a weak pointer, so a session may go while a completion
// is still queued. It never takes the collector's mutex.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/core/Bookmark.h"
#include "common/scriptlog/AsyncLogExtractor.h"
#include "common/scriptlog/ScriptChannelConfig.h"
#include "common/scriptlog/ScriptLogCollector.h"
#include "common/scriptlog/ScriptTrust.h"
#include "common/scriptlog/linux/ProcessImpl.h"
#include "common/utils/Mutex.h"

namespace tqagent {

class EventAssembler;
class EventQueue;

class ScriptLogSession : public std::enable_shared_from_this<ScriptLogSession> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using Reader = AsyncLogExtractor<Process::Pipe>;
  using Entries = ScriptLogExtractor::Entries;

  static constexpr const char* kCollectorId = "scriptlog";
  static constexpr const char* kLastLaunchSource = "last_launch_time";

  // Turns the standard-output entries of one run into events and queues them with the bookmark
  // that holds the run's launch time. While the collection gate is raised it holds its reader
  // back, looking in short steps whether the run is stopping.
  struct LogEntriesHandler {
    std::string script;
    std::shared_ptr<const EventAssembler> assembler;
    Bookmark bookmark;
    EventQueue* queue = nullptr;
    std::shared_ptr<const std::atomic<bool>> stopping;
    std::function<Time()> clock;
    std::chrono::milliseconds gateStep{100};

    void operator()(Entries& entries) const;
  };

  // trust: what the collector's sessions share to judge what they run; none: one of its own, for this
  // process's life.
  ScriptLogSession(boost::asio::io_context& io, Strand& strand, std::wstring name, ScriptChannelConfig config,
                   const ScriptLogTimings& timings = ScriptLogTimings(),
                   std::shared_ptr<ScriptTrust> trust = std::shared_ptr<ScriptTrust>());
  ~ScriptLogSession();
  ScriptLogSession(const ScriptLogSession&) = delete;
  ScriptLogSession& operator=(const ScriptLogSession&) = delete;

  // Schedules the first launch: 100 to 599 ms from now, or the rest of the interval since the
  // stored launch time (a stored time that does not parse is logged and counts as none).
  void Start(EventQueue* queue) EXCLUDES(mutex_);
  // No further launch; the run gets SIGTERM and is released once both its streams end.
  void Terminate() EXCLUDES(mutex_);
  // The run's group gets SIGKILL and its pipes are closed; its reads end as aborted, so the run
  // stays until Release.
  void Kill() EXCLUDES(mutex_);
  // New marker, assembler and interval; a running script is not disturbed, the rest of its output
  // is cut and assembled the new way.
  void Update(ScriptChannelConfig config) EXCLUDES(mutex_);
  // A run exists or a launch is scheduled.
  bool IsBusy() EXCLUDES(mutex_);
  // Waits for the session to become idle (terminating it first), cancels its reads after the
  // budget, waits once more and drops its run whatever happened. Called by the owner before it
  // lets the session go; the I/O threads must still run.
  void Release() EXCLUDES(mutex_);

  const std::wstring& GetName() const { return name_; }
  const std::wstring& GetScript() const { return script_; }
  // For tests: how long until the armed launch timer fires; negative when not armed.
  std::chrono::milliseconds TimeToLaunch() EXCLUDES(mutex_);
  // For tests: the process of the current run, 0 when none.
  pid_t RunningPid() EXCLUDES(mutex_);

  // The first delay after Start and the next one after a launch at `now`; pure, for tests.
  static std::chrono::microseconds FirstDelay(const Time& lastLaunch, std::chrono::microseconds interval,
                                              const Time& now, std::chrono::milliseconds randomDelay);
  // Launches stay on the grid lastLaunch + n * interval while the timer fires within 500 ms of
  // its due time; a larger delay restarts the grid at `now` and *ignoredDrift tells the delay. The
  // next launch is never more than one interval away.
  static std::chrono::microseconds NextDelay(const Time& lastLaunch, std::chrono::microseconds interval,
                                             const Time& now, std::chrono::microseconds* ignoredDrift);
  // ISO 8601 basic form, UTC, microseconds only when not zero: 20160301T120000.250000.
  static std::string FormatLaunchTime(const Time& t);

 private:
  void OnTimer(const boost::system::error_code& ec, uint64_t wait) EXCLUDES(mutex_);
  void Launch() REQUIRES(mutex_);
  void OnStreamClose(uint64_t run) EXCLUDES(mutex_);
  void LoadLastLaunchTime() REQUIRES(mutex_);
  void Arm(std::chrono::microseconds delay) REQUIRES(mutex_);
  void CancelTimer() REQUIRES(mutex_);
  // No further launch by this timer wait; the run gets SIGKILL and loses its pipes, or SIGTERM.
  void EndRun(bool kill) REQUIRES(mutex_);
  bool Busy() const REQUIRES(mutex_) { return process_ != nullptr || armed_; }
  LogEntriesHandler MakeEntriesHandler() REQUIRES(mutex_);
  std::wstring Address() const;

  boost::asio::io_context& io_;
  Strand& strand_;
  const std::wstring name_;
  const std::wstring script_;
  const std::wstring scriptsFolder_;
  const ScriptLogTimings timings_;
  const std::shared_ptr<ScriptTrust> trust_;

  Mutex mutex_ ACQUIRED_AFTER(ScriptLogCollector::mutex_) ACQUIRED_BEFORE(trust_->mutex_);
  EventQueue* queue_ GUARDED_BY(mutex_) = nullptr;
  std::string eventMarker_ GUARDED_BY(mutex_);
  std::shared_ptr<const EventAssembler> assembler_ GUARDED_BY(mutex_);
  std::unique_ptr<Process> process_ GUARDED_BY(mutex_);
  std::shared_ptr<Reader> outputReader_ GUARDED_BY(mutex_);
  std::shared_ptr<Reader> errorReader_ GUARDED_BY(mutex_);
  int closedStreams_ GUARDED_BY(mutex_) = 0;
  std::chrono::microseconds launchInterval_ GUARDED_BY(mutex_);
  Time lastLaunch_ GUARDED_BY(mutex_);
  boost::asio::steady_timer timer_ GUARDED_BY(mutex_);
  bool armed_ GUARDED_BY(mutex_) = false;
  // Numbers of the latest timer wait and run: a handler of an earlier one finds itself stale.
  uint64_t wait_ GUARDED_BY(mutex_) = 0;
  uint64_t run_ GUARDED_BY(mutex_) = 0;
  bool stopRequested_ GUARDED_BY(mutex_) = false;
  // Why the latest launch was refused, so that a refusal is logged once, not at every interval.
  std::string refusal_ GUARDED_BY(mutex_);
  // Set by Terminate and Kill; the entries handlers of the runs since the last Start hold it.
  std::shared_ptr<std::atomic<bool>> stopping_ GUARDED_BY(mutex_);
};

// Each standard-error entry goes to the agent's log as one error record; none becomes an event.
void LogStderrEntries(ScriptLogExtractor::Entries& entries);

// A script or section name as the log shows it: in double quotes.
std::wstring Quoted(const std::wstring& text);

}  // namespace tqagent
