#include "updater/UpdaterDaemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/thread.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/ipc/UpdateChannel.h"
#include "common/service/linux/ServiceRegistry.h"
#include "common/utils/FileUtils.h"
#include "common/utils/IniFile.h"
#include "common/utils/Logger.h"
#include "common/utils/MsiUtils.h"
#include "common/utils/StringUtils.h"
#include "common/utils/SystemInfo.h"
#include "common/utils/Utf8.h"
#include "common/utils/Version.h"
#include "common/utils/linux/KnownFolders.h"

namespace tqagent {

namespace {

namespace fs = std::filesystem;

const wchar_t kIndent[] = L"       ";
// The updater's own folder in the data folder: only its account can write there, so a backup in it
// is the one the updater made. No backup of the data folder holds it.
const wchar_t kPrivateFolder[] = L"updater";
const wchar_t kSettingsFile[] = L"tqupdater.ini";
const wchar_t kInstallerLog[] = L"msi_update.log";
// Folders that other programs share: backing them up and restoring them as root would touch
// programs that are none of the agent's.
const char* const kSharedFolders[] = {"/",         "/bin",           "/sbin",          "/usr/bin",
                                      "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"};

std::string Narrow(const std::wstring& text) { return ToUtf8(text); }

// Lexically normal, without a trailing "/" (except for the root).
std::string NormalFolder(const std::wstring& folder) {
  std::string text = fs::path(Narrow(folder)).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool IsDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Four dot-separated numbers, nothing else.
bool IsVersionText(const std::string& version) {
  std::vector<std::string> parts;
  std::stringstream in(version);
  for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
  if (parts.size() != 4 || version.back() == '.') return false;
  for (const auto& part : parts) {
    if (!IsDigits(part)) return false;
  }
  return true;
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// No component of `path` below `base` but the last one is a link.
bool NoLinkBelow(const std::string& base, const std::string& path) {
  const std::string prefix = base == "/" ? base : base + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t at = path.find('/', prefix.size()); at != std::string::npos; at = path.find('/', at + 1)) {
    if (IsLink(path.substr(0, at))) return false;
  }
  return true;
}

// A package path as only the agent's download makes it: <temp>/tqagent_updates_<uuid>/<file>,
// absolute, without "." or ".." parts, and neither the download folder nor the file a link.
bool IsDownloadedPackagePath(const std::string& path, const std::string& tempFolder) {
  // The temporary folder itself is the updater's own setting.
  return !DownloadFolderOf(path, tempFolder).empty() && NoLinkBelow(tempFolder, path) && !IsLink(path);
}

// A backup that another account could have made or changed: nothing of it is restored.
class UntrustedBackup : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes each missing folder from below `base` down to `folder` 0700 and accepts only folders of
// this user that are not links, so nobody else can have prepared them.
void CreatePrivateFolders(const std::string& base, const std::string& folder) {
  for (size_t at = folder.find('/', base.size() + 1);; at = folder.find('/', at + 1)) {
    const std::string level = at == std::string::npos ? folder : folder.substr(0, at);
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("cannot create folder", level, std::error_code(errno, std::generic_category()));
    }
    struct stat st {};
    if (::lstat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & 077) != 0 && ::chmod(level.c_str(), 0700) != 0)) {
      throw std::runtime_error("not a private folder of the updater: " + level);
    }
    if (at == std::string::npos) return;
  }
}

// Copies a plain file into a private folder, never following a link at either end.
void CopyPrivateFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (in >= 0) ::close(in);
    throw std::runtime_error("cannot read the package file " + from);
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = out >= 0 && CopyFileBytes(in, 0, out);
  ::close(in);
  if (out >= 0 && ::close(out) != 0) ok = false;
  if (!ok) throw std::runtime_error("cannot copy the package file to " + to);
}

struct InstallerSettings {
  std::map<std::string, std::wstring> commands;  // "deb", "rpm"
  std::wstring trustAnchor;
};

