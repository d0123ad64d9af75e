/*
 * Sends syslog records over one TCP or TLS connection whose network work runs on a thread of its
 * own. Postpone starts that thread; timer, resolver and connect follow as a chain of completions
 * up to READYTOSEND. The caller gathers formatted lines in outgoing_, and Flush posts them to the
 * connection's thread, which queues them in transmit and keeps one write in flight. Both sides
 * read the atomic state without a lock. When the io_context runs out of work or is stopped, Run
 * makes the state DISCONNECTED and drops what is still queued.
 */
#include "common/syslog/SyslogConnection.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/thread/thread.hpp>
#include <list>

#include "common/core/SyslogRecord.h"
#include "common/syslog/AsyncSocket.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::wstring ErrorText(const error_code& ec) { return FromUtf8(ec.message()); }

}  // namespace

// The lines of one hand-over, formatted back to back: one allocation and one queue entry for many events.
struct SyslogConnection::SendItem {
  // Id of the record queued last; HandleWrite reports it for the whole item.
  int64_t lastId = 0;
  int32_t count = 0;
  std::string data;
};

// The part the two threads share. While the connection's thread runs, it alone touches the socket,
// the queue and the write fields; Postpone and the destructor touch them only after joining it.
struct SyslogConnection::Impl {
  Impl(const ConnectionOptions& o, const std::wstring& folder, StateCallback s, SentCallback c, Timeouts t)
      : options(o),
        certFolder(folder),
        timeouts(t),
        host(o.host),
        port(std::to_string(o.port)),
        resolver(io),
        postponeTimer(io),
        drainTimer(io),
        onState(std::move(s)),
        onSent(std::move(c)) {}

  void SetState(State next);
  void Run();
  void OnTimer(const error_code& ec);
  void OnResolved(const error_code& ec, const asio::ip::tcp::resolver::results_type& results);
  void OnConnected(const error_code& ec, const asio::ip::tcp::endpoint& endpoint);
  void StartRead();
  void DoWrite(std::unique_ptr<SendItem> item);
  void HandleWrite(const error_code& ec);
  void StartWrite();
  void DoDisconnect();
  void Shutdown();
  void CloseSocket();
  // Also true before the first Postpone, so a hand-over or a disconnect request is ignored then
  // too.
  bool Closing() const {
    const State s = state.load();
    return s == DISCONNECTED || s == DISCONNECTING;
  }
  // A completion queued before the connection went down still reports success. It counts as aborted:
  // going on would bring the ended connection up again, and its thread would never finish.
  error_code UnlessEnded(const error_code& ec) const {
    return !ec && state.load() == DISCONNECTED ? error_code(asio::error::operation_aborted) : ec;
  }

  ConnectionOptions options;
  std::wstring certFolder;
  Timeouts timeouts;
  std::string host;
  std::string port;
  // Declared ahead of the resolver, the socket and the timers, which use it and so must be
  // destroyed first.
  asio::io_context io;
  std::unique_ptr<boost::thread> thread;
  asio::ip::tcp::resolver resolver;
  std::unique_ptr<AsyncSocket> socket;
  asio::steady_timer postponeTimer;
  asio::steady_timer drainTimer;
  std::atomic<State> state{DISCONNECTED};
  std::list<std::unique_ptr<SendItem>> transmit;
  // Bytes of everything in transmit, the write in flight included.
  int32_t queuedBytes = 0;
  // Lines of the write in flight, gathered from the front of `transmit`: one system call for many.
  std::string writeBuffer;
  // Number of items at the front of transmit that the current write covers; HandleWrite removes
  // just as many.
  size_t inFlight = 0;
  // What the peer sends lands here and is not used; reading serves to notice the end of the
  // connection.
  char readBuffer[32];
  StateCallback onState;
  SentCallback onSent;
};

std::wstring SyslogConnection::StateName(int state) {
  switch (state) {
    case DISCONNECTED:
      return L"DISCONNECTED";
    case CONNECTING:
      return L"CONNECTING";
    case CONNECTED:
      return L"CONNECTED";
    case READYTOSEND:
      return L"READYTOSEND";
    case SENDING:
      return L"SENDING";
    case DISCONNECTING:
      return L"DISCONNECTING";
    default:
      return std::to_wstring(state);
  }
}

