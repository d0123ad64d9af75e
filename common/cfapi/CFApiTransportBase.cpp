#include "common/cfapi/CFApiTransportBase.h"

#include <rapidjson/document.h>
#include <time.h>

#include <boost/thread/thread.hpp>
#include <iomanip>
#include <stdexcept>

#include "common/core/Config.h"
#include "common/core/Event.h"
#include "common/core/EventStats.h"
#include "common/core/JsonMsg.h"
#include "common/core/TransportQueue.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

constexpr char kBatchOpen[] = "{\"messages\":[";
constexpr char kBatchClose[] = "]}";

// Whatever a job read and did not deliver is read again by the next one. Delivered events are gone from
// the queue by then, so the first event still queued is always the first one not yet delivered.
class RewindOnExit {
 public:
  explicit RewindOnExit(TransportQueue* queue) : queue_(queue) {}
  ~RewindOnExit() { queue_->Rewind(); }
  RewindOnExit(const RewindOnExit&) = delete;
  RewindOnExit& operator=(const RewindOnExit&) = delete;

 private:
  TransportQueue* queue_;
};

// The event's source as its collector names it: the file, the event-log channel or the script.
std::wstring SourceOf(const Event& event) {
  std::string_view field;
  switch (event.GetTypeId()) {
    case kFLogEventType:
    case kFLogEventTypeAlias:
      field = "filepath";
      break;
    case kWinLogEventType:
      field = "channel";
      break;
    case kScriptLogEventType:
      field = "script";
      break;
    default:
      break;
  }
  const auto it = field.empty() ? event.GetFields().end() : event.GetFields().find(field);
  const std::string* name = it == event.GetFields().end() ? nullptr : it->second.value.StringPtr();
  return name ? FromUtf8(*name) : std::wstring(L"an unknown source");
}

}  // namespace

void BatchSizeController::IncreaseBatchSize(size_t length) {
  if (limit_ == maximum_) return;
  const uint32_t half = limit_ / 2;
  if (length < half) {
    if (fills_ > 0) --fills_;
    return;
  }
  if (++fills_ <= 6) return;
  fills_ = 0;
  const uint32_t next = std::min<uint32_t>(maximum_, limit_ + half);
  if (next != limit_) {
    TQ_LOG(trace) << L"Increasing events ingestion batch size to " << next;
    limit_ = next;
  }
}

void BatchSizeController::DecreaseBatchSize(size_t length) {
  fills_ = 0;
  // A batch above the maximum is a single large event; a third of it must not lift the limit over it.
  const uint32_t next = static_cast<uint32_t>(std::min<size_t>(std::max<size_t>(length / 3, kFloor), maximum_));
  if (next != limit_) {
    TQ_LOG(trace) << L"Decreasing events ingestion batch size to " << next;
    limit_ = next;
  }
}

void BatchSizeController::LowerMaximumToFloor() {
  TQ_LOG(trace) << L"Reducing ingestion batch max size to " << 98 << L" kB.";
  maximum_ = kFloor;
  if (limit_ > kFloor) limit_ = kFloor;
}

CFApiTransportBase::CFApiTransportBase(std::shared_ptr<EventStats> stats, const std::wstring& certFolder,
                                       CFApiAgentHooks hooks, CFApiTiming timing)
    : TransportBase(std::move(stats)),
      certFolder_(certFolder),
      hooks_(std::move(hooks)),
      timing_(std::move(timing)),
      signals_(std::make_shared<ControlSignals>()),
      json_(std::make_unique<JsonMsg>()) {}

CFApiTransportBase::~CFApiTransportBase() {
  // Its state callback reaches into this object.
  connection_.reset();
}

int64_t CFApiTransportBase::NowMs() const {
  if (timing_.clock) return timing_.clock();
  // Read once per event: the coarse clock costs a memory read where the precise one may cost a call into
  // the hypervisor, and its few milliseconds of resolution are far below the schedule's periods.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uint32_t CFApiTransportBase::Random() {
  return timing_.random ? timing_.random() : static_cast<uint32_t>(generator_());
}

