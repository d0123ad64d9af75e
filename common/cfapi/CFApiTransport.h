// The server API transport: one control thread, "CFApiTransport", that does all of the transport's network
// work in a fixed order of priority - reconnect, status, configuration, update information, a batch of
// events, a download - and otherwise sleeps until new events, a due job or Stop wake it. Connections are
// opened with a randomised back-off that grows after each failure and after each server error.
// Threads: Start and Stop come from the daemon's thread; the queue's wake-up callback from a collector's;
// the update handler and download callbacks run on the control thread. It never blocks the queue's caller
// and never holds its lock while it talks to the server or to the daemon.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "common/cfapi/CFApiTransportBase.h"

namespace boost {
class thread;
}

namespace tqagent {

class CFApiTransport : public CFApiTransportBase {
 public:
  // How the update client learns of newer agent packages and has them downloaded. Called on the control
  // thread only.
  class UpdateHandler {
   public:
    virtual ~UpdateHandler() = default;
    virtual std::string GetPackageType() = 0;
    // Sent as the package query's version; empty: none.
    virtual std::string GetVersion() { return std::string(); }
    // True to ask for the package information.
    virtual bool OnNewVersion(const std::string& version, bool forced) = 0;
    // May queue downloads with transport.Download.
    virtual void OnPackageInfo(const PackageInfo& info, CFApiTransport& transport) {}
  };

  using DownloadCallback = std::function<void(const CurlConnection::DownloadResponse&)>;

  struct DownloadRequest {
    std::string urlPath;
    std::wstring folder;
    std::string fileName;
    DownloadCallback callback;  // may be empty
  };

  // The handler may be empty (automatic update off).
  CFApiTransport(std::shared_ptr<EventStats> stats, const std::wstring& certFolder,
                 std::shared_ptr<UpdateHandler> updateHandler, CFApiAgentHooks hooks = CFApiAgentHooks(),
                 CFApiTiming timing = CFApiTiming());
  ~CFApiTransport() override;

  // Needs Configure first; rewinds the queue, so that whatever an earlier transport read unsent is sent.
  bool Start(TransportQueue* queue) override;
  // Ends the thread (also in a back-off or a wait), unregisters from the queue and deletes the
  // connection: another Start needs another Configure.
  void Stop() override;
  std::wstring GetAgentUid() override;

  // Queues a download; wakes nobody: it is meant for the update handler, which runs on the control thread.
  // The queue's lock is held through a download and its callback: a callback must not queue another.
  void Download(const std::string& urlPath, const std::wstring& folder, const std::string& fileName,
                DownloadCallback callback);
  bool IsDownloadQueued();

  // Seconds to wait before a connection attempt with the given multiplier, and the multiplier after it:
  // 0, 1, 2-3, 4-7, ... 128-255 seconds, then 150-300 for every further attempt.
  static int32_t ConnectDelay(int32_t& multiplier, uint32_t random);

 protected:
  // The update handler's calls and the jobs run here; tests reach the connection through it.
  CurlConnection* Connection() { return connection_.get(); }

 private:
  enum class Job { None, Disconnect, Status, Config, UpdateInfo, Send, Download };

  void ControlThreadFunc();
  // The job that is due, or none after a wait.
  Job NextJob(int64_t now);
  void DoConnectJob();
  void DoPostStatusJob();
  void DoConfigJob();
  void DoGetUpdateInfoJob();
  void DoDownloadJob();
  void DoDisconnectJob();

  const std::shared_ptr<UpdateHandler> updateHandler_;
  std::unique_ptr<boost::thread> thread_;
  // Control thread only.
  bool updateInfoRequested_ = false;

  Mutex downloadMutex_ ACQUIRED_AFTER(signals_->mutex);
  std::deque<DownloadRequest> downloads_ GUARDED_BY(downloadMutex_);
};

}  // namespace tqagent
