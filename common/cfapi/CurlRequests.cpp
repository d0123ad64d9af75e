// The server API's requests and replies on top of the connection's request engine.
#include <curl/curl.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

#include "common/cfapi/CurlConnection.h"
#include "common/cfapi/CurlResponse.h"
#include "common/cfapi/linux/FreeSpace.h"
#include "common/core/JsonMsg.h"
#include "common/utils/HostName.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// Each server operation here makes one call to RequestMethod and turns the reply into a plain
// result for the owner. It builds a URL and, where needed, a JSON body, checks the status code,
// then parses the reply and copies out members whose kind was tested first. Errors end inside the
// operation: a CurlException goes to HandleError, any other standard exception is logged and in
// some operations followed by Reset. The caller then sees false, an empty hash or an unchanged
// code. Whether a bad reply also closes the connection differs between operations.
constexpr const char* kStatusPath = "/api/v1/agent/status/";
constexpr const char* kConfigPath = "/api/v1/agent/config/";
constexpr const char* kIngestPath = "/api/v1/messages/ingest/";
constexpr const char* kPackageInfoPath = "/api/v1/agent/packages/info/";
// 100 MiB (100 * 1024 * 1024), equal to the default download size limit, so under default limits
// the largest accepted file fits. The check uses this constant even when the limit is set
// differently.
constexpr uint64_t kMinFreeSpace = 104857600;
constexpr int32_t kDefaultRetryDelayMs = 30000;

std::wstring W(const std::string& text) { return FromUtf8(text); }

// The member of a reply, none when the reply is not an object or lacks it: the kind is checked before any
// member access, since RapidJSON's member functions assume an object.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  const auto it = object.FindMember(name);
  // The pointer leads into the document's own storage, so it may be used only while that document
  // lives and is not parsed again.
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// Missing, of another kind and truly empty all read as an empty string; callers that must tell
// these apart use Member directly. The explicit length keeps any zero bytes inside the text.
std::string StringMember(const rapidjson::Value& object, const char* name) {
  const rapidjson::Value* member = Member(object, name);
  if (!member || !member->IsString()) return std::string();
  return std::string(member->GetString(), member->GetStringLength());
}

// True only says that the syntax is valid: "[]" or "5" pass as well, so the test for an object is
// left to Member or the caller. After false the document must not be read.
bool ParseJson(const std::string& text, rapidjson::Document& document) {
  document.Parse(text.c_str(), text.size());
  return !document.HasParseError();
}