// Setting the current state again does nothing, so the callback sees changes only. It runs in the
// calling thread: the caller's for CONNECTING in Postpone, the connection's for the later states.
void SyslogConnection::Impl::SetState(State next) {
  if (state.load() == next) return;
  // Stored before the callback, so that GetState called from there gives the new state.
  state.exchange(next);
  if (onState) {
    TQ_LOG(debg2) << L"Connection state changed to " << StateName(next);
    onState(next);
  }
  // Ends everything that may still be pending, so that io.run() has no work left and the thread
  // can finish.
  if (next == DISCONNECTED) {
    if (socket && socket->IsOpen()) {
      error_code ignored;
      socket->Close(ignored);
      TQ_LOG(debug) << L"Socket closed";
    }
    TQ_LOG(debug) << L"Canceling postpone timer and resolver";
    postponeTimer.cancel();
    drainTimer.cancel();
    resolver.cancel();
  }
}

void SyslogConnection::Impl::Run() {
  LogThreadStart("SyslogConnection", GetCurrentThreadId());
  try {
    // Handlers run only inside io.run(), so the socket exists by the time OnResolved uses it.
    socket.reset();
    if (options.ssl) {
      socket = std::make_unique<SSLAsyncTCPSocket>(io, options, certFolder, timeouts.handshake);
    } else {
      socket = std::make_unique<AsyncTCPSocket>(io);
    }
    io.run();
  } catch (const std::exception& e) {
    TQ_LOG(warng) << L"SyslogConnection::Run caught exception: " << FromUtf8(e.what());
  }
  try {
    // Reached when no handler set the final state, for example after the peer closed, a write
    // failed or io was stopped.
    if (state.load() != DISCONNECTED) {
      TQ_LOG(debug) << L"SyslogConnection disconnecting socket";
      SetState(DISCONNECTED);
    }
    socket.reset();
  } catch (const std::exception& e) {
    TQ_LOG(warng) << L"SyslogConnection::Run caught exception: " << FromUtf8(e.what());
  }
  // These items are dropped without a call to onSent, so the owner never sees them reported as
  // sent.
  transmit.clear();
  queuedBytes = 0;
  TQ_LOG(debug) << L"Connection thread exiting";
}

// First link of the chain, also for a delay of 0. A cancelled wait ends it quietly, because
// whoever cancelled has already dealt with the state.
void SyslogConnection::Impl::OnTimer(const error_code& result) {
  const error_code ec = UnlessEnded(result);
  if (!ec) {
    resolver.async_resolve(
        host, port, [this](const error_code& e, const asio::ip::tcp::resolver::results_type& r) { OnResolved(e, r); });
  } else if (ec == asio::error::operation_aborted) {
    TQ_LOG(debug) << L"Postpone timer aborted.";
  } else {
    TQ_LOG(error) << L"Connection postpone timer failed: " << ErrorText(ec);
    SetState(DISCONNECTED);
  }
}

void SyslogConnection::Impl::OnResolved(const error_code& result,
                                        const asio::ip::tcp::resolver::results_type& results) {
  const error_code ec = UnlessEnded(result);
  if (ec == asio::error::operation_aborted) {
    TQ_LOG(debug) << L"Resolver aborted.";
    return;
  }
  if (ec) {
    TQ_LOG(error) << L"Resolver failed. " << ErrorText(ec);
    SetState(DISCONNECTED);
    return;
  }
  // The address list serves the log alone, so it is built only when debugging is on.
  if (Logger::DebugLevel != 0) {
    std::wstring addresses;
    for (const auto& entry : results) {
      if (!addresses.empty()) addresses += L", ";
      addresses += FromUtf8(entry.endpoint().address().to_string());
    }
    TQ_LOG(debug) << L"Hostname " << FromUtf8(host) << L" resolved to follow address(es): " << addresses;
  }
  TQ_LOG(trace) << L"Connecting to " << FromUtf8(host) << L" : " << FromUtf8(port);
  socket->AsyncConnect(
      results, [this](const error_code& e, const asio::ip::tcp::endpoint& endpoint) { OnConnected(e, endpoint); });
}