bool CFApiTransportBase::Configure(const Config& config) {
  {
    MutexLock lock(&signals_->mutex);
    options_ = ConnectionOptions::Read(config, kPlainPort, kTlsPort);
  }
  CreateConnection();
  return true;
}

bool CFApiTransportBase::Reconfigure(const Config& config) {
  MutexLock lock(&signals_->mutex);
  const ConnectionOptions next = ConnectionOptions::Read(config, kPlainPort, kTlsPort);
  options_.reconnectMinutes = next.reconnectMinutes;
  return options_ == next;
}

std::string CFApiTransportBase::GetHost() const {
  MutexLock lock(&signals_->mutex);
  return options_.host;
}

void CFApiTransportBase::CreateConnection() {
  if (connection_) {
    if (connection_->IsDeprecated()) {
      const std::string& warning = connection_->GetWarningText();
      TQ_LOG_LIMITED(warng) << L"Use of deprecated API call was detected. "
                            << (warning.empty() ? std::wstring(L"This API will be removed in a future release. "
                                                               L"Please consider upgrading.")
                                                : FromUtf8(warning));
    }
    connection_.reset();
  }
  ConnectionOptions options;
  {
    MutexLock lock(&signals_->mutex);
    options = options_;
  }
  TQ_LOG(debug) << L"Host to connect: " << FromUtf8(options.host) << L":" << options.port;
  connection_ = std::make_unique<CurlConnection>(
      options, [this] { return GetAgentUid(); }, [this](CurlConnection::State s) { OnConnectionStateChanged(s); },
      [this](int64_t lastId, int32_t count, int32_t ingested) { OnIngestResult(lastId, count, ingested); }, certFolder_,
      timing_.limits);
  SetUrl(GetName() + (options.ssl ? L"-ssl" : L"") + L"://" + FromUtf8(options.host) + L":" +
         std::to_wstring(options.port));
}

void CFApiTransportBase::OnConnectionStateChanged(CurlConnection::State state) {
  if (state != CurlConnection::Disconnected) return;
  connectionLost_ = true;
  if (connected_) {
    connected_ = false;
    TQ_LOG(trace) << L"Connection was lost";
  }
}

void CFApiTransportBase::OnIngestResult(int64_t lastId, int32_t count, int32_t ingested) {
  queue_->RemoveOldEvents(lastId);
  if (!stats_) return;
  stats_->AddSent(static_cast<uint64_t>(ingested));
  if (count > ingested) stats_->AddDropped(static_cast<uint64_t>(count - ingested));
}

bool CFApiTransportBase::AppendEvent(const Event& event, std::string& body) {
  if (Logger::IsEnabled(Logger::debg2)) {
    // A diagnosis that fails must not cost the event.
    try {
      event.Dump(L"Packaging Event:");
    } catch (const std::exception& e) {
      TQ_LOG_LIMITED(warng) << L"Cannot dump the event " << event.GetId() << L": " << FromUtf8(e.what());
    }
  }
  try {
    json_->Clear();
    event.ConvertToJsonMsg(*json_);
    if (!json_->Root().IsObject()) {
      TQ_LOG_LIMITED(error) << L"ConvertToJsonMsg was not overridden for this type of event!";
      return false;
    }
    json_->AppendTo(body);
    return true;
  } catch (const std::exception& e) {
    TQ_LOG_LIMITED(error) << L"Cannot convert the event " << event.GetId() << L" to JSON: " << FromUtf8(e.what());
    return false;
  }
}

void CFApiTransportBase::DropEvent(const Event& event) {
  if (stats_) stats_->AddDropped(1);
  queue_->RemoveOldEvents(event.GetId());
}

