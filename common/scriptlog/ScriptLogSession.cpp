/*
 * Runs one script on a timer and turns what it prints into queued events. Start reads the stored
 * launch time and arms the timer; OnTimer arms the next wait and then calls Launch, which creates
 * the process and a reader for each of its two streams; the second stream close makes
 * OnStreamClose drop all three. While process_ is set, no other run is launched. The mutex guards
 * this state, but the entries handler works without it, from copies taken when it was made.
 * Release comes last and needs the I/O threads still running.
 */
#include "common/scriptlog/ScriptLogSession.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <list>
#include <random>
#include <sstream>
#include <thread>

#include "common/assembly/EventAssembler.h"
#include "common/scriptlog/ScriptLogEvent.h"
#include "common/storage/EventQueue.h"
#include "common/utils/CollectionGate.h"
#include "common/utils/HostName.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

namespace pt = boost::posix_time;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr microseconds kMaxDrift = milliseconds(500);

pt::time_duration ToDuration(microseconds d) { return pt::microseconds(d.count()); }

microseconds FromDuration(const pt::time_duration& d) { return microseconds(d.total_microseconds()); }

// 100 ms plus 0 to 499 ms, so that sections configured together do not all start at once.
milliseconds RandomFirstDelay() {
  // One generator per thread: sessions do not share a mutex, and the generator must not be used by
  // two threads at once.
  thread_local std::minstd_rand random(std::random_device{}());
  return milliseconds(100 + static_cast<int>(random() % 500));
}

// In the map's order, so that each one is appended.
void AddSourceFields(FieldMap& fields, const std::string& hostName, const std::string& script, const Time& now) {
  fields.emplace_hint(fields.end(), kFieldHostname, FieldValue(Value(hostName)));
  fields.emplace_hint(fields.end(), kFieldScript, FieldValue(Value(script)));
  fields.emplace_hint(fields.end(), kFieldTimestamp, FieldValue())->second.value = now;
}

}  // namespace

void ScriptLogSession::LogEntriesHandler::operator()(Entries& entries) const {
  if (!queue) return;
  std::list<EventPtr> batch;
  const std::string hostName = GetHostName();
  for (std::string& entry : entries) {
    // An event of nothing but blanks is trimmed to an empty text, which makes no event.
    if (entry.empty()) continue;
    try {
      FieldMap fields;
      // The clock is read for each entry, so the timestamp tells when the entry was handled, not
      // when the script was launched.
      AddSourceFields(fields, hostName, script, clock());
      Event::Ptr event = CreateScriptLogEvent();
      if (assembler->AssembleEvent(std::move(entry), fields, event)) batch.push_back(std::move(event));
    } catch (const std::exception& e) {
      // Only this entry is lost; the others of the batch go on.
      TQ_LOG_LIMITED(error) << L"Unable to make an event of the output of script \"" << FromUtf8(script) << L"\": "
                            << FromUtf8(e.what());
    }
  }
  // Without events the launch time is not remembered.
  if (!batch.empty()) queue->AddEvents(batch, bookmark, bookmark);
  // Looked at only after the batch is queued, so a raised gate delays the output that follows and
  // not this batch.
  CollectionGate* gate = queue->Gate();
  if (gate && gate->IsThrottled()) {
    TQ_LOG(debug) << L"Collection of new events from files is suspended.";
    // In steps, so that a stopping run lets its I/O thread go (the collector joins them).
    while (!stopping->load() && !gate->WaitWhileThrottledFor(gateStep)) {
    }
  }
}