void SyslogConnection::Impl::OnConnected(const error_code& result, const asio::ip::tcp::endpoint& endpoint) {
  const error_code ec = UnlessEnded(result);
  if (ec == asio::error::operation_aborted) {
    TQ_LOG(debug) << L"Connect aborted.";
    return;
  }
  if (ec) {
    if (state.load() != DISCONNECTED) {
      TQ_LOG(error) << L"Connection error. " << ErrorText(ec);
      SetState(DISCONNECTED);
    }
    return;
  }
  TQ_LOG(trace) << L"CONNECTED to " << FromUtf8(endpoint.address().to_string()) << L" : " << endpoint.port();
  // The callback gets both states, one right after the other.
  SetState(CONNECTED);
  SetState(READYTOSEND);
  StartRead();
}

// Keeps a read pending for as long as the connection stands. Without it io.run() would return as
// soon as nothing is being sent, and the connection would end. On an error the read is not
// repeated, so the thread finishes once any writes are done too.
void SyslogConnection::Impl::StartRead() {
  socket->AsyncRead(asio::buffer(readBuffer, sizeof(readBuffer)), [this](const error_code& ec, size_t) {
    if (!ec) {
      StartRead();
    } else if (ec == asio::error::operation_aborted) {
      TQ_LOG(debug) << L"Read aborted.";
    } else if (state.load() != DISCONNECTED) {
      TQ_LOG(trace) << L"Disconnected by peer. " << ErrorText(ec);
    }
  });
}

// Needs a non-empty transmit and no write in flight, since it resets the buffer and the count that
// a running write relies on.
void SyslogConnection::Impl::StartWrite() {
  writeBuffer.clear();
  inFlight = 0;
  const SendItem& front = *transmit.front();
  if (transmit.size() == 1 || front.data.size() >= kMaxWriteBytes) {
    // Nothing to gather: the hand-over is written as it stands.
    inFlight = 1;
    // The data is not copied: the item must stay at the front until HandleWrite. Items pushed
    // behind it do not move it.
    socket->AsyncWrite(asio::buffer(front.data), [this](const error_code& ec, size_t) { HandleWrite(ec); });
    return;
  }
  // The size is tested before each append, so the last item may carry the buffer past the limit.
  // With a limit of 100 and three items of 60 bytes, two are gathered (120 bytes), inFlight is 2
  // and the third waits.
  for (auto it = transmit.begin(); it != transmit.end() && writeBuffer.size() < kMaxWriteBytes; ++it, ++inFlight) {
    writeBuffer += (*it)->data;
  }
  socket->AsyncWrite(asio::buffer(writeBuffer), [this](const error_code& ec, size_t) { HandleWrite(ec); });
}

void SyslogConnection::Impl::DoWrite(std::unique_ptr<SendItem> item) {
  // The state may have changed between Queue and this posted call; the item is then dropped.
  if (Closing()) return;
  // A non-empty queue means a write is in flight, and HandleWrite will go on to this item.
  // Starting another here would mix two writes on one stream.
  const bool busy = !transmit.empty();
  const int64_t lastId = item->lastId;
  const auto size = static_cast<int32_t>(item->data.size());
  transmit.push_back(std::move(item));
  queuedBytes += size;
  if (busy) {
    TQ_LOG(debg2) << L"DoWrite(" << lastId << L") push to transmit buffer, buffer payload size: " << queuedBytes;
    // SENDING tells the owner that the backlog is large. It lasts until HandleWrite finds the
    // bytes down to kLowWatermark, so the state does not flip around a single limit.
    if (static_cast<uint32_t>(queuedBytes) > kHighWatermark) {
      TQ_LOG(debg2) << L"SysLogConnection::DoWrite() set STATE SENDING";
      SetState(SENDING);
    }
    return;
  }
  TQ_LOG(debg2) << L"DoWrite(" << lastId << L") sending... size " << size;
  StartWrite();
}

