// The agent's one HTTP(S) client for the central server's API: one libcurl easy handle driven through one
// multi handle, one request at a time, with time limits, gzip bodies, the TLS policy on every handshake and
// a small connection state machine reported to its owner. The API operations (status, configuration,
// ingestion, package information, download, connection probe) build bodies and read replies on top of it.
// All operations run on the owner's one thread; only GetState may be called from others. It knows nothing
// of events or batches and never retries by itself.
#pragma once

#include <atomic>
#include <boost/date_time/posix_time/ptime.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/cfapi/CurlException.h"
#include "common/transport/ConnectionOptions.h"

namespace tqagent {

class CurlResponse;

enum class CurlMethod : int32_t { Get = 0, Post = 1, Header = 2, Put = 3, Connect = 4 };

// What the status report tells the server.
struct StatusData {
  boost::posix_time::ptime statsAsOf;  // UTC
  uint64_t sentEvents = 0;
  uint64_t droppedEvents = 0;
  double eventRate = 0;
  std::string packageType;  // not sent when empty
  std::string configHash;
};

// What the server answers to a status report; members it left out or mistyped read as empty.
struct StatusReply {
  bool regenerateUid = false;  // "hint" is "reuid"
  std::string availableVersion;
  bool forced = false;  // "forced" is the text "true"
  std::string configHash;
  std::string config;
};

// A package the server offers.
struct PackageInfo {
  int32_t verMajor = 0;
  int32_t verMinor = 0;
  int32_t verRevision = 0;
  int32_t verBuild = 0;
  std::string fileName;
  std::string downloadPath;
};

// Limits of the connection; tests shorten them.
struct CurlLimits {
  std::chrono::milliseconds transfer{120000};
  // What a transfer that may finish after a stop request gets, counted from its start.
  std::chrono::milliseconds afterStop{10000};
  uint64_t downloadSize = 104857600;
  // Free bytes of the volume holding a folder, none when unknown; empty: the system's answer.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> freeSpace;
};

class CurlConnection {
 public:
  enum State : int32_t {
    Disconnected = 0,
    Connecting = 1,
    ReadyToSend = 2,
    Sending = 3,
    VerifyingServerCertificate = 4,
  };

  using UidSource = std::function<std::wstring()>;
  using StateCallback = std::function<void(State)>;
  using IngestCallback = std::function<void(int64_t lastId, int32_t count, int32_t ingested)>;

  // What a download brought: status 0 when no transfer completed; the file path is empty when no file was
  // opened.
  struct DownloadResponse {
    int32_t code = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::wstring filePath;
  };

  // Opens nothing yet: the first request does.
  CurlConnection(const ConnectionOptions& options, UidSource uidSource, StateCallback onState, IngestCallback onIngest,
                 const std::wstring& certFolder, CurlLimits limits = CurlLimits());
  // Aborts a transfer in progress, closes and reports Disconnected.
  virtual ~CurlConnection();
  CurlConnection(const CurlConnection&) = delete;
  CurlConnection& operator=(const CurlConnection&) = delete;

  // Releases the handles: the next request opens a new connection.
  virtual void Close();

  // PUT of the status; true when the reply was understood.
  bool ReportStatus(const StatusData& status, StatusReply& reply);
  // GET of the configuration; the new hash (the text in `config`), or empty when there is none.
  std::string Config(const std::string& currentHash, std::string& config);
  // POST of a batch whose last event and event count are given; true when the server accepted it.
  bool Ingest(int64_t lastId, int32_t count, const std::string& body, int32_t& retryDelayMs, int32_t& httpCode,
              std::string& errorText, bool& drop);
  // GET of the package description; true when a usable one came back.
  bool UpdateInfo(const std::string& packageType, const std::string& version, PackageInfo& info);
  // GET of a file into the folder under the name the server must announce; true on status 200.
  bool DownloadFile(const std::string& urlPath, const std::wstring& folder, const std::string& expectedName,
                    DownloadResponse& response);
  // Opens the connection (and runs the TLS policy) without an HTTP exchange.
  void Connect(int32_t& httpCode);

  // Base URL, path, the agent identifier and "?" with the query when there is one.
  std::string MakeUrl(const std::string& path, const std::string& query = std::string()) const;
  // One request; raises CurlException. Transfers with abortOnInterrupt false may run on after a stop
  // request (within the afterStop limit).
  void RequestMethod(CurlMethod method, const std::string& url, const std::string& body, CurlResponse* response,
                     bool abortOnInterrupt);
  static std::string GzipBody(const std::string& text);
  // The bytes of the body as a request carries it (gzipped): what a limit on received bodies counts.
  size_t SentSize(const std::string& body);

  // Tells the state callback of a change; returns the state in force.
  State SetState(State state);
  State GetState() const { return state_.load(); }
  // Aborts a transfer in progress, closes, Disconnected.
  void Reset();
  // The operations' reaction to a request that failed.
  void HandleError(const CurlException& e, const char* operation);

  bool IsDeprecated() const { return deprecated_; }
  // The "Warning" header of the first reply that marked a call deprecated.
  const std::string& GetWarningText() const { return warningText_; }
  const std::string& GetBaseUrl() const { return baseUrl_; }
  // "User-Agent: tq-agent-<version> Beta"
  const std::string& GetUserAgentHeader() const { return userAgent_; }
  const ConnectionOptions& GetOptions() const { return options_; }

  static const wchar_t* StateName(int32_t state);
  static const wchar_t* MethodName(int32_t method);

 private:
  struct CurlData;
  class BodyCompressor;

  // The local address of the last transfer as libcurl tells it; empty when it cannot.
  std::string LocalAddress() const;
  int32_t LastCode() const;

  std::atomic<State> state_{Disconnected};
  UidSource uidSource_;
  StateCallback onState_;
  IngestCallback onIngest_;
  ConnectionOptions options_;
  std::wstring certFolder_;
  CurlLimits limits_;
  std::string baseUrl_;
  std::string version_;
  std::string userAgent_;
  std::string osName_;
  std::string osVersion_;
  int32_t osBitness_ = 32;
  std::unique_ptr<CurlData> data_;
  std::unique_ptr<BodyCompressor> compressor_;
  bool deprecated_ = false;
  std::string warningText_;
};

}  // namespace tqagent