// tqupdater.ini of the install folder: [installer] deb/rpm command templates, [signature]
// trust_anchor (a file inside the install folder).
InstallerSettings ReadInstallerSettings(const std::wstring& installFolder) {
  InstallerSettings settings;
  const std::wstring path = JoinPath(installFolder, kSettingsFile);
  std::ifstream file(Narrow(path), std::ios::binary);
  if (!file) {
    TQ_LOG(error) << L"Cannot read the updater settings " << path;
    return settings;
  }
  std::stringstream bytes;
  bytes << file.rdbuf();
  IniTree tree;
  try {
    StrictUtf8Buf buf(bytes.str());
    std::wistream in(&buf);
    IniFileParser().Parse(
        in, tree, [](const std::wstring& name, std::wstring&) { return name.find(L'|') == std::wstring::npos; }, false);
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Cannot read the updater settings " << path << L": " << FromUtf8(e.what());
    return settings;
  }
  for (const char* kind : {"deb", "rpm"}) {
    settings.commands[kind] = tree.get<std::wstring>(L"installer." + FromUtf8(kind), L"");
  }
  const std::wstring anchor = TrimSpace(tree.get<std::wstring>(L"signature.trust_anchor", L""));
  const fs::path relative(Narrow(anchor));
  bool inside = !anchor.empty() && relative.is_relative();
  for (const auto& part : relative) inside = inside && part != "..";
  if (inside) {
    settings.trustAnchor = JoinPath(installFolder, anchor);
  } else {
    TQ_LOG(error) << L"Invalid trust anchor in " << path << L": " << anchor;
  }
  return settings;
}

// The template split at blanks, then "{package}" replaced in each part, so that the package path
// stays one argument whatever it holds.
std::vector<std::wstring> InstallerCommand(const std::wstring& commandTemplate, const std::wstring& package) {
  std::vector<std::wstring> argv;
  std::wstringstream in(commandTemplate);
  for (std::wstring part; in >> part;) {
    for (size_t at = part.find(L"{package}"); at != std::wstring::npos; at = part.find(L"{package}", at)) {
      part.replace(at, 9, package);
      at += package.size();
    }
    argv.push_back(part);
  }
  return argv;
}

UpdaterDaemon* g_daemon = nullptr;

}  // namespace

UpdaterDaemon::UpdaterDaemon(const std::wstring& dataDirectory, const std::wstring& logDirectory,
                             const std::string& channelPath, UpdaterOptions options)
    : Daemon(dataDirectory, logDirectory),
      channelPath_(channelPath),
      options_(std::move(options)),
      listener_(channelPath, options_.pollPeriod) {
  if (options_.installFolder.empty()) {
    options_.installFolder = FromUtf8(fs::path(Narrow(GetExecutablePath())).parent_path().string());
  }
  if (options_.tempFolder.empty() && !GetKnownFolderPath(KnownFolder::Temp, options_.tempFolder)) {
    options_.tempFolder = L"/tmp";
  }
  options_.installFolder = FromUtf8(NormalFolder(options_.installFolder));
  options_.tempFolder = FromUtf8(NormalFolder(options_.tempFolder));
}

UpdaterDaemon::~UpdaterDaemon() { EndListeningAndUpgrade(); }

void UpdaterDaemon::Start() {
  if (started_) return;
  TQ_LOG(trace) << L"UpdaterDaemon start requested.";
  listener_.RegisterHandler(IPC::kUpdateMessageType, [this](const IPC::Message::Ptr& m) { OnUpdateMessage(m); });
  // From the start: an answer or request left over from an earlier run must not block the channel.
  listener_.RegisterHandler(IPC::kAgentStoppedMessageType, [this](const IPC::Message::Ptr& m) { OnAgentStopped(m); });
  listener_.RegisterHandler(IPC::kAgentStopMessageType, [this](const IPC::Message::Ptr& m) { OnAgentStopRequest(m); });
  listener_.Start();
  started_ = true;
  TQ_LOG(trace) << L"UpdaterDaemon started successfully.";
}

void UpdaterDaemon::Stop() {
  TQ_LOG(trace) << L"UpdaterDaemon stop requested.";
  EndListeningAndUpgrade();
  started_ = false;
  TQ_LOG(trace) << L"UpdaterDaemon stopped successfully.";
}

void UpdaterDaemon::EndListeningAndUpgrade() {
  {
    MutexLock lock(&stopMutex_);
    stopRequested_ = true;
    listener_.Stop();
  }
  upgradeWake_.SignalAll();
  std::unique_ptr<boost::thread> thread;
  {
    MutexLock lock(&threadMutex_);
    thread = std::move(upgradeThread_);
  }
  if (thread) {
    thread->interrupt();
    thread->join();
  }
}

