/*
 * Takes an agent update from the announced version to a downloaded package that is handed to the
 * updater. OnNewVersion decides whether package details are wanted and records the version;
 * OnPackageInfo compares the offer with it, creates a fresh folder and requests the package and
 * then its signature. Both completions share one Transfer, and the signature's completion ends the
 * download by handing it over or deleting the folder. pending_ allows one download at a time, and
 * mutex_ guards the state that these steps share.
 */
#include "common/update/UpdateHandler.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <boost/regex.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <stdexcept>
#include <vector>

#include "common/cfapi/CurlResponse.h"
#include "common/ipc/Message.h"
#include "common/utils/FileUtils.h"
#include "common/utils/Logger.h"
#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"
#include "common/utils/linux/KnownFolders.h"

namespace tqagent {

namespace {

const char kSignatureSuffix[] = ".p7s";

// Empty parts are kept, so "1..2" gives "1", "" and "2", and an empty text gives one empty part.
std::vector<std::string> SplitAtDots(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot = text.find('.'); dot != std::string::npos; dot = text.find('.', start)) {
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::wstring TempFolder(const std::wstring& configured) {
  if (!configured.empty()) return configured;
  std::wstring folder;
  return GetKnownFolderPath(KnownFolder::Temp, folder) ? folder : std::wstring(L"/tmp");
}

// A new folder of this user that nobody could have prepared: an existing one is refused.
void CreateDownloadFolder(const std::wstring& parent, const std::wstring& folder) {
  CreatePrivateDirectories(parent);
  // mkdir fails with EEXIST for whatever already has the name, a link included, which is what
  // refuses a prepared folder.
  if (::mkdir(ToUtf8(folder).c_str(), 0700) != 0) {
    throw std::runtime_error("Cannot create the download folder " + ToUtf8(folder) + ": " + strerror(errno));
  }
}

void RemoveFolder(const std::wstring& folder) {
  // An empty or relative path is left alone, so a recursive removal cannot start from the working
  // directory.
  if (!folder.empty() && folder[0] == L'/') RemoveTree(folder);
}

}  // namespace

int PackageTypeCode(const std::string& packageType) {
  const std::wstring upper = ToUpper(FromUtf8(packageType));
  if (upper == L"MSI") return IPC::kPackageMsi;
  if (upper == L"RPM") return IPC::kPackageRpm;
  if (upper == L"DEB") return IPC::kPackageDeb;
  return IPC::kPackageUnsupported;
}

// The state of one download, kept alive by the two completion callbacks. When the transport drops
// both without running the signature's, the last reference goes and the destructor gives the
// download up, so pending_ does not stay set.
struct UpdateHandler::Transfer {
  Transfer(std::shared_ptr<UpdateHandler> owner, std::wstring downloadFolder)
      : handler(std::move(owner)), folder(std::move(downloadFolder)) {}
  ~Transfer() {
    if (finished) return;
    // An exception leaving a destructor would end the process, so it is logged here.
    try {
      handler->OnTransferDropped(*this);
    } catch (const std::exception& e) {
      TQ_LOG(error) << L"Cannot give up the dropped download: " << FromUtf8(e.what());
    }
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const std::shared_ptr<UpdateHandler> handler;
  const std::wstring folder;
  // Completions run one after the other on the transport's control thread.
  bool packageArrived = false;
  bool finished = false;
};

UpdateHandler::UpdateHandler(std::wstring tempFolder) : tempFolder_(std::move(tempFolder)) {}

std::string UpdateHandler::GetPackageType() {
  MutexLock lock(&mutex_);
  return packageType_;
}

bool UpdateHandler::OnNewVersion(const std::string& version, bool forced) {
  static const boost::regex kVersionForm("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+");
  const std::wstring wide = FromUtf8(version);
  if (!boost::regex_match(version, kVersionForm)) {
    TQ_LOG(warng) << L"Invalid format for available new version is received: " << wide << L". Skipping upgrade.";
    return false;
  }
  TQ_LOG(debug) << L"New version available. version: " << wide << L", force: " << (forced ? 1 : 0);
  MutexLock lock(&mutex_);
  // Even a forced update does not override a disabled updater or interrupt a running download.
  if (!enabled_ || pending_) return false;
  TQ_LOG(debug) << L"Updater is enabled and there is no pending download.";
  if (PackageTypeCode(packageType_) == IPC::kPackageMsi) {
    TQ_LOG_LIMITED(warng) << L"Package type: MSI is not suitable for this OS. Skipping upgrade.";
    return false;
  }
  // Forcing refills the tries and, through the else branches, also skips the list of bad packages.
  if (forced) {
    tries_ = kTries;
  } else if (tries_ == 0) {
    TQ_LOG(debug) << L"Update download tries reached its limit...";
    return false;
  } else if (badPackages_.find(L"[" + wide + L"]") != std::wstring::npos) {
    TQ_LOG_LIMITED(trace) << L"Skipping: Upgrade with this package previously has been failed on this computer.";
    return false;
  }
  TQ_LOG(trace) << L"Requesting package info for available update. version: " << wide;
  // Only the version is recorded here; pending_ is set when the download really starts, in
  // OnPackageInfo.
  availableVersion_ = version;
  return true;
}

void UpdateHandler::OnPackageInfo(const PackageInfo& info, CFApiTransport& transport) {
  TQ_LOG(trace) << L"Package info requested.";
  ReleasableMutexLock lock(&mutex_);
  // The name becomes a path in the folder and, with ".p7s", the signature's: only a bare name stays inside.
  if (!CurlDownloadResponse::IsBareFileName(info.fileName)) {
    TQ_LOG(error) << L"Invalid package file name: " << FromUtf8(info.fileName) << L". Skipping.";
    return;
  }
  // Checked again because a download may have started since OnNewVersion agreed to ask for
  // details.
  if (pending_) {
    TQ_LOG(debug) << L"A package download is under way. Skipping.";
    return;
  }
  const std::vector<std::string> available = SplitAtDots(availableVersion_);
  const int32_t offered[] = {info.verMajor, info.verMinor, info.verRevision, info.verBuild};
  const std::string packageVersion = std::to_string(info.verMajor) + "." + std::to_string(info.verMinor) + "." +
                                     std::to_string(info.verRevision) + "." + std::to_string(info.verBuild);
  for (size_t i = 0; i < available.size() && i < 4; ++i) {
    const int part = std::stoi(available[i]);
    if (offered[i] < part) {
      TQ_LOG(debug) << L"The version in update info " << FromUtf8(packageVersion)
                    << L"is older than the one in status response " << FromUtf8(availableVersion_) << L". Skipping.";
      return;
    }
    if (offered[i] > part) {
      TQ_LOG(debug) << L"The version in update info " << FromUtf8(packageVersion)
                    << L"is newer than the one in status response " << FromUtf8(availableVersion_) << L".";
      availableVersion_ = packageVersion;
      break;
    }
  }
  TQ_LOG(debug) << L"Trying to download the following version: " << FromUtf8(availableVersion_);
  const std::wstring temp = TempFolder(tempFolder_);
  const std::wstring folder =
      JoinPath(temp, FromUtf8(kDownloadFolderPrefix + boost::uuids::to_string(boost::uuids::random_generator()())));
  // Throws before pending_ is set, so a folder that cannot be made does not block later updates.
  CreateDownloadFolder(temp, folder);
  packagePath_ = ToUtf8(folder) + "/" + info.fileName;
  pending_ = true;
  // Released before the Transfer exists, because its destructor locks mutex_ through
  // OnTransferDropped and a request might be dropped inside Download.
  lock.Release();

  // From here on a request that never runs gives the folder up when the transport drops it.
  auto shared = std::make_shared<Transfer>(shared_from_this(), folder);
  transport.Download(info.downloadPath, folder, info.fileName, [shared](const CurlConnection::DownloadResponse& r) {
    shared->handler->OnPackageDownloaded(*shared, r);
  });
  // Requested second, because its completion closes the transfer and relies on packageArrived
  // being settled by then.
  transport.Download(
      info.downloadPath + kSignatureSuffix, folder, info.fileName + kSignatureSuffix,
      [shared](const CurlConnection::DownloadResponse& r) { shared->handler->OnSignatureDownloaded(*shared, r); });
}

bool UpdateHandler::Arrived(const CurlConnection::DownloadResponse& response, const std::string& expectedPath) {
  struct stat st {};
  // lstat does not follow links, so a link at the expected path does not count as an arrived file.
  return response.code == 200 && ToUtf8(response.filePath) == expectedPath && ::lstat(expectedPath.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

void UpdateHandler::OnPackageDownloaded(Transfer& transfer, const CurlConnection::DownloadResponse& response) {
  MutexLock lock(&mutex_);
  // A failure is not reported here: packageArrived stays false, and the signature's completion
  // logs it and cleans up.
  if (!Arrived(response, packagePath_)) return;
  TQ_LOG(trace) << L"Downloaded file: " << response.filePath;
  transfer.packageArrived = true;
}

void UpdateHandler::OnSignatureDownloaded(Transfer& transfer, const CurlConnection::DownloadResponse& response) {
  MutexLock lock(&mutex_);
  // Set first, so that the destructor does not later delete a folder that was handed over.
  transfer.finished = true;
  bool handedOver = false;
  if (transfer.packageArrived && Arrived(response, packagePath_ + kSignatureSuffix)) {
    TQ_LOG(trace) << L"Downloaded file: " << response.filePath;
    if (!notify_) {
      TQ_LOG(trace) << L"The update client has stopped: the package is not handed over.";
    } else {
      // A failed hand-over still ends the download: otherwise no later version would ever be taken.
      try {
        // Runs with mutex_ held, so the callback must not call this handler's locking methods. The
        // package type is the one set at this moment, not the one at the start of the download.
        handedOver = notify_(availableVersion_, packagePath_, packageType_);
      } catch (const std::exception& e) {
        TQ_LOG(error) << L"Cannot notify the updater: " << FromUtf8(e.what());
      }
    }
  } else {
    TQ_LOG(warng) << L"The package " << FromUtf8(packagePath_) << L" or its signature was not downloaded.";
  }
  if (!handedOver) RemoveFolder(transfer.folder);
  // Every finished attempt uses up a try, handed over or not; at zero only a forced version or
  // ResetTries allows another.
  if (tries_ > 0) --tries_;
  pending_ = false;
}

void UpdateHandler::OnTransferDropped(Transfer& transfer) {
  MutexLock lock(&mutex_);
  TQ_LOG(trace) << L"The package download was dropped with its transport.";
  // tries_ is left as it is: a dropped transport says nothing about the package.
  RemoveFolder(transfer.folder);
  pending_ = false;
}

void UpdateHandler::SetOptions(bool enabled, const std::string& packageType) {
  MutexLock lock(&mutex_);
  enabled_ = enabled;
  packageType_ = packageType;
}

void UpdateHandler::SetBadPackages(const std::wstring& badPackages) {
  MutexLock lock(&mutex_);
  badPackages_ = badPackages;
}

void UpdateHandler::SetNotifyCallback(NotifyCallback callback) {
  MutexLock lock(&mutex_);
  // An empty callback is allowed; a download that finishes meanwhile is then deleted instead of
  // handed over.
  notify_ = std::move(callback);
}

void UpdateHandler::ResetTries() {
  MutexLock lock(&mutex_);
  tries_ = kTries;
}

void UpdateHandler::RemoveDownloadFolder(const std::string& packagePath) const {
  // The qualifier is needed because the member hides the free function of the same name. It is
  // given the same temporary folder that OnPackageInfo downloads under.
  tqagent::RemoveDownloadFolder(packagePath, ToUtf8(TempFolder(tempFolder_)));
}

}  // namespace tqagent
