// The agent's side of automatic update: owns the update handler, a writing channel to the updater and a
// listener on the same file. It hands each downloaded package to the updater (a status-1 UpdateMessage),
// stops the agent's own service when the updater asks before the request's deadline and answers with
// AgentStoppedMessage when that stop comes, and puts a version whose installation failed on the black list
// "BadPackages" of the event database.
// Threads: the daemon's configuring thread (construction, Start, Reconfigure, Stop, destruction), the
// transport's control thread (NotifyUpdater, under the handler's lock) and the listener thread (the message
// handlers). It never acts on a stale stop request, never writes to the channel after Stop, and once it
// has taken up a stop request writes nothing but the answer, so that the updater finds it first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/ipc/Message.h"
#include "common/ipc/MessageListener.h"
#include "common/ipc/UpdateChannel.h"
#include "common/utils/Mutex.h"

namespace tqagent {

class Config;
class DbStorage;
class UpdateHandler;

struct UpdateHelperOptions {
  // Stops the agent's service; 0 or the service manager's error. Empty: the service registry stops
  // "TessaroAgentService".
  std::function<uint32_t()> stopAgent;
  // Where download folders are made; empty: the system's temporary folder.
  std::wstring tempFolder;
  std::chrono::milliseconds pollPeriod = IPC::MessageListener::kPollPeriod;
};

class UpdateHelper {
 public:
  using Options = UpdateHelperOptions;

  // Nothing starts yet.
  explicit UpdateHelper(const std::string& channelPath, Options options = Options());
  // Runs Stop.
  ~UpdateHelper();
  UpdateHelper(const UpdateHelper&) = delete;
  UpdateHelper& operator=(const UpdateHelper&) = delete;

  // Starts the listener, configures the handler and opens the channel for writing; a second Start does
  // nothing. Throws std::exception and then leaves everything stopped.
  void Start(const Config& config, std::shared_ptr<DbStorage> storage) EXCLUDES(stateMutex_);
  // Takes `auto_update` and `package_type` of [update] into the handler.
  void Reconfigure(const Config& config, const std::shared_ptr<DbStorage>& storage);
  // Ends the listener, disables the handler and, when the updater asked for this stop, writes
  // AgentStoppedMessage before it closes the channel.
  void Stop() EXCLUDES(stateMutex_);

  std::shared_ptr<UpdateHandler> GetUpdateHandler() const { return handler_; }

  // The listener's handlers.
  void OnUpdateMessage(const IPC::Message::Ptr& message) EXCLUDES(storageMutex_, answerMutex_);
  void OnAgentStopMessage(const IPC::Message::Ptr& message) EXCLUDES(answerMutex_);
  // The handler's notify callback: appends the status-1 UpdateMessage; false, with nothing written, once
  // the agent is stopping for the updater (the package is offered again after the next start).
  bool NotifyUpdater(const std::string& version, const std::string& packagePath, const std::string& packageType)
      EXCLUDES(answerMutex_);

  // `package_type`, or with its default "UNKNOWN" the kind of package that the system's package manager takes.
  static std::string PackageTypeOf(const Config& config);

 private:
  void StopLocked() REQUIRES(stateMutex_);

  const std::string channelPath_;
  const std::function<uint32_t()> stopAgent_;
  IPC::UpdateChannel channel_;
  IPC::MessageListener listener_;
  const std::shared_ptr<UpdateHandler> handler_;
  Mutex stateMutex_;
  bool started_ GUARDED_BY(stateMutex_) = false;
  Mutex storageMutex_ ACQUIRED_AFTER(stateMutex_);
  std::shared_ptr<DbStorage> storage_ GUARDED_BY(storageMutex_);
  // Orders hand-overs with the take-up of a stop request: a record written before it is cleared with the
  // request, none is written after it. Taken after the handler's lock, under which NotifyUpdater runs.
  Mutex answerMutex_ ACQUIRED_AFTER(stateMutex_);
  // Set by a valid stop request, never cleared.
  bool stoppedByUpdater_ GUARDED_BY(answerMutex_) = false;
};

}  // namespace tqagent
