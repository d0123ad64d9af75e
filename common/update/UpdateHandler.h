// The update client's decisions as the server API transport sees them: whether an offered version is wanted
// (its form, the enabled flag, a download under way, the tries left, the black list of versions whose
// installation failed here), which package to fetch, and the download of the package with its detached
// signature "<package>.p7s" into a new private folder "tqagent_updates_<uuid>" of the temporary folder. The
// notify callback hears of a package only when both files arrived.
// Threads: the transport's control thread calls the transport interface and the download completions; the
// update helper's threads set the options, the black list, the tries and the callback. One lock guards all
// state; the notify callback runs under it. It never downloads under a file name that is not a bare name,
// never reuses a folder that exists already, and never leaves the folder of a package that it did not hand
// over.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/cfapi/CFApiTransport.h"
#include "common/utils/Mutex.h"

namespace tqagent {

// The channel's code of a package type text: 1 "MSI", 3 "RPM", 2 "DEB" (any letter case), else 0.
int PackageTypeCode(const std::string& packageType);

class UpdateHandler : public CFApiTransport::UpdateHandler, public std::enable_shared_from_this<UpdateHandler> {
 public:
  // True when the package was handed over; false leaves it to be offered again.
  using NotifyCallback =
      std::function<bool(const std::string& version, const std::string& packagePath, const std::string& packageType)>;
  static constexpr int kTries = 5;

  // tempFolder: where download folders are made; empty: the system's temporary folder. Made with
  // std::make_shared only: downloads keep the handler alive.
  explicit UpdateHandler(std::wstring tempFolder = std::wstring());

  std::string GetPackageType() override EXCLUDES(mutex_);
  bool OnNewVersion(const std::string& version, bool forced) override EXCLUDES(mutex_);
  // Queues the package and then its signature with the transport. Throws when the folder cannot be made.
  void OnPackageInfo(const PackageInfo& info, CFApiTransport& transport) override EXCLUDES(mutex_);

  void SetOptions(bool enabled, const std::string& packageType) EXCLUDES(mutex_);
  // Entries "[<version>]" one after another.
  void SetBadPackages(const std::wstring& badPackages) EXCLUDES(mutex_);
  // May be empty: a downloaded package then goes nowhere and its folder is removed.
  void SetNotifyCallback(NotifyCallback callback) EXCLUDES(mutex_);
  void ResetTries() EXCLUDES(mutex_);
  // The download folder of a package whose installation failed, which the updater may have left.
  void RemoveDownloadFolder(const std::string& packagePath) const;

 private:
  // One package with its signature; the completions of both downloads share it. Dropped unfinished (its
  // transport went away with the requests queued), it gives the folder up and ends the download.
  struct Transfer;

  void OnPackageDownloaded(Transfer& transfer, const CurlConnection::DownloadResponse& response) EXCLUDES(mutex_);
  void OnSignatureDownloaded(Transfer& transfer, const CurlConnection::DownloadResponse& response) EXCLUDES(mutex_);
  void OnTransferDropped(Transfer& transfer) EXCLUDES(mutex_);
  // A file that the response wrote where it was expected.
  static bool Arrived(const CurlConnection::DownloadResponse& response, const std::string& expectedPath);

  const std::wstring tempFolder_;
  Mutex mutex_;
  bool enabled_ GUARDED_BY(mutex_) = false;
  std::string packageType_ GUARDED_BY(mutex_);
  std::string availableVersion_ GUARDED_BY(mutex_);
  std::string packagePath_ GUARDED_BY(mutex_);
  std::wstring badPackages_ GUARDED_BY(mutex_);
  bool pending_ GUARDED_BY(mutex_) = false;
  int tries_ GUARDED_BY(mutex_) = kTries;
  NotifyCallback notify_ GUARDED_BY(mutex_);
};

}  // namespace tqagent
