/*
 * A control thread keeps one connection at a time: each pass picks an action under the control
 * mutex and carries it out after releasing it. The connection's callbacks feed that loop: state
 * changes wake it, a new connection rewinds the queue, and a completed write tells the queue which
 * events are done with. Configure must come before Start, which copies the options for the thread
 * to use without configMutex_. Where both mutexes are needed, configMutex_ is taken first.
 */
#include "common/syslog/SyslogTransport.h"

#include <atomic>
#include <boost/thread/thread.hpp>
#include <cstdlib>
#include <ctime>

#include "common/core/Config.h"
#include "common/core/Event.h"
#include "common/core/EventStats.h"
#include "common/core/SyslogRecord.h"
#include "common/core/TransportQueue.h"
#include "common/utils/ErrorReport.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

SyslogTransport::SyslogTransport(std::shared_ptr<EventStats> stats, const std::wstring& certFolder, Timing timing)
    : TransportBase(std::move(stats)),
      certFolder_(certFolder),
      timing_(timing),
      control_(std::make_shared<Control>()) {}

// The control thread and the connection's callbacks hold a plain pointer to this object, so both
// must have ended before its members go.
SyslogTransport::~SyslogTransport() { Stop(); }

// Takes a random part of up to half off the back-off: for 6 the remainder is 0 to 3, so the delay
// is 3 to 6 seconds. The added 1 keeps the divisor from being zero when the back-off is 1.
int32_t SyslogTransport::BackoffDelay(int32_t backoff, uint32_t random) {
  if (backoff <= 0) return 0;
  return backoff - static_cast<int32_t>(random % static_cast<uint32_t>(backoff / 2 + 1));
}

// From 0 the steps are 2, 6, 14, 30, 62, 126, 254 and then 300, where the cap holds. The added 2
// gets it off zero, and 64 bits keep the doubling from overflowing.
int32_t SyslogTransport::NextBackoff(int32_t backoff) {
  const int64_t next = 2 * static_cast<int64_t>(backoff) + 2;
  return next >= kMaxBackoff ? kMaxBackoff : static_cast<int32_t>(next);
}

bool SyslogTransport::Configure(const Config& config) {
  MutexLock lock(&configMutex_);
  options_ = ConnectionOptions::Read(config, kPlainPort, kTlsPort);
  SetUrl(GetName() + (options_.ssl ? L"-ssl" : L"") + L"://" + FromUtf8(options_.host) + L":" +
         std::to_wstring(options_.port));
  return true;
}

bool SyslogTransport::Start(TransportQueue* queue) {
  MutexLock lock(&configMutex_);
  if (thread_) {
    // Started again while running: begin anew rather than leave a second control thread.
    thread_->interrupt();
    thread_->join();
    thread_.reset();
    // Only after the join, because the control thread uses connection_ outside the mutex.
    connection_.reset();
    if (queue_) queue_->ResetNewEventsCallback();
  }
  queue_ = queue;
  std::shared_ptr<Control> control = control_;
  queue_->SetNewEventsCallback([control] { control->Notify(); });
  {
    MutexLock controlLock(&control_->mutex);
    control_->reconnectMinutes = options_.reconnectMinutes;
    control_->connectedSinceAttempt = false;
    // A thread interrupted in its wait left its count behind.
    control_->waiters = 0;
  }
  control_->delivered = false;
  // The thread reads this copy, so a later Configure has no effect on it until the next Start. The
  // reconnect period alone can change in between, through control_.
  runOptions_ = options_;
  backoff_ = 0;
  thread_ = std::make_unique<boost::thread>([this] { ControlThreadFunc(); });
  return true;
}

void SyslogTransport::Stop() {
  MutexLock lock(&configMutex_);
  if (thread_) {
    thread_->interrupt();
    thread_->join();
    thread_.reset();
  }
  // Waits for the connection's thread, whose callbacks use queue_; the pointer may be cleared only
  // after that.
  connection_.reset();
  options_ = ConnectionOptions();
  if (queue_) {
    queue_->ResetNewEventsCallback();
    queue_ = nullptr;
  }
}