void SyslogConnection::Impl::HandleWrite(const error_code& ec) {
  // The connection has already ended; Run clears the queue.
  if (state.load() == DISCONNECTED) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) {
      TQ_LOG(debug) << L"Write aborted.";
    } else {
      TQ_LOG(error) << L"Socket write error. " << ErrorText(ec);
      // Nothing restarts writing on this socket: closing it ends the reads too, so the connection goes down.
      CloseSocket();
    }
    return;
  }
  int64_t lastId = 0;
  int32_t written = 0;
  // Removes what the write covered and sums it up: items with last ids 7 and 12 and counts 3 and 5
  // lead to onSent(12, 8).
  for (; inFlight > 0; --inFlight) {
    const SendItem& item = *transmit.front();
    queuedBytes -= static_cast<int32_t>(item.data.size());
    lastId = item.lastId;
    written += item.count;
    transmit.pop_front();
  }
  // Means that the local system took the bytes, not that the receiver has processed them.
  if (onSent) onSent(lastId, written);
  // A disconnect waits for the write in flight only; items behind it are not written any more.
  if (state.load() == DISCONNECTING) {
    TQ_LOG(debug) << L"HandleWrite state = DISCONNECTING, closing connection";
    Shutdown();
    return;
  }
  if (!socket->IsOpen()) {
    TQ_LOG(error) << L"HandleWrite - socket closed";
    return;
  }
  if (!transmit.empty()) {
    TQ_LOG(debg2) << L"HandleWrite  sending up to EventId=" << transmit.front()->lastId << L" size "
                  << transmit.front()->data.size();
    // queuedBytes still includes what this starts to write, so READYTOSEND below may come while a
    // write is running.
    StartWrite();
    if (static_cast<uint32_t>(queuedBytes) <= kLowWatermark && state.load() != READYTOSEND) {
      TQ_LOG(debg2) << L"HandleWrite set STATE READY payload size: " << queuedBytes;
      SetState(READYTOSEND);
    }
  } else {
    TQ_LOG(debg2) << L"HandleWrite() set STATE READYTOSEND transmitter buffer empty";
    SetState(READYTOSEND);
  }
}

// Leaves the state alone: pending operations complete with an error, io.run() runs out of work and
// Run then sets DISCONNECTED.
void SyslogConnection::Impl::CloseSocket() {
  // Once the socket is closed nothing is left to drain; a pending drain wait would only delay the end.
  drainTimer.cancel();
  if (socket && socket->IsOpen()) {
    error_code ignored;
    socket->Close(ignored);
  }
}

void SyslogConnection::Impl::DoDisconnect() {
  if (Closing()) return;
  // Nothing is being written, so the connection can end at once, also while it is still being set
  // up.
  if (transmit.empty()) {
    Shutdown();
    return;
  }
  SetState(DISCONNECTING);
  // A receiver that stopped reading never completes the write: close after the drain time.
  drainTimer.expires_after(timeouts.drain);
  drainTimer.async_wait([this](const error_code& ec) {
    // ec is set when the wait was cancelled. The state test covers an expiry that was already
    // queued when the write finished.
    if (ec || state.load() != DISCONNECTING) return;
    TQ_LOG(warng) << L"Outstanding write did not complete within " << timeouts.drain.count()
                  << L" ms while disconnecting. Closing connection.";
    CloseSocket();
  });
}

// Shuts both directions down first; SetState then closes the socket and cancels the timers and the
// resolver.
void SyslogConnection::Impl::Shutdown() {
  if (state.load() == DISCONNECTED) return;
  if (socket) {
    socket->Shutdown();
    TQ_LOG(trace) << L"Socket shutdown";
  }
  SetState(DISCONNECTED);
}

SyslogConnection::SyslogConnection(const ConnectionOptions& options, const std::wstring& certFolder,
                                   StateCallback onState, SentCallback onSent, Timeouts timeouts)
    : impl_(std::make_unique<Impl>(options, certFolder, std::move(onState), std::move(onSent), timeouts)) {}