void LogStderrEntries(ScriptLogExtractor::Entries& entries) {
  for (const std::string& entry : entries) TQ_LOG(error) << FromUtf8(entry);
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

ScriptLogSession::ScriptLogSession(boost::asio::io_context& io, Strand& strand, std::wstring name,
                                   ScriptChannelConfig config, const ScriptLogTimings& timings,
                                   std::shared_ptr<ScriptTrust> trust)
    : io_(io),
      strand_(strand),
      name_(std::move(name)),
      script_(std::move(config.script)),
      scriptsFolder_(std::move(config.scriptsFolder)),
      timings_(timings),
      trust_(trust ? std::move(trust) : std::make_shared<ScriptTrust>()),
      timer_(io) {
  MutexLock lock(&mutex_);
  eventMarker_ = std::move(config.eventMarker);
  assembler_ = std::move(config.assembler);
  launchInterval_ = config.launchInterval;
  // Made here too, because EndRun stores through the pointer even if Start was never called.
  stopping_ = std::make_shared<std::atomic<bool>>(false);
  TQ_LOG(debug) << L"Scriptlog session: " << Quoted(name_) << L" (this=" << Address() << L", script=" << script_
                << L") created.";
}

ScriptLogSession::~ScriptLogSession() = default;

std::wstring ScriptLogSession::Address() const {
  std::wostringstream out;
  out << static_cast<const void*>(this);
  return out.str();
}

// With an interval of 60 s and a last launch at 12:00:00, a start at 12:00:45 waits 15 s and one
// at 12:01:10 takes the random delay. At 11:50:00 the due time is 11 minutes off, so the wait is
// cut to 60 s.
microseconds ScriptLogSession::FirstDelay(const Time& lastLaunch, microseconds interval, const Time& now,
                                          milliseconds randomDelay) {
  if (lastLaunch.is_special()) return randomDelay;
  const Time due = lastLaunch + ToDuration(interval);
  if (now >= due) return randomDelay;
  // A stored time ahead of the clock (the clock was set back) waits one interval, not until then.
  return std::min(FromDuration(due - now), interval);
}

// With an interval of 60 s and a last launch at 12:00:00, firing at 12:01:00.2 is a drift of 0.2 s
// and gives 59.8 s. Firing at 12:01:03 is 3 s late, beyond the limit: the drift is reported and
// the full 60 s are waited.
microseconds ScriptLogSession::NextDelay(const Time& lastLaunch, microseconds interval, const Time& now,
                                         microseconds* ignoredDrift) {
  microseconds drift(0);
  if (!lastLaunch.is_special()) drift = FromDuration(now - (lastLaunch + ToDuration(interval)));
  if (drift > kMaxDrift) {
    if (ignoredDrift) *ignoredDrift = drift;
    drift = microseconds(0);
  }
  // A timer that fires before its due time (the clock was set back, or the interval raised) waits one
  // interval, not until then.
  return std::min(interval - drift, interval);
}

// The text must stay readable by pt::from_iso_string, with which LoadLastLaunchTime reads the
// bookmark back.
std::string ScriptLogSession::FormatLaunchTime(const Time& t) { return pt::to_iso_string(t); }

void ScriptLogSession::Start(EventQueue* queue) {
  MutexLock lock(&mutex_);
  queue_ = queue;
  stopRequested_ = false;
  // A new flag instead of clearing the old one: handlers of an earlier run hold the old flag and
  // must go on seeing that they are stopped.
  stopping_ = std::make_shared<std::atomic<bool>>(false);
  LoadLastLaunchTime();
  const microseconds delay = FirstDelay(lastLaunch_, launchInterval_, timings_.clock(), RandomFirstDelay());
  if (!lastLaunch_.is_special()) {
    TQ_LOG(debug) << L"Script " << Quoted(script_) << L" previous launch was at " << pt::to_simple_wstring(lastLaunch_)
                  << L" UTC";
  }
  TQ_LOG(debug) << L"Posponning script " << Quoted(script_) << L" launch timer for "
                << pt::to_simple_wstring(ToDuration(delay));
  Arm(delay);
}

void ScriptLogSession::LoadLastLaunchTime() {
  if (!queue_) return;
  const std::string value = queue_->GetBookmark(BookmarkKey(kCollectorId, ToUtf8(name_), kLastLaunchSource));
  // Nothing stored leaves lastLaunch_ alone: unset in a new session, or the time of the latest
  // expiry in one that is started again.
  if (value.empty()) return;
  try {
    lastLaunch_ = pt::from_iso_string(value);
  } catch (const std::exception& e) {
    // The row is rewritten only by a run: refusing to start would silence the section for good.
    TQ_LOG(error) << L"Cannot read the last launch time of script " << Quoted(script_) << L" (" << FromUtf8(value)
                  << L"): " << FromUtf8(e.what()) << L". Launching as if it had never run.";
    lastLaunch_ = Time();
  }
}

void ScriptLogSession::Arm(microseconds delay) {
  // Setting the expiry below aborts a wait still pending. Its handler then carries an old number
  // and leaves armed_, which now speaks of the new wait, untouched.
  const uint64_t wait = ++wait_;
  timer_.expires_after(delay);
  // Empty unless a shared_ptr owns the session, in which case the timer would fire without effect.
  std::weak_ptr<ScriptLogSession> weak = weak_from_this();
  timer_.async_wait(boost::asio::bind_executor(strand_, [weak, wait](const boost::system::error_code& ec) {
    if (auto self = weak.lock()) self->OnTimer(ec, wait);
  }));
  armed_ = true;
}

// armed_ stays set until the aborted handler has run, so the session still counts as busy and
// Release waits for that handler.
void ScriptLogSession::CancelTimer() { timer_.cancel(); }

void ScriptLogSession::OnTimer(const boost::system::error_code& ec, uint64_t wait) {
  MutexLock lock(&mutex_);
  // A wait replaced by a later one (its expiry may already have been queued) launches nothing.
  if (wait != wait_) return;
  // Only Arm sets it again, so every return between here and that call ends the schedule.
  armed_ = false;
  if (ec) {
    if (ec == boost::asio::error::operation_aborted) {
      TQ_LOG(debug) << L"Interval timer canceled for script " << Quoted(script_) << L" (" << Address() << L")";
    } else {
      TQ_LOG(error) << L"Script " << Quoted(script_) << L" launch timer error:" << FromUtf8(ec.message());
    }
    return;
  }
  TQ_LOG(debug) << L"Interval timer for script " << Quoted(script_) << L" (" << Address() << L")";
  // A timer that expired just before it was cancelled reports no error; only this flag then keeps
  // the script from being launched.
  if (stopRequested_) {
    TQ_LOG(debug) << L"Stop requested for script " << Quoted(script_) << L". Canceling launch.";
    return;
  }
  const Time now = timings_.clock();
  microseconds ignoredDrift(0);
  const microseconds delay = NextDelay(lastLaunch_, launchInterval_, now, &ignoredDrift);
  if (ignoredDrift.count() != 0) {
    TQ_LOG(debug) << L"Launch timer drift is " << pt::to_simple_wstring(ToDuration(ignoredDrift)) << L" ignoring.";
  }
  // Set after NextDelay, which needs the previous time, and before Launch, whose handler stores
  // this one in its bookmark. It moves on even when the launch is skipped or refused.
  lastLaunch_ = now;
  // Before the launch, so that a failed launch does not end the schedule.
  Arm(delay);
  // An exception that left this handler would come out of io_context::run on the I/O thread.
  try {
    Launch();
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Script " << Quoted(script_) << L" launch error: " << FromUtf8(e.what());
  }
}

// The handler shares ownership of the assembler and the stop flag, so Update or Release can
// replace or drop the session's own while a reader still uses them. The queue is a bare pointer
// and must outlive the readers.
ScriptLogSession::LogEntriesHandler ScriptLogSession::MakeEntriesHandler() {
  LogEntriesHandler handler;
  handler.script = ToUtf8(script_);
  handler.assembler = assembler_;
  handler.bookmark = Bookmark(kCollectorId, ToUtf8(name_), kLastLaunchSource, FormatLaunchTime(lastLaunch_));
  handler.queue = queue_;
  handler.stopping = stopping_;
  handler.clock = timings_.clock;
  handler.gateStep = timings_.gateStep;
  return handler;
}

void ScriptLogSession::Launch() {
  static TimeCounter timeCounter("ScriptLogSession::Launch");
  ScopedTimer timer(timeCounter);
  // A run lasts until both its streams have closed, not until the script exits: a child process
  // that keeps one open holds off later launches.
  if (process_) {
    TQ_LOG(debug) << L"Script " << Quoted(script_) << L" is still running. Will not launch new one.";
    return;
  }
  // Run as the agent's account, the script and its interpreters must be ones that no other account could
  // have chosen or changed. Once judged, the names stay trusted: only root and this account can change
  // their paths.
  const std::string refusal = trust_->Refusal(Process::PathOf(scriptsFolder_, script_), ToUtf8(scriptsFolder_));
  if (!refusal.empty()) {
    if (refusal != refusal_) {
      TQ_LOG(error) << L"Script " << Quoted(script_) << L" is not launched: " << FromUtf8(refusal);
    }
    refusal_ = refusal;
    return;
  }
  // Forgotten once the script is accepted, so that the same refusal is logged again if it comes
  // back.
  refusal_.clear();
  closedStreams_ = 0;
  // Without a new number, a late close from an earlier run would count as one of the two closes of
  // this run.
  const uint64_t run = ++run_;
  process_ = std::make_unique<Process>(scriptsFolder_, script_, io_);
  std::weak_ptr<ScriptLogSession> weak = weak_from_this();
  auto onClose = [weak, run] {
    if (auto self = weak.lock()) self->OnStreamClose(run);
  };
  try {
    outputReader_ =
        Reader::Create(io_, process_->OutputPipe(), eventMarker_, MakeEntriesHandler(), onClose, timings_.readDeadline);
    // The fixed marker cuts standard error at line starts, whatever marker the section has.
    errorReader_ = Reader::Create(io_, process_->ErrorPipe(), "^", &LogStderrEntries, onClose, timings_.readDeadline);
  } catch (...) {
    // A run that nobody reads would keep the session busy for ever.
    if (outputReader_) outputReader_->Stop();
    outputReader_.reset();
    process_.reset();
    // OnTimer logs it; the next launch is armed already.
    throw;
  }
}

void ScriptLogSession::OnStreamClose(uint64_t run) {
  MutexLock lock(&mutex_);
  TQ_LOG(debug) << L"OnStreamClose for script " << Quoted(script_) << L" (" << Address() << L")";
  // The run is compared first, so a stale close is not counted. The first close of a run makes the
  // count 1 and returns; the second makes it 2 and goes on, unless Release has already dropped the
  // process.
  if (run != run_ || ++closedStreams_ != 2 || !process_) return;
  TQ_LOG(debug) << L"Waiting for " << Quoted(script_) << L" process";
  try {
    // Waits with the mutex held, so the session's other calls are held up for as long as exitWait.
    // The run is dropped below whether or not the process has ended.
    if (!process_->Wait(static_cast<uint32_t>(timings_.exitWait.count()))) {
      TQ_LOG(debug) << L"Script " << Quoted(script_) << L" still not terminated...";
    }
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Caught exception while trying to wait for script " << Quoted(script_) << L": "
                  << FromUtf8(e.what());
  }
  TQ_LOG(debug) << L"Destroying " << Quoted(script_) << L" process, session (" << Address() << L")";
  errorReader_.reset();
  outputReader_.reset();
  process_.reset();
}

void ScriptLogSession::Terminate() {
  MutexLock lock(&mutex_);
  stopRequested_ = true;
  EndRun(false);
}

void ScriptLogSession::Kill() {
  MutexLock lock(&mutex_);
  EndRun(true);
}

// Leaves process_ in place: OnStreamClose or Release drops it.
void ScriptLogSession::EndRun(bool kill) {
  // Frees an entries handler that waits at a raised gate, after the step it is in; it reads the
  // flag without the mutex.
  stopping_->store(true);
  CancelTimer();
  if (!process_) {
    TQ_LOG(debug) << L"Process: " << Quoted(script_) << L" already destroyed";
  } else if (kill) {
    TQ_LOG(debug) << L"Killing process " << Quoted(script_);
    process_->Kill();
  } else {
    TQ_LOG(debug) << L"Terminating process " << Quoted(script_);
    process_->Terminate();
  }
}

void ScriptLogSession::Update(ScriptChannelConfig config) {
  MutexLock lock(&mutex_);
  eventMarker_ = std::move(config.eventMarker);
  assembler_ = std::move(config.assembler);
  // The wait under way is not changed. Raised from 60 s to 300 s, the interval first counts when
  // the current timer fires: that is 240 s before the new due time, and NextDelay cuts the 540 s
  // to 300 s.
  if (config.launchInterval != launchInterval_) {
    TQ_LOG(debug) << L"Setting new launch interval " << pt::to_simple_wstring(ToDuration(config.launchInterval));
    launchInterval_ = config.launchInterval;
  }
  if (outputReader_) outputReader_->PostSetMarker(eventMarker_, MakeEntriesHandler());
}

bool ScriptLogSession::IsBusy() {
  MutexLock lock(&mutex_);
  return Busy();
}

milliseconds ScriptLogSession::TimeToLaunch() {
  MutexLock lock(&mutex_);
  if (!armed_) return milliseconds(-1);
  return std::chrono::duration_cast<milliseconds>(timer_.expiry() - std::chrono::steady_clock::now());
}

pid_t ScriptLogSession::RunningPid() {
  MutexLock lock(&mutex_);
  return process_ ? process_->Pid() : 0;
}

void ScriptLogSession::Release() {
  // The mutex is taken only inside IsBusy, so that the timer and close handlers can get in between
  // two polls. The state is checked before the deadline, so even a budget of zero looks once.
  const auto idleWithin = [this](milliseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
      if (!IsBusy()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(timings_.releasePoll);
    }
  };
  if (IsBusy()) {
    Terminate();
    if (!idleWithin(timings_.releaseBudget)) {
      {
        // The scope ends before the second wait, because IsBusy takes the same mutex.
        MutexLock lock(&mutex_);
        // A cancelled read ends its reader without a close notification: a run that is still
        // there keeps the session busy until it is dropped below.
        if (outputReader_) outputReader_->Stop();
        if (errorReader_) errorReader_->Stop();
      }
      idleWithin(timings_.releaseBudget);
    }
  }
  TQ_LOG(debug) << L"Scriptlog session: " << Quoted(name_) << L" (this=" << Address() << L", script=" << script_
                << L") destroyed.";
  MutexLock lock(&mutex_);
  // Readers still here were stopped above: an idle session has none.
  errorReader_.reset();
  outputReader_.reset();
  process_.reset();
  // Without an assembler the session must not launch again unless Update brings a new one.
  assembler_.reset();
}

}  // namespace tqagent
