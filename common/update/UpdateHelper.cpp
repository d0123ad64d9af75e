/*
 * Runs the agent's end of the update channel. Start wires three parties together: the listener,
 * whose thread delivers the updater's records to the two message handlers; the update handler,
 * which calls NotifyUpdater for a downloaded package; and the writing channel that both sides
 * share. A stop request sets a flag that silences further hand-overs, and StopLocked later reads
 * that flag to decide whether the updater gets an answer. Start and Stop are serialized by one
 * mutex, while storage and the answer flag have their own, because other threads use them.
 */
#include "common/update/UpdateHelper.h"

#include "common/core/Config.h"
#include "common/core/ConfigKeys.h"
#include "common/service/linux/ServiceRegistry.h"
#include "common/storage/DbStorage.h"
#include "common/update/UpdateHandler.h"
#include "common/update/linux/PackageManager.h"
#include "common/utils/Logger.h"
#include "common/utils/StringUtils.h"
#include "common/utils/SystemInfo.h"
#include "common/utils/Utf8.h"
#include "common/utils/Version.h"

namespace tqagent {

namespace {

const wchar_t kBadPackagesProperty[] = L"BadPackages";
const wchar_t kAgentService[] = L"TessaroAgentService";

}  // namespace

UpdateHelper::UpdateHelper(const std::string& channelPath, Options options)
    : channelPath_(channelPath),
      stopAgent_(options.stopAgent ? std::move(options.stopAgent) : [] { return StopServiceByName(kAgentService); }),
      listener_(channelPath, options.pollPeriod),
      handler_(std::make_shared<UpdateHandler>(options.tempFolder)) {}

// Stop can rethrow a failed write of the answer, and an exception that leaves a destructor ends
// the process, so it is logged here instead.
UpdateHelper::~UpdateHelper() {
  try {
    Stop();
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Cannot stop the update helper: " << FromUtf8(e.what());
  }
}

// "UNKNOWN" is matched in any letter case: "unknown" on a system with a dpkg status file gives
// "DEB". When neither package database is found, the configured text is returned as it stands, and
// PackageTypeCode turns it into 0.
std::string UpdateHelper::PackageTypeOf(const Config& config) {
  const std::wstring configured = config.GetString(ConfigKeys::UpdatePackageType);
  if (ToUpper(configured) == L"UNKNOWN") {
    const std::string system = SystemPackageType();
    if (!system.empty()) return system;
  }
  return ToUtf8(configured);
}

void UpdateHelper::Start(const Config& config, std::shared_ptr<DbStorage> storage) {
  MutexLock lock(&stateMutex_);
  if (started_) return;
  TQ_LOG(trace) << L"Starting Update helper";
  {
    // Set before the listener starts, because OnUpdateMessage throws on a failed-installation
    // record when there is no storage.
    MutexLock storageLock(&storageMutex_);
    storage_ = storage;
  }
  try {
    listener_.RegisterHandler(IPC::kUpdateMessageType, [this](const IPC::Message::Ptr& m) { OnUpdateMessage(m); });
    listener_.RegisterHandler(IPC::kAgentStopMessageType,
                              [this](const IPC::Message::Ptr& m) { OnAgentStopMessage(m); });
    started_ = true;
    listener_.Start();
    handler_->SetOptions(config.GetBool(ConfigKeys::UpdateAutoUpdate), PackageTypeOf(config));
    handler_->SetBadPackages(storage->GetProperty(kBadPackagesProperty));
    // The callback holds a bare `this`, while the handler is shared and may outlive the helper.
    // StopLocked therefore has to take the callback away before the helper is destroyed.
    handler_->SetNotifyCallback([this](const std::string& version, const std::string& path, const std::string& type) {
      return NotifyUpdater(version, path, type);
    });
    channel_.Open(channelPath_, IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kTimedLock);
  } catch (...) {
    StopLocked();
    throw;
  }
  TQ_LOG(trace) << L"Update helper started successfully";
}

void UpdateHelper::Reconfigure(const Config& config, const std::shared_ptr<DbStorage>&) {
  handler_->SetOptions(config.GetBool(ConfigKeys::UpdateAutoUpdate), PackageTypeOf(config));
}

void UpdateHelper::Stop() {
  MutexLock lock(&stateMutex_);
  if (!started_) return;
  TQ_LOG(trace) << L"Stopping Update helper...";
  StopLocked();
  TQ_LOG(trace) << L"Update helper has been successfully stopped.";
}

// The order matters. The listener ends first, since its handlers use the storage and the channel.
// Clearing the callback waits for the handler's lock, so no NotifyUpdater is still running when
// the channel closes. answerMutex_ must not be held during the handler calls: NotifyUpdater takes
// it under the handler's lock, and the opposite order could deadlock.
void UpdateHelper::StopLocked() {
  started_ = false;
  listener_.Stop();
  handler_->SetOptions(false, std::string());
  // A download that finishes later has nobody to hand its package to.
  handler_->SetNotifyCallback(nullptr);
  {
    MutexLock storageLock(&storageMutex_);
    storage_.reset();
  }
  try {
    MutexLock answerLock(&answerMutex_);
    if (stoppedByUpdater_) channel_.Write(IPC::AgentStoppedMessage());
  } catch (...) {
    // The channel is closed on failure too, so that a failed answer does not leave it open.
    channel_.Close();
    throw;
  }
  channel_.Close();
}

void UpdateHelper::OnUpdateMessage(const IPC::Message::Ptr& message) {
  const auto update = std::dynamic_pointer_cast<IPC::UpdateMessage>(message);
  if (!update) return;
  {
    // The record stays for the agent's next start: the channel is the updater's until the answer.
    MutexLock answerLock(&answerMutex_);
    if (stoppedByUpdater_) return;
  }
  const std::string& version = update->GetVersion();
  if (update->GetStatus() == IPC::kStatusFailed) {
    std::shared_ptr<DbStorage> storage;
    {
      MutexLock lock(&storageMutex_);
      // Copied out so that the database is used without the mutex and stays alive even if
      // StopLocked drops storage_ meanwhile.
      storage = storage_;
    }
    if (!storage) throw std::runtime_error("The update helper has no event database.");
    std::wstring list = storage->GetProperty(kBadPackagesProperty);
    TQ_LOG(trace) << L"Adding the package with version " << FromUtf8(version) << L" to black list";
    // The brackets keep one version from matching inside another: with "[5.1.0]" listed, "[5.1]"
    // is not found and is appended, giving "[5.1.0][5.1]".
    const std::wstring entry = L"[" + FromUtf8(version) + L"]";
    if (list.find(entry) == std::wstring::npos) list += entry;
    // Stored before the channel is cleared: if the database throws, the record of the failure is
    // still in the channel.
    storage->SetProperty(kBadPackagesProperty, list);
    handler_->SetBadPackages(list);
    channel_.Clear();
    handler_->ResetTries();
    handler_->RemoveDownloadFolder(ToUtf8(update->GetPath()));
  } else if (update->GetStatus() == IPC::kStatusInstalling && IsNewerVersion(version)) {
    // The updater did not get to finish: this agent is still the old one, so the installation failed.
    IPC::UpdateMessage failed(*update);
    failed.SetStatus(IPC::kStatusFailed);
    failed.SetSender("agent");
    channel_.Clear();
    channel_.Write(failed);
  }
}

void UpdateHelper::OnAgentStopMessage(const IPC::Message::Ptr& message) {
  const auto stop = std::dynamic_pointer_cast<IPC::AgentStopMessage>(message);
  if (!stop) return;
  if (stop->IsExpired()) {
    // Nobody waits for it any more; what was written behind it still counts.
    if (channel_.RemoveFirstIf(IPC::IsExpiredStopRequest)) {
      TQ_LOG(warng) << L"An expired stop request of the updater is removed from the update channel: "
                    << FromUtf8(stop->Serialize());
    }
    return;
  }
  {
    MutexLock answerLock(&answerMutex_);
    channel_.Clear();
    stoppedByUpdater_ = true;
  }
  TQ_LOG(trace) << L"Shutdown message received from updater. Shutting down...";
  // Called with answerMutex_ released, because the stop it asks for leads to StopLocked, which
  // takes that mutex to write the answer.
  if (const uint32_t rc = stopAgent_()) {
    TQ_LOG(error) << L"Failed to shutdown agent service: " << GetErrorText(rc);
  }
}

bool UpdateHelper::NotifyUpdater(const std::string& version, const std::string& packagePath,
                                 const std::string& packageType) {
  const int code = PackageTypeCode(packageType);
  // Held from the test of the flag through the write, so a stop request cannot be taken up between
  // the two.
  MutexLock answerLock(&answerMutex_);
  if (stoppedByUpdater_) {
    // A record behind the take-up would stand before the answer that the updater waits for.
    TQ_LOG(trace) << L"The agent is stopping for the updater: the package is not handed over.";
    return false;
  }
  TQ_LOG(trace) << L"Notifying updater about new available version...";
  IPC::UpdateMessage message(version, FromUtf8(packagePath), code);
  message.SetSender("agent");
  channel_.Write(message);
  TQ_LOG(debug) << L"Notification sent successfully.";
  return true;
}

}  // namespace tqagent