// Percent-encodes text for use as one URL component: "a/b" becomes "a%2Fb" and so stays a single
// path segment. The buffer belongs to libcurl's allocator, hence the copy followed by curl_free.
std::string Escape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  if (!escaped) throw std::runtime_error("Cannot escape " + text);
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// A version component: a JSON integer, or a decimal integer written as a JSON string.
int32_t VersionNumber(const rapidjson::Value& info, const char* name) {
  const rapidjson::Value* member = Member(info, name);
  if (!member) throw std::runtime_error(std::string("'") + name + " is missed.");
  const rapidjson::Value& v = *member;
  if (v.IsInt64()) return static_cast<int32_t>(v.GetInt64());
  if (v.IsUint64()) return static_cast<int32_t>(v.GetUint64());
  if (v.IsString()) {
    const std::string text(v.GetString(), v.GetStringLength());
    // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    // The number must fill the whole text: "12a" stops at "a" and fails, and so does an empty
    // string. strtoll skips leading blanks by itself, so " 7" would pass without the separate
    // search for white space.
    const bool digitsOnly =
        !text.empty() && end == text.c_str() + text.size() && text.find_first_of(" \t\r\n\v\f") == std::string::npos;
    // long long is wider than the result: "2147483648" parses without ERANGE, yet does not fit
    // int32_t and is refused here.
    if (!digitsOnly || errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
      throw std::runtime_error("bad cast");
    return static_cast<int32_t>(number);
  }
  throw std::runtime_error(std::string("'") + name + " must be numeric.");
}

// False when the reply describes no usable package; version components that are missing or not numbers raise.
bool ReadPackageInfo(const rapidjson::Document& document, PackageInfo& info) {
  const rapidjson::Value* versionInfo = Member(document, "versionInfo");
  if (!versionInfo || !versionInfo->IsObject()) return false;
  const rapidjson::Value& v = *versionInfo;
  // Filled aside and moved to the caller only when complete, so a false return or an exception
  // from VersionNumber leaves info as it was.
  PackageInfo read;
  read.verMajor = VersionNumber(v, "verMajor");
  read.verMinor = VersionNumber(v, "verMinor");
  read.verRevision = VersionNumber(v, "verRevision");
  read.verBuild = VersionNumber(v, "verBuildNumber");
  read.fileName = StringMember(v, "fileName");
  read.downloadPath = StringMember(document, "downloadPath");
  if (read.fileName.empty() || read.downloadPath.empty()) return false;
  info = std::move(read);
  return true;
}

// "Retry-After" in seconds; an HTTP date, a missing value or one that is not positive reads as 30 s.
int32_t RetryDelayMs(const CurlResponse& response) {
  const std::optional<std::string> header = response.Header("Retry-After");
  if (!header) return kDefaultRetryDelayMs;
  // strtoll yields 0 for text that does not start with a number, which is how an HTTP date ends up
  // at the default.
  const long long seconds = std::strtoll(header->c_str(), nullptr, 10);
  if (seconds <= 0) return kDefaultRetryDelayMs;
  // The cap comes before the multiplication to keep the result within int32_t: "120" gives 120000,
  // while anything above 2147483 seconds gives 2147483000.
  return static_cast<int32_t>(std::min<long long>(seconds, INT32_MAX / 1000) * 1000);
}

// A download path must stay a path on the configured server: appended to the base URL, anything else
// could name another host ("@other.host/...") or carry a second request line.
void CheckDownloadPath(const std::string& path) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, compare as
  // below 0x20 and get non-ASCII names refused. "/pkg/a.bin" passes; "/a b" fails on the blank and
  // "pkg/a.bin" on its first character.
  const bool usable = !path.empty() && path.front() == '/' && std::none_of(path.begin(), path.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
  });
  if (!usable) throw std::runtime_error("Download path '" + path + "' is not a path on the server.");
}

}  // namespace

// Any code below 400 with a JSON body counts as understood, and members the server left out do not
// turn that into a failure. The reply is written only after parsing succeeded, so on false it
// keeps the caller's values.
bool CurlConnection::ReportStatus(const StatusData& status, StatusReply& reply) {
  static TimeCounter counter("CFAPI Status Request", false);
  ScopedTimer timer(counter);
  try {
    // This request has not run yet, so the address is that of an earlier transfer; when there is
    // none to tell, the placeholder text goes out instead.
    std::string ip = LocalAddress();
    if (ip.empty()) ip = "Cannot retrieve ip";
    JsonMsg msg;
    JsonValue& root = msg.Root();
    root.SetObject();
    msg.AddMember(root, "stats_as_of", Value(status.statsAsOf));
    msg.AddMember(root, "sent_events", Value(status.sentEvents));
    msg.AddMember(root, "dropped_events", Value(status.droppedEvents));
    msg.AddMember(root, "event_rate", Value(status.eventRate));
    msg.AddMember(root, "os", osName_);
    msg.AddMember(root, "version", version_);
    msg.AddMember(root, "ip", ip);
    msg.AddMember(root, "fqdn", GetHostName());
    msg.AddMember(root, "config_hash", status.configHash);
    if (!status.packageType.empty()) msg.AddMember(root, "packageType", status.packageType);
    const std::string body = msg.ToString();
    TQ_LOG(debug) << L"Stats data: " << W(body);

    CurlResponse response;
    RequestMethod(CurlMethod::Put, MakeUrl(kStatusPath), body, &response, true);
    if (response.code >= 400) {
      TQ_LOG(warng) << L"Status response code: " << response.code << L" " << W(response.BodyStart());
      return false;
    }
    if (response.Body().empty()) {
      TQ_LOG(error) << L"Status empty response received";
      return false;
    }
    rapidjson::Document document;
    if (!ParseJson(response.Body(), document)) {
      TQ_LOG(error) << L"Status received unexpected response: " << W(response.Body());
      return false;
    }
    TQ_LOG(debug) << L"Status response code: " << response.code;
    // Both flags compare text: a JSON true under "forced" is not a string, reads as empty and
    // therefore gives false.
    reply.regenerateUid = StringMember(document, "hint") == "reuid";
    reply.availableVersion = StringMember(document, "availableVersion");
    reply.forced = StringMember(document, "forced") == "true";
    reply.configHash = StringMember(document, "config_hash");
    reply.config = StringMember(document, "config");
    return true;
  } catch (const CurlException& e) {
    // CurlException derives from std::runtime_error, so its handler has to stand before the
    // general one or it would never be reached.
    HandleError(e, "CurlConnection::ReportStatus");
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"ReportStatus error: " << W(e.what());
  }
  return false;
}

