// The updater service's daemon: listens on the update channel and, for a package the agent
// downloaded, stops the agent, backs up its folders, verifies and installs the package, and rolls
// back when the installation does not take over in time.
// Threads: the service thread (Start, Stop), the listener thread (message handlers) and at most one
// upgrade thread per run. Never installs a package whose path, signature or copy it has not checked,
// never restores a backup that another account could have made or changed, and never follows a link
// while it copies or deletes as root.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/ipc/Message.h"
#include "common/ipc/MessageListener.h"
#include "common/service/Daemon.h"
#include "common/utils/Mutex.h"

namespace boost {
class thread;
}

namespace IPC {
class UpdateChannel;
}

namespace tqagent {

struct UpdaterOptions {
  // The folder of the updater's own program file when empty.
  std::wstring installFolder;
  // $TMPDIR, else /tmp, when empty.
  std::wstring tempFolder;
  // How long a stop request is good for: the agent takes up none older.
  std::chrono::milliseconds stopRequestLife{10000};
  // How long the agent has to answer a stop request: it may take it up late in its life and then
  // end an ingestion in flight for up to 10 s before it answers.
  std::chrono::milliseconds agentStopWait{30000};
  // How long the installer has to stop this service.
  std::chrono::milliseconds installerWait{10000};
  // The channel is looked at whenever it changes, and at the latest after this.
  std::chrono::milliseconds pollPeriod = IPC::MessageListener::kPollPeriod;
  std::wstring agentServiceName = L"TessaroAgentService";
};

class UpdaterDaemon : public Daemon {
 public:
  UpdaterDaemon(const std::wstring& dataDirectory, const std::wstring& logDirectory, const std::string& channelPath,
                UpdaterOptions options = UpdaterOptions());
  ~UpdaterDaemon() override;

  void Start() override;
  void Stop() override;
  // Listener thread: starts the upgrade thread for the first update message of the run.
  void OnUpdateMessage(const IPC::Message::Ptr& message);

  // The steps of the upgrade procedure, on the upgrade thread.
  void Upgrade(const std::shared_ptr<IPC::UpdateMessage>& message) EXCLUDES(upgradeMutex_, stopMutex_);
  void ValidateUpdateMessage(const IPC::UpdateMessage& message) const;
  void StopAgent(IPC::UpdateChannel& channel) EXCLUDES(agentMutex_);
  // Listener thread: the agent's answer. One that no procedure waits for is removed from the
  // channel, and when no procedure holds the agent stopped, the agent is started again.
  void OnAgentStopped(const IPC::Message::Ptr& message) EXCLUDES(agentMutex_);
  // Listener thread: removes an expired stop request, which the agent would only ignore.
  void OnAgentStopRequest(const IPC::Message::Ptr& message);
  // Backs up into the message's backup folder, which later steps use.
  void Backup(const IPC::UpdateMessage& message);
  void Rollback();
  void InstallPackage(int type, const std::wstring& path);
  void StartAgent();
  // Ends the wait for the installer in progress as its time running out would: for tests, which know
  // when their failing installer is done.
  void EndInstallerWait() EXCLUDES(stopMutex_);

  // "tqagent_backup" and the package path from its last "_", in the updater's own folder.
  std::wstring BackupFolderOf(const IPC::UpdateMessage& message) const;
  // Where Backup puts its copy of the package, which is what gets verified and installed.
  std::wstring PackageCopyOf(const IPC::UpdateMessage& message) const;
  const std::wstring& GetInstallFolder() const { return options_.installFolder; }

 private:
  // Sets stop-requested, stops the listener and ends the upgrade thread.
  void EndListeningAndUpgrade() EXCLUDES(stopMutex_, threadMutex_);
  bool WaitForInstallerStop() REQUIRES(stopMutex_);
  void RollBackAndReport(IPC::UpdateChannel& channel, IPC::UpdateMessage& copy);
  void CleanUp(IPC::UpdateChannel& channel, const IPC::UpdateMessage& message);
  void CopyPackage(const IPC::UpdateMessage& message);
  // The updater's own folder with every backup in it.
  void RemoveBackups();
  // The first level of the backup that is not a private folder of the updater, and why; empty when
  // every level from the updater's own folder down to the copies is one.
  std::string BackupProblem() const;
  // "updater" in the data folder, 0700: where the backups are.
  std::wstring PrivateFolder() const;
  // Removes the channel's first record when `test` accepts it; true when it did.
  bool RemoveFirstRecord(const std::function<bool(const IPC::Message&)>& test) const;
  // Starts the agent once its stop has ended, unless it runs already.
  void RestartStoppedAgent();
  void EndAgentStop() EXCLUDES(agentMutex_);

  const std::string channelPath_;
  UpdaterOptions options_;
  IPC::MessageListener listener_;
  // Service thread only.
  bool started_ = false;

  Mutex upgradeMutex_;
  Mutex stopMutex_ ACQUIRED_AFTER(upgradeMutex_);
  Mutex agentMutex_ ACQUIRED_AFTER(stopMutex_);
  Mutex threadMutex_;
  // Set by Stop, never cleared: the procedure's wait for the installer reads it.
  bool stopRequested_ GUARDED_BY(stopMutex_) = false;
  bool installerWaitEnded_ GUARDED_BY(stopMutex_) = false;
  CondVar upgradeWake_;
  // Whether a procedure waits for the agent's answer, has it, or has taken it and holds the agent
  // stopped.
  enum class AgentStop { kNone, kWaiting, kAnswered, kHeld };
  AgentStop agentStop_ GUARDED_BY(agentMutex_) = AgentStop::kNone;
  CondVar agentCondition_;
  std::unique_ptr<boost::thread> upgradeThread_ GUARDED_BY(threadMutex_);
  // The procedure's backup folder; upgrade thread only.
  std::wstring backupFolder_;
};

// The process's daemon, made on the first call; the channel is "update.dat" in this data folder
// whatever start parameters say later.
UpdaterDaemon* CreateUpdaterDaemon(const std::wstring& dataDirectory, const std::wstring& logDirectory,
                                   UpdaterOptions options = UpdaterOptions());
void DeleteUpdaterDaemon();

}  // namespace tqagent