// Waits for the connection's thread, which may take up to the drain time if a write is in flight.
// Lines queued but not flushed are not sent.
SyslogConnection::~SyslogConnection() {
  if (impl_->thread) {
    // The owner's thread may be interrupted meanwhile; the join must still finish here.
    boost::this_thread::disable_interruption noInterruption;
    Disconnect();
    impl_->thread->join();
    impl_->thread.reset();
  }
  // Cleared only after the join, because the connection's thread reads the callbacks without a
  // lock.
  impl_->onState = nullptr;
  impl_->onSent = nullptr;
  impl_->transmit.clear();
}

// Ends any earlier connection, then starts a new one after the given delay. Since it joins the old
// thread, it must not be called from a callback on that thread.
void SyslogConnection::Postpone(int32_t seconds) {
  Impl& d = *impl_;
  if (d.thread) {
    boost::this_thread::disable_interruption noInterruption;
    d.thread->interrupt();
    // Makes io.run() return without waiting for pending operations; the old thread then sets
    // DISCONNECTED before the join returns.
    d.io.stop();
    d.thread->join();
    d.thread.reset();
  }
  // Must come before the thread starts: in DISCONNECTED, OnTimer would take its expiry for an
  // aborted one and never connect.
  d.SetState(CONNECTING);
  if (seconds > 0) {
    TQ_LOG(trace) << L"Postpone connection by " << seconds << L" secs";
  }
  d.transmit.clear();
  d.queuedBytes = 0;
  d.inFlight = 0;
  // After a stop, or after running out of work, run() would return at once without this.
  d.io.restart();
  // With timeouts.second at 1000 ms, 5 waits 5000 ms; 0 expires at once.
  d.postponeTimer.expires_after(seconds * d.timeouts.second);
  // Set up before the thread exists, so that io.run() finds work and does not return immediately.
  d.postponeTimer.async_wait([&d](const error_code& ec) { d.OnTimer(ec); });
  TQ_LOG(debug) << L"Creating new connection thread.";
  d.thread = std::make_unique<boost::thread>([&d] { d.Run(); });
}

// Lines queued earlier go out in the same hand-over, ahead of this one.
bool SyslogConnection::Send(int64_t eventId, const SyslogRecord& record) {
  if (!Queue(eventId, record)) return false;
  Flush();
  return true;
}

// Formats the record on the caller's thread and appends it to outgoing_, which has no lock, so
// Queue and Flush belong to one thread. True means queued; the item can still be dropped if the
// connection ends.
bool SyslogConnection::Queue(int64_t eventId, const SyslogRecord& record) {
  const State s = impl_->state.load();
  if (s == DISCONNECTED || s == DISCONNECTING) {
    TQ_LOG(debug) << L"SyslogConnection in " << StateName(s) << L" state, cannot send EventId=" << eventId;
    return false;
  }
  if (!outgoing_) {
    outgoing_ = std::make_unique<SendItem>();
    outgoing_->data.reserve(kMaxWriteBytes / 2);
  }
  WriteSyslogRecord(outgoing_->data, record);
  // Ids 4, 5 and 9 queued in turn leave lastId 9 and count 3.
  outgoing_->lastId = eventId;
  ++outgoing_->count;
  return true;
}

// Counts only what is not yet flushed, so a caller can decide when to hand over.
size_t SyslogConnection::QueuedBytes() const { return outgoing_ ? outgoing_->data.size() : 0; }

void SyslogConnection::Flush() {
  // Nothing was queued since the last hand-over, which moved outgoing_ away and left it null.
  if (!outgoing_) return;
  Impl* d = impl_.get();
  // One hand-over to the connection's thread for the whole batch.
  asio::post(d->io, [d, item = std::move(outgoing_)]() mutable { d->DoWrite(std::move(item)); });
}

void SyslogConnection::Disconnect() {
  if (impl_->Closing()) return;
  TQ_LOG(trace) << L"Disconnecting syslog connection...";
  Impl* d = impl_.get();
  // Posted, because only the connection's thread may use the socket while it runs. Items flushed
  // earlier by the same thread reach DoWrite first.
  asio::post(d->io, [d] { d->DoDisconnect(); });
}

// A snapshot: the connection's thread may change the state right after.
SyslogConnection::State SyslogConnection::GetState() const { return impl_->state.load(); }

}  // namespace tqagent