// An empty return covers both "nothing new" and "failed"; the difference shows only in the log and
// in whether the connection was reset.
std::string CurlConnection::Config(const std::string& currentHash, std::string& config) {
  static TimeCounter counter("CFAPI Config Request", false);
  ScopedTimer timer(counter);
  try {
    CurlResponse response;
    RequestMethod(CurlMethod::Get, MakeUrl(kConfigPath, "hash=" + currentHash + "&block=0"), std::string(), &response,
                  true);
    // The hash in the query lets the server answer that the agent's configuration is current. This
    // is a normal outcome, so the connection stays open.
    if (response.code == 304) {
      TQ_LOG(debug) << L"Config response code: 304 NOT_MODIFIED";
      return std::string();
    }
    if (response.code != 200) {
      TQ_LOG_LIMITED(warng) << L"Config response code: " << response.code << L". " << W(response.BodyStart());
      // After an unexpected code the connection is given up, and the next request opens a new one.
      // Replies that arrive with 200 but cannot be used are only logged.
      Reset();
      return std::string();
    }
    if (response.Body().empty()) {
      TQ_LOG_LIMITED(error) << L"Config empty response received";
      return std::string();
    }
    rapidjson::Document document;
    if (!ParseJson(response.Body(), document)) {
      TQ_LOG_LIMITED(error) << L"Config received unexpected response: " << W(response.Body());
      return std::string();
    }
    // A body that is not an object has no members at all: it carries no configuration either.
    const rapidjson::Value* text = Member(document, "config");
    // Tested through Member because StringMember would make null look like an empty text: null is
    // ignored, while an empty string is accepted as a configuration.
    if (!text || !text->IsString()) {
      TQ_LOG_LIMITED(warng) << L"Received null or invalid config from server. Ignoring config.";
      return std::string();
    }
    const rapidjson::Value* hash = Member(document, "config_hash");
    if (!hash || !hash->IsString()) {
      TQ_LOG_LIMITED(warng) << L"Received null or invalid config hash from server. Ignoring config.";
      return std::string();
    }
    const std::string newHash(hash->GetString(), hash->GetStringLength());
    TQ_LOG(debug) << L"Config response code: 200 OK";
    TQ_LOG(debug) << L"Received new config text.";
    TQ_LOG(debug) << L"Received config hash: " << W(newHash);
    // Assigned after both members passed their checks, so a reply with a bad hash cannot replace
    // the caller's text.
    config.assign(text->GetString(), text->GetStringLength());
    return newHash;
  } catch (const CurlException& e) {
    HandleError(e, "CurlConnection::Config");
  } catch (const std::exception& e) {
    TQ_LOG_LIMITED(error) << L"Config error: " << W(e.what());
    Reset();
  }
  return std::string();
}