void UpdaterDaemon::OnUpdateMessage(const IPC::Message::Ptr& message) {
  auto update = std::dynamic_pointer_cast<IPC::UpdateMessage>(message);
  if (!update) return;
  MutexLock lock(&threadMutex_);
  // One procedure per service run; the record stays in the channel for the next run.
  if (upgradeThread_) return;
  upgradeThread_ = std::make_unique<boost::thread>([this, update] {
    try {
      Upgrade(update);
    } catch (const boost::thread_interrupted&) {
    }
  });
}

void UpdaterDaemon::ValidateUpdateMessage(const IPC::UpdateMessage& message) const {
  if (message.GetStatus() == 0) throw std::runtime_error("Unknown status for the update");
  const int type = message.GetType();
  if (type != IPC::kPackageDeb && type != IPC::kPackageRpm) {
    throw std::runtime_error("Unknown package type: " + std::to_string(type) +
                             ", please check the agent configuration.");
  }
  const std::string path = Narrow(message.GetPath());
  // Clean-up deletes the folder holding the package, as root.
  if (!IsDownloadedPackagePath(path, Narrow(options_.tempFolder))) {
    throw std::runtime_error("Invalid package path: " + path);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error("Cannot find the file: " + path);
  if (!IsVersionText(message.GetVersion())) {
    throw std::runtime_error("Invalid version format: " + message.GetVersion());
  }
}

std::wstring UpdaterDaemon::BackupFolderOf(const IPC::UpdateMessage& message) const {
  const std::string path = Narrow(message.GetPath());
  const size_t underscore = path.rfind('_');
  if (underscore == std::string::npos) throw std::runtime_error("Invalid package path: " + path);
  return JoinPath(PrivateFolder(), L"tqagent_backup" + FromUtf8(path.substr(underscore)));
}

std::wstring UpdaterDaemon::PrivateFolder() const { return JoinPath(GetDataDirectory(), kPrivateFolder); }

std::wstring UpdaterDaemon::PackageCopyOf(const IPC::UpdateMessage& message) const {
  const std::wstring name = FromUtf8(fs::path(Narrow(message.GetPath())).filename().string());
  return JoinPath(JoinPath(BackupFolderOf(message), L"package"), name);
}

void UpdaterDaemon::Upgrade(const std::shared_ptr<IPC::UpdateMessage>& message) {
  MutexLock upgradeLock(&upgradeMutex_);
  MutexLock stopLock(&stopMutex_);
  // However the procedure ends, a later answer of the agent is no longer its own.
  struct AgentStopEnd {
    UpdaterDaemon* daemon;
    ~AgentStopEnd() { daemon->EndAgentStop(); }
  } agentStopEnd{this};
  try {
    IPC::UpdateChannel channel;
    channel.Open(channelPath_, IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kTimedLock);
    IPC::UpdateMessage copy(*message);
    try {
      ValidateUpdateMessage(copy);
    } catch (const std::exception&) {
      channel.Clear();
      throw;
    }
    const int status = copy.GetStatus();
    if (!IsNewerVersion(copy.GetVersion()) || status < IPC::kStatusDownloaded || status > IPC::kStatusFailed) {
      CleanUp(channel, copy);
      return;
    }
    // A failed installation stays in the channel for the agent.
    if (status == IPC::kStatusFailed) return;
    if (status == IPC::kStatusDownloaded) {
      TQ_LOG(trace) << L"New available version detected. Starting the upgrade process...";
      channel.Clear();
      StopAgent(channel);
      try {
        Backup(copy);
        copy.SetSender("updater");
        copy.SetStatus(IPC::kStatusInstalling);
        channel.Write(copy);
      } catch (const std::exception& e) {
        // Nothing was installed: the package goes, and the agent runs on as it was.
        TQ_LOG(error) << L"Upgrade failed: " << FromUtf8(e.what());
        RemoveDownloadFolder(Narrow(copy.GetPath()), Narrow(options_.tempFolder));
        RestartStoppedAgent();
        return;
      }
      InstallPackage(copy.GetType(), PackageCopyOf(copy));
      TQ_LOG(trace) << L"Waiting for installer to request a stop...";
      if (WaitForInstallerStop()) {
        // The installer is stopping this service; the status-2 record is for the next run.
        TQ_LOG(trace) << L"Stop requested";
        return;
      }
      TQ_LOG(trace) << L"Timed out, no stop request received, rolling back";
    }
    RollBackAndReport(channel, copy);
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Upgrade failed: " << FromUtf8(e.what());
  }
}

bool UpdaterDaemon::WaitForInstallerStop() {
  // Stop ends this wait through the flag; an interruption racing with it would lose "Stop requested".
  boost::this_thread::disable_interruption uninterrupted;
  const auto deadline = std::chrono::steady_clock::now() + options_.installerWait;
  installerWaitEnded_ = false;
  while (!stopRequested_ && !installerWaitEnded_) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    upgradeWake_.WaitFor(&stopMutex_, left);
  }
  return stopRequested_;
}