// Takes over a new reconnect period without a restart. Any other difference returns false and
// changes nothing: a period going from 30 to 60 is applied, a new port is not.
bool SyslogTransport::Reconfigure(const Config& config) {
  MutexLock lock(&configMutex_);
  if (options_.host.empty() || options_.port == 0) return false;
  ConnectionOptions next = ConnectionOptions::Read(config, kPlainPort, kTlsPort);
  const int32_t period = next.reconnectMinutes;
  // With the periods made equal, the comparison shows differences in the other options only.
  next.reconnectMinutes = options_.reconnectMinutes;
  if (next != options_) return false;
  options_.reconnectMinutes = period;
  MutexLock controlLock(&control_->mutex);
  // Nobody is signalled here; the loop reads the new period on its next pass.
  control_->reconnectMinutes = period;
  return true;
}

std::string SyslogTransport::GetHost() const {
  MutexLock lock(&configMutex_);
  return options_.host;
}

void SyslogTransport::ControlThreadFunc() {
  LogThreadStart("SyslogTransport", GetCurrentThreadId());
  // Back-off jitter differs from one run to the next.
  random_ = std::minstd_rand(static_cast<uint32_t>(std::time(nullptr)));
  enum class Action { None, Connect, Send, Reconnect };
  bool reconnectRequested = false;
  // Set by a pass that sent: the next wait for events is a short look without a wake-up.
  bool busy = false;
  try {
    for (;;) {
      boost::this_thread::interruption_point();
      Action action = Action::None;
      {
        // Held from reading the state until the wait begins, so a signal from OnStateChanged
        // cannot fall between the two and be lost.
        MutexLock lock(&control_->mutex);
        const SyslogConnection::State state = connection_ ? connection_->GetState() : SyslogConnection::DISCONNECTED;
        bool wait = false;
        bool waitForEvents = false;
        const bool writable = state == SyslogConnection::READYTOSEND || state == SyslogConnection::SENDING;
        const int64_t periodNs = static_cast<int64_t>(control_->reconnectMinutes) *
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(timing_.minute).count();
        if (state == SyslogConnection::DISCONNECTED) {
          action = Action::Connect;
          // Checked before the queue, so a steady flow of events cannot put off the periodic
          // reconnect. Disconnect is requested once per connection; later passes wait until the
          // state is DISCONNECTED.
          reconnectRequested = false;
        } else if (writable && control_->connectTimeNs + periodNs < MonotonicNowNs()) {
          if (!reconnectRequested) {
            action = Action::Reconnect;
            reconnectRequested = true;
          } else {
            wait = true;
          }
        } else if (state == SyslogConnection::READYTOSEND) {
          if (queue_->HasEvents()) {
            action = Action::Send;
          } else {
            waitForEvents = true;
          }
        } else {
          wait = true;
        }
        // This wait leaves waiters at 0, so Notify does not signal it. If the queue is still empty
        // after the short look, the next pass takes the long wait below and can be woken.
        if (waitForEvents && busy) {
          busy = false;
          control_->condition.WaitFor(&control_->mutex, timing_.busyPoll);
        } else if (waitForEvents) {
          ++control_->waiters;
          // The time limit also lets an idle connection notice that its reconnect period has run
          // out.
          control_->condition.WaitFor(&control_->mutex, timing_.maxWait);
          --control_->waiters;
        } else if (wait) {
          // Connection states wake this wait; new events would find no way to be sent yet.
          control_->condition.WaitFor(&control_->mutex, timing_.maxWait);
        }
      }
      switch (action) {
        case Action::Connect:
          Connect();
          break;
        case Action::Send:
          SendEvents();
          busy = true;
          break;
        case Action::Reconnect:
          TQ_LOG(debug) << L"Reconnecting";
          // The new connection is made by a later pass, once this one reports DISCONNECTED.
          connection_->Disconnect();
          break;
        case Action::None:
          break;
      }
    }
  } catch (const boost::thread_interrupted&) {
    TQ_LOG(trace) << L"SysLogTransport Control thread interrupted.";
  } catch (const std::exception& e) {
    const std::string text = std::string("Syslog transport exception: ") + e.what();
    TQ_LOG(fatal) << FromUtf8(text);
    ReportEventLogError(text);
    std::abort();
  }
}