// On false the outputs tell the cases apart: drop means the batch was refused for good, a positive
// retryDelayMs asks the caller to wait, and httpCode 0 means the request brought no reply.
// errorText is written only for 413, 503 and unexpected codes and otherwise keeps what the caller
// passed in.
bool CurlConnection::Ingest(int64_t lastId, int32_t count, const std::string& body, int32_t& retryDelayMs,
                            int32_t& httpCode, std::string& errorText, bool& drop) {
  static TimeCounter counter("CFAPI Ingestion Request", false);
  ScopedTimer timer(counter);
  retryDelayMs = 0;
  httpCode = 0;
  drop = false;
  try {
    CurlResponse response;
    // The last argument lets the transfer run on after a stop request, within the afterStop limit.
    // Cutting it off could lose the reply to a batch the server had already taken, which would
    // then stay queued.
    RequestMethod(CurlMethod::Post, MakeUrl(kIngestPath), body, &response, false);
    httpCode = response.code;
    switch (response.code) {
      case 200: {
        rapidjson::Document document;
        // Code 200 alone is not acceptance: the body must be an object whose "status" is "ok".
        // Otherwise control leaves the switch and reaches the final return with drop still false.
        if (response.Body().empty()) {
          TQ_LOG_LIMITED(error) << L"Ingest empty response received";
        } else if (!ParseJson(response.Body(), document) || !document.IsObject()) {
          TQ_LOG_LIMITED(error) << L"Ingest received unexpected response: " << W(response.Body());
        } else if (const std::string status = StringMember(document, "status"); status != "ok") {
          TQ_LOG_LIMITED(trace) << L"Ingest error status: " << W(status) << L" Message:"
                                << W(StringMember(document, "message"));
        } else {
          // A count the batch cannot have (negative, or more than were sent) counts the whole batch.
          int32_t ingested = count;
          const rapidjson::Value* member = Member(document, "ingested");
          // For a batch of 50, a reply of 48 is reported as 48, while 70, -1, a text or a missing
          // member is reported as 50.
          if (member && member->IsInt() && member->GetInt() >= 0 && member->GetInt() <= count) {
            ingested = member->GetInt();
          }
          TQ_LOG(debug) << L"Ingest received response: 200 OK";
          TQ_LOG(debug) << L"Ingested: " << ingested;
          if (onIngest_) onIngest_(lastId, count, ingested);
          return true;
        }
        break;
      }
      case 400:
        TQ_LOG_LIMITED(warng) << L"Ingest response code: 400 BAD REQUEST. " << W(response.BodyStart())
                              << L". Dropping events.";
        // The callback also hears of a refused batch, with 0 ingested, before drop tells the
        // caller to discard it.
        if (onIngest_) onIngest_(lastId, count, 0);
        drop = true;
        return false;
      // Neither drop nor a delay is set: the caller recognises this case by httpCode 413 and has
      // to decide what to do with the batch.
      case 413:
        TQ_LOG_LIMITED(warng) << L"Ingest response code: 413 REQUEST ENTITY TOO LARGE.";
        errorText = response.BodyStart();
        return false;
      case 503:
        TQ_LOG_LIMITED(trace) << L"Ingest response code: 503 SERVICE_UNAVAILABLE";
        // The server did answer, so the connection is kept and only a pause is passed on.
        retryDelayMs = RetryDelayMs(response);
        errorText = response.BodyStart();
        return false;
      default:
        TQ_LOG_LIMITED(error) << L"Unexpected response code: " << response.code;
        // Other success codes land here too: 202, for one, does not count as acceptance. The batch
        // is not marked for dropping, and the connection is closed.
        Reset();
        errorText = response.BodyStart();
        return false;
    }
  } catch (const CurlException& e) {
    HandleError(e, "CurlConnection::Ingest");
  } catch (const std::exception& e) {
    TQ_LOG_LIMITED(error) << L"Ingest error: " << W(e.what());
    Reset();
  }
  // No reply, or one that says nothing about the batch, is no verdict on it: the batch stays queued, however
  // often that happens in a row, until the server accepts it or refuses it as such.
  return false;
}

bool CurlConnection::UpdateInfo(const std::string& packageType, const std::string& version, PackageInfo& info) {
  static TimeCounter counter("CFAPI UpdateInfo Request", false);
  ScopedTimer timer(counter);
  try {
    std::string query =
        "os=" + Escape(osName_) + "&osVersion=" + Escape(osVersion_) + "&osBitness=" + std::to_string(osBitness_);
    if (!version.empty()) query += "&version=" + version;
    // The type comes from the configuration: escaped, it cannot change the path.
    const std::string url = baseUrl_ + kPackageInfoPath + Escape(packageType) + "?" + query;
    CurlResponse response;
    RequestMethod(CurlMethod::Get, url, std::string(), &response, true);
    if (response.code == 200 && !response.Body().empty()) {
      TQ_LOG(debug) << L"UpdateInfo response code: 200 OK";
      rapidjson::Document document;
      // The order matters: a document with a parse error must not be read, and ReadPackageInfo
      // runs only after ParseJson succeeded. Version components it cannot read raise and end in
      // the handler below.
      if (ParseJson(response.Body(), document) && ReadPackageInfo(document, info)) return true;
      TQ_LOG_LIMITED(error) << L"UpdateInfo received unexpected response: " << W(response.Body());
    }
    TQ_LOG_LIMITED(warng) << L"UpdateInfo response code: " << response.code << L". " << W(response.BodyStart());
  } catch (const CurlException& e) {
    HandleError(e, "CurlConnection::UpdateInfo");
  } catch (const std::exception& e) {
    TQ_LOG_LIMITED(error) << L"UpdateInfo error: " << W(e.what());
  }
  return false;
}