void CFApiTransportBase::DoSendJob() {
  std::shared_ptr<Event> event = queue_->GetEvent();
  if (!event) {
    TQ_LOG(debug) << L"DoSendJob [There is no any event in queue.]";
    return;
  }
  const RewindOnExit rewind(queue_);
  TQ_LOG(debg2) << L"DoSendJob: Started..";
  std::string& body = body_;
  body.clear();
  body.reserve(batch_.Maximum() + sizeof(kBatchOpen) + sizeof(kBatchClose));
  body.append(kBatchOpen);
  size_t running = body.size() + 2;
  const int64_t jobStart = NowMs();
  int32_t count = 0;
  int64_t lastId = 0;
  // Named when the server refuses it alone.
  std::shared_ptr<Event> first;
  for (;;) {
    boost::this_thread::interruption_point();
    const size_t before = body.size();
    if (count > 0) body.push_back(',');
    const size_t start = body.size();
    bool close = false;
    int64_t elapsed = 0;
    if (!AppendEvent(*event, body)) {
      body.resize(before);
      if (count == 0) {
        // Alone at the head of the queue it can be removed without its neighbours.
        TQ_LOG(trace) << L"Dropping the event " << event->GetId() << L": it has no JSON form.";
        DropEvent(*event);
      } else {
        queue_->UngetLastEvent();
        close = true;
      }
    } else {
      const size_t length = body.size() - start;
      running += length + 1;
      if (++count == 1) first = event;
      const int64_t now = NowMs();
      elapsed = now - lastSendMs_;
      const bool overSize = batch_.Limit() < running;
      const bool overTime = elapsed >= kBatchCloseMs;
      if (!overSize && (!overTime || elapsed >= kBatchClockStaleMs)) {
        // The queue was idle: the clock starts with this batch.
        if (overTime) lastSendMs_ = now;
        lastId = event->GetId();
      } else if (!overSize) {
        lastId = event->GetId();
        close = true;
      } else if (count == 1 && running < batch_.Maximum()) {
        lastId = event->GetId();
        close = true;
      } else {
        running -= length + 1;
        --count;
        body.resize(before);
        if (count == 0) {
          TQ_LOG(debug) << L"Dropping the event! The event is too large, JSON size is " << length + 1 << L" bytes.";
          DropEvent(*event);
        } else {
          TQ_LOG(debg2) << L"Put back the last event!";
          queue_->UngetLastEvent();
          close = true;
        }
      }
    }
    if (close) {
      if (Logger::IsEnabled(Logger::debug)) {
        TQ_LOG(debug) << L"DoSendJob: Batch Limits exceeded:" << L" Events in batch = " << count
                      << L", Kilobytes in batch = " << std::setprecision(5) << running / 1024.0 << L", Milliseconds = "
                      << elapsed;
      }
      break;
    }
    if (count == 1 && lastId <= singleEventsThroughId_) break;
    event = queue_->GetEvent();
    while (!event && NowMs() - jobStart < kWaitForMoreMs) {
      boost::this_thread::sleep_for(boost::chrono::milliseconds(kWaitStepMs));
      event = queue_->GetEvent();
    }
    if (!event) break;
  }
  if (count == 0) {
    TQ_LOG(debug) << L"There is no any event in the batch. DoSendJob canceled.";
    return;
  }
  TQ_LOG(debug) << L"Sending " << count << L" event(s)...";
  body.append(kBatchClose);
  const bool atFloor = batch_.Limit() == BatchSizeController::kFloor;
  lastSendMs_ = NowMs();
  int32_t httpCode = 0;
  std::string errorText;
  bool drop = false;
  const bool accepted = connection_->Ingest(lastId, count, body, retryDelayMs_, httpCode, errorText, drop);
  CheckIngestResult(accepted, httpCode, errorText, drop, count, lastId, body.size(), atFloor, *first);
}