void UpdaterDaemon::EndInstallerWait() {
  {
    MutexLock lock(&stopMutex_);
    installerWaitEnded_ = true;
  }
  upgradeWake_.SignalAll();
}

void UpdaterDaemon::RollBackAndReport(IPC::UpdateChannel& channel, IPC::UpdateMessage& copy) {
  backupFolder_ = BackupFolderOf(copy);
  TQ_LOG(error) << L"Upgrade was unsuccessful. Rolling back...";
  try {
    bool restored = true;
    try {
      Rollback();
    } catch (const UntrustedBackup& e) {
      // The agent then runs as it is installed now, and still hears of the failure.
      TQ_LOG(error) << L"Rollback failed: " << FromUtf8(e.what());
      restored = false;
    }
    channel.Clear();
    copy.SetSender("updater");
    copy.SetStatus(IPC::kStatusFailed);
    channel.Write(copy);
    RemoveDownloadFolder(Narrow(copy.GetPath()), Narrow(options_.tempFolder));
    StartAgent();
    if (restored) {
      TQ_LOG(trace) << L"Rollback completed successfully";
    }
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Rollback failed: " << FromUtf8(e.what());
  }
}

void UpdaterDaemon::CleanUp(IPC::UpdateChannel& channel, const IPC::UpdateMessage& message) {
  RemoveDownloadFolder(Narrow(message.GetPath()), Narrow(options_.tempFolder));
  RemoveBackups();
  channel.Clear();
  TQ_LOG(trace) << L"Upgrade completed successfully";
}

void UpdaterDaemon::RemoveBackups() {
  std::string why;
  if (!RemovePrivateFolder(PrivateFolder(), why)) {
    TQ_LOG(error) << L"Cannot remove the backups in " << PrivateFolder() << L": " << FromUtf8(why);
  }
}

std::string UpdaterDaemon::BackupProblem() const {
  std::vector<std::wstring> levels = {PrivateFolder()};
  std::wstringstream below(backupFolder_.substr(PrivateFolder().size() + 1));
  for (std::wstring part; std::getline(below, part, L'/');) levels.push_back(JoinPath(levels.back(), part));
  levels.push_back(JoinPath(backupFolder_, L"data"));
  levels.push_back(JoinPath(backupFolder_, L"exe"));
  for (const auto& level : levels) {
    const std::string why = PrivateFolderProblem(level);
    if (!why.empty()) return Narrow(level) + ": " + why;
  }
  return std::string();
}

void UpdaterDaemon::StopAgent(IPC::UpdateChannel& channel) {
  TQ_LOG(trace) << L"Sending stop signal to the agent...";
  MutexLock lock(&agentMutex_);
  agentStop_ = AgentStop::kWaiting;
  const auto lifeSeconds = std::chrono::ceil<std::chrono::seconds>(options_.stopRequestLife).count();
  const auto deadline = boost::posix_time::second_clock::local_time() + boost::posix_time::seconds(lifeSeconds);
  const auto until = std::chrono::steady_clock::now() + options_.agentStopWait;
  try {
    channel.Write(IPC::AgentStopMessage(deadline));
    while (agentStop_ == AgentStop::kWaiting) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      agentCondition_.WaitFor(&agentMutex_, left);
    }
    if (agentStop_ != AgentStop::kAnswered) throw std::runtime_error("Unable to stop the agent.");
    // Still under the agent mutex: the answer, offered again meanwhile, must not pass for a late one.
    channel.Clear();
  } catch (...) {
    // An answer that comes now is nobody's: its handler starts the agent again.
    agentStop_ = AgentStop::kNone;
    throw;
  }
  agentStop_ = AgentStop::kHeld;
  TQ_LOG(trace) << L"The agent has been successfully stopped.";
}