// Name, path and free space are checked before anything is requested, so a failure there leaves
// code at 0 and causes no traffic. On later failures filePath tells the caller which file may be
// left to remove.
bool CurlConnection::DownloadFile(const std::string& urlPath, const std::wstring& folder,
                                  const std::string& expectedName, DownloadResponse& result) {
  static TimeCounter counter("CFAPI Download Request", false);
  ScopedTimer timer(counter);
  if (expectedName.empty()) {
    TQ_LOG(error) << L"CurlConnection::DownloadFile - download filename is required.";
    return false;
  }
  result.code = 0;
  try {
    CheckDownloadPath(urlPath);
    const std::filesystem::path target(ToUtf8(folder));
    const std::optional<uint64_t> free = limits_.freeSpace ? limits_.freeSpace(target) : GetFreeDiskSpace(target);
    // No answer and the largest possible value both mean that the free space is unknown. That does
    // not stop the download; the size limit given to the response object still applies.
    if (!free || *free == std::numeric_limits<uint64_t>::max()) {
      TQ_LOG(warng) << L"Cannot retrive disk free space. Assuming that there is more than " << kMinFreeSpace
                    << L" bytes available";
    } else if (*free < kMinFreeSpace) {
      // Caught by this method's own handler, so the caller gets false rather than an exception.
      throw std::runtime_error("Only " + std::to_string(*free) +
                               " bytes free space is available. Aborting the download.");
    }
    CurlDownloadResponse response(target, expectedName, limits_.downloadSize);
    try {
      RequestMethod(CurlMethod::Get, baseUrl_ + urlPath, std::string(), &response, true);
    } catch (...) {
      // Whatever was written stays for the caller to remove: tell it where.
      result.filePath = FromUtf8(response.FilePath().string());
      result.headers = response.Headers();
      // Rethrowing without an operand keeps the original type, so the outer handlers can still
      // tell a CurlException from other errors.
      throw;
    }
    // A file without a body is still created under the same checks: success must leave a file.
    const bool complete = response.code != 200 || response.FinishEmpty();
    // Read after FinishEmpty, so that the path of a file created only there is reported too.
    result.code = response.code;
    result.filePath = FromUtf8(response.FilePath().string());
    result.headers = response.Headers();
    // Both tests are needed: FinishEmpty is skipped for other codes, so a 404 has complete set to
    // true and fails only on the code.
    if (response.code == 200 && complete) {
      TQ_LOG(debug) << L"Download response code: 200 OK";
      return true;
    }
    TQ_LOG_LIMITED(warng) << L"Download response code: " << response.code << L". ";
  } catch (const CurlException& e) {
    HandleError(e, "CurlConnection::Download");
  } catch (const std::exception& e) {
    TQ_LOG_LIMITED(error) << L"Download error: " << W(e.what());
  }
  return false;
}

// httpCode is written only when the request succeeded; after a failure it still holds the caller's
// value, so set it beforehand.
void CurlConnection::Connect(int32_t& httpCode) {
  try {
    RequestMethod(CurlMethod::Connect, baseUrl_, std::string(), nullptr, true);
    // No response object is passed for this method, so the code is fetched from the connection
    // afterwards.
    httpCode = LastCode();
  } catch (const CurlException& e) {
    HandleError(e, "CurlConnection::Connect");
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Connect error:" << W(e.what());
    Reset();
  }
}

}  // namespace tqagent