void CFApiTransportBase::CheckIngestResult(bool accepted, int32_t httpCode, const std::string& errorText, bool drop,
                                           int32_t count, int64_t lastId, size_t bodyLength, bool atFloor,
                                           const Event& first) {
  if (accepted) {
    TQ_LOG(debg2) << L"DoSendJob: Done!";
    batch_.IncreaseBatchSize(bodyLength);
    backoffMultiplier_ = 1;
    return;
  }
  // Not removed here is read again: the job's exit rewinds the queue.
  if (drop) {
    TQ_LOG(warng) << L"DoSendJob: Unable to send batch! Dropping " << count << L" events.";
  }
  switch (httpCode) {
    case 403:
    case 404:
      // The control thread resets the connection; reconnecting at once would only ask again.
      backoffMultiplier_ = ServerErrorBackoff();
      throw std::runtime_error("Unexpected response code: " + std::to_string(httpCode) + " " + errorText);
    case 413:
      batch_.LowerMaximumToFloor();
      if (count == 1) {
        OnRefusedAlone(first, bodyLength);
      } else if (atFloor) {
        // The batch cannot get smaller: its events go one at a time, so that only an event that the server
        // refuses even alone can hold the queue up.
        singleEventsThroughId_ = lastId;
      }
      break;
    case 503:
    case 400:
      break;
    default:
      // No reply, a server error, or a reply that says nothing about the batch (a 200 without a usable
      // answer, a status of no meaning here): the batch goes again on a new connection after the back-off
      // of a server error, never at once and never dropped.
      if (httpCode == 0 || httpCode == 200 || httpCode >= 500) batch_.DecreaseBatchSize(bodyLength);
      backoffMultiplier_ = ServerErrorBackoff();
      connection_->Reset();
      break;
  }
}

void CFApiTransportBase::OnRefusedAlone(const Event& event, size_t bodyLength) {
  // Its next tries go alone: a batch that holds it would be refused as well.
  singleEventsThroughId_ = std::max(singleEventsThroughId_, event.GetId());
  const std::wstring named = L"the event " + std::to_wstring(event.GetId()) + L" from " + SourceOf(event) + L" (" +
                             std::to_wstring(bodyLength) + L" bytes)";
  // No batch could ever carry an event at the floor. A smaller one is judged by the server itself: when it
  // takes a smaller event at once, its refusal was about this event's size, not about everything.
  const bool aboveEveryBatch = bodyLength >= BatchSizeController::kFloor;
  if (aboveEveryBatch || SmallerNextTaken(bodyLength)) {
    TQ_LOG(warng) << L"Dropping " << named << L": the server refuses it as too large even alone.";
    if (aboveEveryBatch) {
      DropEvent(event);
    } else if (stats_) {
      stats_->AddDropped(1);
    }
  } else {
    const int64_t now = NowMs();
    if (!waitReportedMs_ || now - *waitReportedMs_ >= timing_.waitingReportPeriod.count()) {
      waitReportedMs_ = now;
      TQ_LOG(warng) << L"Delivery waits behind " << named
                    << L": the server refuses it as too large and has taken no smaller event after it; it goes "
                       L"again after a back-off.";
    }
  }
  // Drops and tries alike wait out the back-off of a server error: neither goes at the request rate.
  backoffMultiplier_ = ServerErrorBackoff();
  connection_->Reset();
}

bool CFApiTransportBase::SmallerNextTaken(size_t bodyLength) {
  const std::shared_ptr<Event> next = queue_->GetEvent();
  if (!next) return false;
  const size_t sent = connection_->SentSize(body_);
  body_.assign(kBatchOpen);
  if (!AppendEvent(*next, body_)) return false;
  body_.append(kBatchClose);
  // A limit may count the body unpacked or as received: only an event smaller both ways tells.
  if (body_.size() >= bodyLength || connection_->SentSize(body_) >= sent) return false;
  TQ_LOG(debug) << L"Sending the event " << next->GetId() << L" alone, smaller than the one refused before it...";
  lastSendMs_ = NowMs();
  int32_t httpCode = 0;
  std::string errorText;
  bool drop = false;
  // Whatever the connection removes, it removes through this event: the refused one goes with it.
  return connection_->Ingest(next->GetId(), 1, body_, retryDelayMs_, httpCode, errorText, drop) || drop;
}

}  // namespace tqagent