void UpdaterDaemon::EndAgentStop() {
  MutexLock lock(&agentMutex_);
  agentStop_ = AgentStop::kNone;
}

void UpdaterDaemon::OnAgentStopped(const IPC::Message::Ptr&) {
  AgentStop state;
  {
    MutexLock lock(&agentMutex_);
    if (agentStop_ == AgentStop::kWaiting || agentStop_ == AgentStop::kAnswered) {
      TQ_LOG(trace) << L"Stopping notification received from agent";
      agentStop_ = AgentStop::kAnswered;
      agentCondition_.Signal();
      return;
    }
    state = agentStop_;
    // The procedure may have cleared it meanwhile; then it was the procedure's.
    if (!RemoveFirstRecord([](const IPC::Message& m) { return m.GetTypeName() == IPC::kAgentStoppedMessageType; })) {
      return;
    }
  }
  if (state == AgentStop::kHeld) {
    TQ_LOG(warng) << L"The agent reported a stop that no upgrade waits for; the report is removed from the update "
                     L"channel.";
    return;
  }
  TQ_LOG(warng) << L"The agent stopped after the upgrade had stopped waiting for it; its report is removed from the "
                   L"update channel and the agent is started again.";
  RestartStoppedAgent();
}

void UpdaterDaemon::OnAgentStopRequest(const IPC::Message::Ptr& message) {
  if (!IPC::IsExpiredStopRequest(*message)) return;
  if (RemoveFirstRecord(IPC::IsExpiredStopRequest)) {
    TQ_LOG(warng) << L"An expired stop request that the agent did not take up is removed from the update channel: "
                  << FromUtf8(message->Serialize());
  }
}

bool UpdaterDaemon::RemoveFirstRecord(const std::function<bool(const IPC::Message&)>& test) const {
  IPC::UpdateChannel channel;
  channel.Open(channelPath_, IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kTimedLock);
  return channel.RemoveFirstIf(test);
}

void UpdaterDaemon::RestartStoppedAgent() {
  // The agent answers at the end of its stop; its process may still be ending.
  const auto until = std::chrono::steady_clock::now() + options_.agentStopWait;
  std::string state;
  while (QueryServiceStatus(options_.agentServiceName, state) == 0 && state.rfind("STOP_PENDING ", 0) == 0 &&
         std::chrono::steady_clock::now() < until) {
    boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
  }
  if (state.rfind("RUNNING ", 0) == 0 || state.rfind("START_PENDING ", 0) == 0) {
    TQ_LOG(trace) << L"The agent runs already.";
    return;
  }
  try {
    StartAgent();
  } catch (const std::exception& e) {
    TQ_LOG(error) << FromUtf8(e.what());
  }
}

void UpdaterDaemon::Backup(const IPC::UpdateMessage& message) {
  backupFolder_ = BackupFolderOf(message);
  TQ_LOG(trace) << L"Backing up the essential files.";
  const std::wstring& install = options_.installFolder;
  TQ_LOG(trace) << L"Trying to backup the following directories:";
  TQ_LOG(trace) << kIndent << install;
  TQ_LOG(trace) << kIndent << GetDataDirectory();
  try {
    const std::string installText = Narrow(install);
    for (const char* shared : kSharedFolders) {
      if (installText == shared) throw std::runtime_error("install folder is shared: " + installText);
    }
    RemoveBackups();
    CreatePrivateFolders(Narrow(GetDataDirectory()), Narrow(backupFolder_));
    CopyDirectory(GetDataDirectory(), JoinPath(backupFolder_, L"data"), {L"log", kPrivateFolder});
    CopyDirectory(install, JoinPath(backupFolder_, L"exe"));
    CopyPackage(message);
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Unable to backup the files: " << FromUtf8(e.what());
    throw std::runtime_error("Backup failed.");
  }
  TQ_LOG(trace) << L"Backup location: " << backupFolder_;
  TQ_LOG(trace) << L"Successfully backed up.";
}

// The package is checked and installed from a copy that only this user can change, so what was
// verified is what the installer gets.
void UpdaterDaemon::CopyPackage(const IPC::UpdateMessage& message) {
  const std::string package = Narrow(message.GetPath());
  const std::string copy = Narrow(PackageCopyOf(message));
  CreatePrivateFolders(Narrow(backupFolder_), fs::path(copy).parent_path().string());
  CopyPrivateFile(package, copy);
  struct stat st {};
  if (::lstat((package + ".p7s").c_str(), &st) == 0) CopyPrivateFile(package + ".p7s", copy + ".p7s");
}

