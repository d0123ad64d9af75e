/*
 * Runs a thread that looks at the channel file, reads its first record and passes the message to
 * the handler for its type. Start creates the watch and then the thread; Stop interrupts, wakes
 * and joins it. Reading does not remove the record, so the same message is dispatched again on the
 * next pass until something clears or removes it. The handler map is shared between threads under
 * its mutex.
 */
#include "common/ipc/MessageListener.h"

#include <sys/stat.h>

#include <boost/thread/thread.hpp>

#include "common/ipc/UpdateChannel.h"
#include "common/ipc/linux/ChannelWatch.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace IPC {

namespace {
std::wstring Wide(const std::string& text) { return tqagent::FromUtf8(text); }

// A look without the lock, so an idle channel costs one stat per pass; a missing file counts as
// empty.
bool HasContent(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}
}  // namespace

MessageListener::MessageListener(const std::string& channelPath, std::chrono::milliseconds pollPeriod)
    : channelPath_(channelPath), pollPeriod_(pollPeriod) {}

MessageListener::~MessageListener() { Stop(); }

void MessageListener::RegisterHandler(const std::string& typeName, const Handler& handler) {
  tqagent::MutexLock lock(&handlersMutex_);
  handlers_[typeName] = handler;
}

void MessageListener::Start() {
  TQ_LOG(trace) << L"Starting update channel listener.";
  if (running_) return;
  // Must exist before the thread starts, because Listen reads watch_ without a lock.
  watch_ = std::make_unique<ChannelWatch>(channelPath_);
  thread_ = std::make_unique<boost::thread>([this] { Listen(); });
  running_ = true;
  TQ_LOG(trace) << L"Update channel listener started successfully";
}

// Must not be called from a handler, which runs on the very thread that is joined here.
void MessageListener::Stop() {
  if (!running_) return;
  TQ_LOG(trace) << L"Stopping update channel listener.";
  // The request is set before the wake-up, so Listen sees it when its wait ends; the other way
  // round it could start another full wait. The watch is released only after the join, since
  // Listen uses it through a raw pointer.
  thread_->interrupt();
  watch_->Wake();
  thread_->join();
  thread_.reset();
  watch_.reset();
  running_ = false;
  TQ_LOG(trace) << L"Update channel listener stopped successfully";
}

bool MessageListener::Dispatch(const Message::Ptr& message) {
  tqagent::ReleasableMutexLock lock(&handlersMutex_);
  const auto it = handlers_.find(message->GetTypeName());
  if (it == handlers_.end()) return false;
  TQ_LOG(trace) << L"Passing the message to the message handler";
  // A copy lets the lock go before the call, so a handler may itself register handlers, and
  // replacing it meanwhile does not disturb the running call.
  const Handler handler = it->second;
  lock.Release();
  handler(message);
  return true;
}

void MessageListener::Listen() {
  std::unique_ptr<ChannelWatch> ownWatch;
  ChannelWatch* watch = watch_.get();
  // Without a preceding Start there is no watch, so Listen makes one that lasts until it returns.
  if (!watch) {
    ownWatch = std::make_unique<ChannelWatch>(channelPath_);
    watch = ownWatch.get();
  }
  UpdateChannel channel;
  try {
    channel.Open(channelPath_, UpdateChannel::kRead | UpdateChannel::kTimedLock);
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Could not open the update channel: " << Wide(e.what());
    return;
  }
  TQ_LOG(trace) << L"Start listening to the update channel: " << Wide(channelPath_);
  for (;;) {
    try {
      // A stop during a pass ends the wait below at once; only a blocking step of the pass (the
      // lock) is interrupted inside it.
      if (HasContent(channelPath_)) {
        TQ_LOG(trace) << L"New message observed. Trying to read from the channel...";
        Message::Ptr message;
        // Looked at before the lock: a Clear in between leaves nothing to read, which is no error.
        channel.ReadIfAny(message);
        if (message) {
          TQ_LOG(trace) << L"Received message: " << Wide(message->Serialize());
          Dispatch(message);
        }
      }
    } catch (const boost::thread_interrupted&) {
      TQ_LOG(trace) << L"Thread interrupted exception is caught in listener thread";
      break;
    } catch (const std::exception& e) {
      TQ_LOG(error) << L"Could not read or process the message: " << Wide(e.what());
      TQ_LOG(error) << L"Removing the message";
      try {
        // Empties the whole file, including later records; otherwise the failing record would be
        // read again on each pass.
        channel.Clear();
      } catch (const boost::thread_interrupted&) {
        break;
      } catch (const std::exception& clearError) {
        TQ_LOG(error) << L"Could not clear the update channel: " << Wide(clearError.what());
      }
    }
    watch->Wait(pollPeriod_);
    // Asks without throwing, as no catch surrounds this point.
    if (boost::this_thread::interruption_requested()) break;
  }
  TQ_LOG(trace) << L"Stop listening to the update channel: " << Wide(channelPath_);
}

}  // namespace IPC