void SyslogTransport::Connect() {
  auto next = std::make_unique<SyslogConnection>(
      runOptions_, certFolder_, [this](SyslogConnection::State s) { OnStateChanged(s); },
      [this](int64_t lastId, int32_t count) { OnSent(lastId, count); }, timing_.connection);
  // Must happen outside the control mutex: the destructor waits for the old connection's thread,
  // which may itself be waiting for that mutex in OnStateChanged. Afterwards the old connection
  // can no longer change the flags read below.
  connection_.reset();
  {
    MutexLock lock(&control_->mutex);
    connection_ = std::move(next);
    // The back-off starts over only after a connection that proved itself: one that delivered a line, or
    // stayed up for a while. A receiver that accepts and closes at once must not get a loop without pause.
    const bool stayedUp = control_->connectedSinceAttempt &&
                          MonotonicNowNs() - control_->connectTimeNs >=
                              std::chrono::duration_cast<std::chrono::nanoseconds>(timing_.stable).count();
    // The exchange stands first so that the flag is cleared whatever stayedUp says.
    if (control_->delivered.exchange(false) || stayedUp) backoff_ = 0;
    control_->connectedSinceAttempt = false;
  }
  // The delay uses the current value before it is raised: failures in a row wait 0, then 1 to 2, 3
  // to 6 and 7 to 14 seconds.
  const int32_t delay = BackoffDelay(backoff_, static_cast<uint32_t>(random_()));
  connection_->Postpone(delay);
  backoff_ = NextBackoff(backoff_);
}

void SyslogTransport::SendEvents() {
  // A batch per pass keeps the hand-over to the connection's thread off the per-event path; its
  // size stays well below the connection's high watermark.
  SyslogRecord record;
  // The size is checked before each event, so the last one may carry the batch past the limit.
  for (int n = 0; n < kSendBatch && connection_->QueuedBytes() < SyslogConnection::kMaxWriteBytes; ++n) {
    Event::Ptr event = queue_->GetEvent();
    if (!event) {
      if (n == 0) {
        TQ_LOG(warng) << L"SysLogTransport: Error, there is not any event in queue.";
      }
      break;
    }
    if (Logger::IsEnabled(Logger::debg2)) event->Dump(L"Sending");
    // One record for the whole pass: its buffers are reused from event to event.
    record.Clear();
    try {
      event->ConvertToSyslogMsg(record);
    } catch (const std::exception& e) {
      if (stats_) stats_->AddDropped(1);
      TQ_LOG(debug) << L"ERROR while converting event to syslog format: " << FromUtf8(e.what()) << L". Dropping event.";
      continue;
    }
    // What a closing connection refuses is read again after the reconnect's rewind.
    if (!connection_->Queue(event->GetId(), record)) break;
  }
  // Reached after a break too, so records queued before it are still handed over.
  connection_->Flush();
}

void SyslogTransport::OnStateChanged(SyslogConnection::State state) {
  MutexLock lock(&control_->mutex);
  switch (state) {
    // The loop can act on these two states, by connecting or by sending; the others need no
    // wake-up.
    case SyslogConnection::DISCONNECTED:
    case SyslogConnection::READYTOSEND:
      control_->condition.SignalAll();
      break;
    case SyslogConnection::CONNECTED:
      control_->connectTimeNs = MonotonicNowNs();
      control_->connectedSinceAttempt = true;
      queue_->Rewind();
      break;
    default:
      break;
  }
}

// Runs without the control mutex, which is why delivered is atomic. If events 5 to 9 went out in
// one write and 7 was dropped in conversion, lastId is 9 and count is 4.
void SyslogTransport::OnSent(int64_t lastId, int32_t count) {
  queue_->RemoveOldEvents(lastId);
  if (stats_) stats_->AddSent(static_cast<uint64_t>(count));
  control_->delivered = true;
}

}  // namespace tqagent