void UpdaterDaemon::Rollback() {
  TQ_LOG(trace) << L"Rolling back the essential files.";
  const std::wstring& install = options_.installFolder;
  TQ_LOG(trace) << L"Trying to roll back the content of the following directories:";
  TQ_LOG(trace) << kIndent << install;
  TQ_LOG(trace) << kIndent << GetDataDirectory();
  // Below the updater's own folder nobody else can make or change a backup, so one that is not
  // entirely in it was planted.
  const std::string problem = BackupProblem();
  if (!problem.empty()) {
    throw UntrustedBackup("No backup of the updater's own at " + problem + "; the agent is started as installed.");
  }
  const std::wstring exe = JoinPath(backupFolder_, L"exe");
  // The running program file is never copied over.
  const std::string ownName = fs::path(Narrow(GetExecutablePath())).filename().string();
  ::unlink(Narrow(JoinPath(exe, FromUtf8(ownName))).c_str());
  CopyDirectory(JoinPath(backupFolder_, L"data"), GetDataDirectory());
  CopyDirectory(exe, install);
  RemoveBackups();
  TQ_LOG(trace) << L"Successfully rolled back.";
}

void UpdaterDaemon::InstallPackage(int type, const std::wstring& path) {
  TQ_LOG(trace) << L"Trying to install the package";
  const char* kind = nullptr;
  switch (type) {
    case IPC::kPackageUnsupported:
      TQ_LOG(error) << L"Unable to install a package of UNSUPPORTED type";
      return;
    case IPC::kPackageMsi:
      TQ_LOG(error) << L"Package type: MSI is not suitable for this OS";
      return;
    case IPC::kPackageDeb:
      kind = "deb";
      break;
    case IPC::kPackageRpm:
      kind = "rpm";
      break;
    default:
      return;
  }
  const InstallerSettings settings = ReadInstallerSettings(options_.installFolder);
  if (!IsPackageFile(path, kind)) {
    TQ_LOG(error) << L"The file " << path << L" is not a valid " << FromUtf8(kind) << L" package.";
  } else if (!VerifyFileSignature(path, settings.trustAnchor)) {
    TQ_LOG(error) << L"Unable to verify the package signature.";
  } else {
    const std::vector<std::wstring> argv = InstallerCommand(settings.commands.at(kind), path);
    if (argv.empty()) {
      TQ_LOG(error) << L"No installer command for " << FromUtf8(kind) << L" packages in "
                    << JoinPath(options_.installFolder, kSettingsFile);
      return;
    }
    std::wstring params;
    for (const auto& arg : argv) params += (params.empty() ? L"" : L" ") + arg;
    TQ_LOG(trace) << L"Install params: " << params;
    const int result = RunProgram(argv, JoinPath(GetLogDirectory(), kInstallerLog));
    if (result <= 32) {
      TQ_LOG(error) << L"Unable to install the package (error code: " << result << L"). ";
    }
  }
}

void UpdaterDaemon::StartAgent() {
  TQ_LOG(trace) << L"Trying to start the agent.";
  std::string refusal;
  if (const uint32_t rc = StartServiceByName(options_.agentServiceName, &refusal)) {
    if (!refusal.empty()) {
      TQ_LOG(error) << FromUtf8(refusal);
    }
    TQ_LOG(error) << L"Cannot start " << options_.agentServiceName << L": " << GetErrorText(rc);
    throw std::runtime_error("Unable to start the agent.");
  }
  TQ_LOG(trace) << L"The agent has been started successfully.";
}

UpdaterDaemon* CreateUpdaterDaemon(const std::wstring& dataDirectory, const std::wstring& logDirectory,
                                   UpdaterOptions options) {
  if (!g_daemon) {
    g_daemon = new UpdaterDaemon(dataDirectory, logDirectory, Narrow(JoinPath(dataDirectory, L"update.dat")),
                                 std::move(options));
  }
  return g_daemon;
}

void DeleteUpdaterDaemon() {
  delete g_daemon;
  g_daemon = nullptr;
}

}  // namespace tqagent
