/*
 * Carries the HTTP requests of one server connection over libcurl, one at a time. A request enters
 * through RequestMethod, which prepares an easy handle, attaches a certificate verifier for TLS,
 * gzips the body and drives the transfer until it completes or fails. The multi handle outlives
 * the request and keeps the connection open for the next one. A failed transfer closes all handles
 * and surfaces as CurlException, which HandleError turns into the next state. That state, together
 * with the verifier, decides whether the next request must set up the certificate check anew.
 */
#include "common/cfapi/CurlConnection.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <zlib.h>

#include <boost/thread/thread.hpp>
#include <thread>

#include "common/cfapi/CurlResponse.h"
#include "common/cfapi/CurlSSLVerify.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/SystemInfo.h"
#include "common/utils/Utf8.h"
#include "common/utils/Version.h"

namespace tqagent {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Serves as both the input slice and the output buffer: a text of 70000 bytes goes in as 32768,
// 32768 and 4464.
constexpr size_t kGzipChunk = 32768;

// libcurl is set up once per process and never torn down: connections come and go with configurations.
void InitCurlOnce() {
  // The initialisation of a local static runs once even when several threads arrive here together.
  static const bool initialised = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
  (void)initialised;
}

// libcurl ends the transfer with a write error when the returned count differs from size * count,
// so AppendBody's result decides whether the reply is read on.
size_t WriteBody(char* data, size_t size, size_t count, void* response) {
  return static_cast<CurlResponse*>(response)->AppendBody(data, size * count);
}

// libcurl passes one header line per call and does not end it with a zero byte, hence the view
// with an explicit length.
size_t WriteHeader(char* data, size_t size, size_t count, void* response) {
  static_cast<CurlResponse*>(response)->AddHeaderLine(std::string_view(data, size * count));
  return size * count;
}

// Without a response object the reply is read and dropped (libcurl would print it otherwise).
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Changes ASCII letters only, so the result does not depend on the process's locale.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// Owns the libcurl handles, the header list and the verifier. The easy handle is replaced for each
// request while the multi handle stays. After Close the object can be used again: the next Prepare
// creates what is absent.
struct CurlConnection::CurlData {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  // Polled once per pass of the transfer loop. PerformRequest clears it at the start, so it acts
  // only on a transfer already under way.
  std::atomic<int32_t> abort{0};
  CurlMethod method = CurlMethod::Get;
  std::string userAgent;
  milliseconds timeout{0};
  // The code of the last transfer that completed; neither a failed request nor Close changes it.
  int32_t lastCode = 0;
  std::unique_ptr<CurlSSLVerify> verifier;

  ~CurlData() { Close(); }

  void Prepare(CurlMethod requested);
  void PerformRequest(const std::string& requestUrl, const std::string& body, CurlResponse* response,
                      bool abortOnInterrupt, const CurlLimits& limits);
  void Close();

 private:
  // The handles go before the throw, so a transfer that broke off midway is never continued on the
  // same connection. With `transport` false, HandleError logs the failure at trace level instead
  // of as an error.
  [[noreturn]] void Fail(const std::string& text, int32_t code, bool transport) {
    Close();
    throw CurlException(text, code, transport);
  }
};

// Must run before each PerformRequest. Options survive in the copied handle, so whatever an
// earlier method set has to be set again or cleared here.
void CurlConnection::CurlData::Prepare(CurlMethod requested) {
  if (!multi) {
    multi = curl_multi_init();
    if (!multi) throw CurlException(curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY, true);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  }
  if (easy) {
    // libcurl 7.88 keeps a pointer to the last header it stored for the handle's previous reply and frees
    // that header when the next transfer starts: a reply whose first header line is folded would be joined
    // to freed memory. A copy of the handle has every option and no reply state; the open connection stays
    // in the multi handle's cache and is reused.
    CURL* fresh = curl_easy_duphandle(easy);
    if (!fresh) throw CurlException(curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY, true);
    // The verifier moves to the copy before the old handle is freed, so that it is not left tied
    // to a dead one.
    if (verifier) verifier->Rebind(fresh);
    curl_easy_cleanup(easy);
    easy = fresh;
    // libcurl keeps only the pointer to a header list: the copied handle still refers to this
    // freed one until CURLOPT_HTTPHEADER is set below, and no transfer may start before that.
    curl_slist_free_all(headers);
    headers = nullptr;
  } else {
    easy = curl_easy_init();
    if (!easy) throw CurlException(curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY, true);
  }
  const bool hasBody = requested == CurlMethod::Post || requested == CurlMethod::Put;
  // curl_slist_append copies each text. userAgent holds the whole header line, name included.
  for (const char* line : {"Connection: keep-alive", "Accept: application/json", userAgent.c_str()}) {
    headers = curl_slist_append(headers, line);
  }
  if (hasBody) {
    // The empty "Expect:" stops libcurl from asking for a "100 Continue" before it sends a larger
    // body. The gzip encoding matches RequestMethod, which compresses each non-empty body.
    for (const char* line : {"Content-Type: application/json; charset=utf-8", "Content-Encoding: gzip", "Expect:"}) {
      headers = curl_slist_append(headers, line);
    }
  }
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 2L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Undoes what a PUT or a bare connect left in the copied handle; a GET after a PUT would
  // otherwise still go out with the verb PUT.
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 0L);
  // The handle keeps no pointer to an earlier request's body (this sets POST; the method below decides).
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  switch (requested) {
    case CurlMethod::Get:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case CurlMethod::Post:
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      break;
    case CurlMethod::Put:
      // A PUT travels as a POST with another verb: POSTFIELDS makes libcurl send the body and this
      // replaces the method's name.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case CurlMethod::Connect:
      // libcurl stops once the connection stands, with the TLS handshake done, and sends no
      // request.
      curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
      break;
    default:
      throw CurlException("HTTP method not supported", 0, true);
  }
  method = requested;
}

// Runs the transfer that Prepare set up and returns once the reply is read. libcurl does not copy
// the body, so it must stay unchanged until then.
void CurlConnection::CurlData::PerformRequest(const std::string& requestUrl, const std::string& body,
                                              CurlResponse* response, bool abortOnInterrupt, const CurlLimits& limits) {
  if (!easy) throw CurlException("Cannot perform request. Curl Data was cleaned up!", 0, true);
  url = requestUrl;
  curl_easy_setopt(easy, CURLOPT_URL, url.empty() ? nullptr : url.c_str());
  if (method != CurlMethod::Connect) {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, response ? &WriteBody : &Discard);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, response);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, response ? &WriteHeader : &Discard);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, response);
  }
  if (method == CurlMethod::Post || method == CurlMethod::Put) {
    // Gzipped data may contain zero bytes; without an explicit size libcurl would measure the body
    // as a C string and cut it short.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // An empty text rather than none: with none libcurl would read the body from standard input.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_multi_add_handle(multi, easy);
  abort = 0;
  timeout = limits.transfer;

  static TimeCounter transferCounter("CurlData::PerformRequest::Transfer", true);
  CURLcode result = CURLE_OK;
  {
    ScopedTimer timer(transferCounter);
    const Clock::time_point start = Clock::now();
    int idlePasses = 0;
    // Deadline, interruption and abort are checked at the top of each pass, so they take effect
    // after the current wait, not at once.
    for (;;) {
      const milliseconds elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      if (elapsed >= timeout) Fail("Timeout period expired.", 0, true);
      // This only reads the flag, which stays set, and throws nothing. The shorter limit counts
      // from the start of the transfer, not from the interruption: with 5 seconds for afterStop, a
      // transfer interrupted at 3 may run until 5, one interrupted at 8 ends at once.
      if (boost::this_thread::interruption_requested()) {
        if (abortOnInterrupt) Fail("Timeout period expired.", 0, true);
        timeout = std::min(timeout, limits.afterStop);
        if (elapsed >= timeout) Fail("Timeout period expired.", 0, true);
      }
      if (abort.load() != 0) Fail("Operation has been aborted.", 0, false);

      const Clock::time_point before = Clock::now();
      // Never waits past the deadline: with a timeout of 30000 ms and 29700 elapsed, the wait is
      // at most 300.
      const long waitMs = static_cast<long>(std::min<int64_t>(1000, (timeout - elapsed).count()));
      int descriptors = 0;
      // A failing multi handle ends the transfer as an error: no reply was read.
      if (const CURLMcode rc = curl_multi_wait(multi, nullptr, 0, static_cast<int>(waitMs), &descriptors)) {
        Fail(curl_multi_strerror(rc), 0, true);
      }
      if (descriptors == -1) {
        result = CURLE_RECV_ERROR;
        break;
      }
      // With no socket to watch, curl_multi_wait can return at once and the loop would spin. From
      // the third such pass in a row it sleeps 4 ms, then 8, up to 256 at the ninth, and a full
      // second from the tenth.
      if (descriptors == 0 && Clock::now() - before < milliseconds(10)) {
        ++idlePasses;
        if (idlePasses >= 3) std::this_thread::sleep_for(milliseconds(idlePasses < 10 ? 1 << (idlePasses - 1) : 1000));
      } else {
        idlePasses = 0;
      }
      int running = 0;
      if (const CURLMcode rc = curl_multi_perform(multi, &running)) Fail(curl_multi_strerror(rc), 0, true);
      // When nothing runs but no completion message is there, the loop goes on, bounded by the
      // timeout.
      if (running == 0) {
        int left = 0;
        if (CURLMsg* message = curl_multi_info_read(multi, &left); message && message->msg == CURLMSG_DONE) {
          result = message->data.result;
          break;
        }
      }
    }
  }
  if (result != CURLE_OK) {
    // Read before Fail, which frees the handle that holds it.
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    TQ_LOG(debug) << L"Connection internal state: " << osErrno;
    Fail(curl_easy_strerror(result), result, true);
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE || message->data.result == CURLE_OK) continue;
    const CURLcode code = message->data.result;
    if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT) {
      Fail("The remote computer refused the network connection.", 0, true);
    }
    Fail(curl_easy_strerror(code), code, true);
  }
  // Stays 0 when no reply was read, as after a bare connect.
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  lastCode = static_cast<int32_t>(code);
  if (response) response->code = lastCode;
  // A 404, a 503 or the 0 of a bare connect saves nothing.
  if (code >= 200 && code <= 399 && verifier) verifier->SavePinnedIfChanged();
  // Frees the easy handle for the next Prepare to replace; the open connection remains with the
  // multi handle. On failure Close does this instead.
  curl_multi_remove_handle(multi, easy);
}

// May be called repeatedly. The easy handle leaves the multi handle before either is freed, and
// the verifier goes before the easy handle it was built on. Freeing the multi handle also closes
// the kept connection.
void CurlConnection::CurlData::Close() {
  if (multi) {
    if (easy) curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    multi = nullptr;
  }
  url.clear();
  curl_slist_free_all(headers);
  headers = nullptr;
  verifier.reset();
  if (easy) {
    curl_easy_cleanup(easy);
    easy = nullptr;
  }
}

// The deflate state and the output buffer live from body to body: compressing a batch allocates nothing.
class CurlConnection::BodyCompressor {
 public:
  // Level 1 is zlib's fastest; 31 window bits mean the largest window, 15, plus 16 for a gzip
  // header and trailer.
  BodyCompressor() {
    if (deflateInit2(&stream_, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw CurlException("Cannot gzip", 0, true);
    }
  }
  ~BodyCompressor() { deflateEnd(&stream_); }
  // zlib's internal state points back to its stream, so a copied object would not work.
  BodyCompressor(const BodyCompressor&) = delete;
  BodyCompressor& operator=(const BodyCompressor&) = delete;

  // The returned text is overwritten by the next call. An empty text still makes one pass and
  // yields a complete gzip stream.
  const std::string& Compress(const std::string& text) {
    deflateReset(&stream_);
    out_.clear();
    out_.reserve(deflateBound(&stream_, static_cast<uLong>(text.size())));
    unsigned char buffer[kGzipChunk];
    size_t offset = 0;
    do {
      const size_t chunk = std::min(kGzipChunk, text.size() - offset);
      // Found by position, so a text of exactly 65536 bytes finishes with its second slice and
      // needs no empty third one.
      const bool last = offset + chunk == text.size();
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + offset));
      stream_.avail_in = static_cast<uInt>(chunk);
      // A full output buffer means that deflate may hold more; room left over means that this
      // slice is used up or, with Z_FINISH, that the stream is complete.
      do {
        stream_.next_out = buffer;
        stream_.avail_out = sizeof(buffer);
        deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
        out_.append(reinterpret_cast<char*>(buffer), sizeof(buffer) - stream_.avail_out);
      } while (stream_.avail_out == 0);
      offset += chunk;
    } while (offset < text.size());
    return out_;
  }

 private:
  z_stream stream_{};
  std::string out_;
};

// Opens no connection: the handles are created by the first request.
CurlConnection::CurlConnection(const ConnectionOptions& options, UidSource uidSource, StateCallback onState,
                               IngestCallback onIngest, const std::wstring& certFolder, CurlLimits limits)
    : uidSource_(std::move(uidSource)),
      onState_(std::move(onState)),
      onIngest_(std::move(onIngest)),
      options_(options),
      certFolder_(certFolder),
      limits_(std::move(limits)),
      data_(std::make_unique<CurlData>()) {
  InitCurlOnce();
  std::string host = options_.host;
  unsigned char address[16];
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port 9000
  // becomes "[::1]:9000".
  if (!host.empty() && host.front() != '[' && inet_pton(AF_INET6, host.c_str(), address) == 1) host = "[" + host + "]";
  baseUrl_ = std::string(options_.ssl ? "https" : "http") + "://" + host + ":" + std::to_string(options_.port);
  version_ = GetAgentVersion();
  userAgent_ = "User-Agent: tq-agent-" + version_ + " Beta";
  data_->userAgent = userAgent_;
  osName_ = GetOSName();
  osVersion_ = ToUtf8(GetOSVersion());
  osBitness_ = GetOSArchitecture().find(L"64") != std::wstring::npos ? 64 : 32;
}

// The state callback may run from here, so whatever it reaches into must still exist.
CurlConnection::~CurlConnection() {
  if (GetState() == Sending) data_->abort = 1;
  Close();
  SetState(Disconnected);
}

void CurlConnection::Close() { data_->Close(); }

// Empty before the first request and after Close. The text belongs to the handle, so it is
// returned as a copy.
std::string CurlConnection::LocalAddress() const {
  char* address = nullptr;
  if (!data_->easy || curl_easy_getinfo(data_->easy, CURLINFO_LOCAL_IP, &address) != CURLE_OK || !address) {
    return std::string();
  }
  return address;
}

int32_t CurlConnection::LastCode() const { return data_->lastCode; }

// The identifier is asked for on each call, so a changed one is used by the next request. Nothing
// is escaped here: path and query must already be in URL form.
std::string CurlConnection::MakeUrl(const std::string& path, const std::string& query) const {
  std::string url = baseUrl_ + path + ToUtf8(uidSource_ ? uidSource_() : std::wstring());
  if (!query.empty()) url += "?" + query;
  return url;
}

const wchar_t* CurlConnection::StateName(int32_t state) {
  switch (state) {
    case Disconnected:
      return L"Disconnected";
    case Connecting:
      return L"Connecting";
    case ReadyToSend:
      return L"Ready to send";
    case Sending:
      return L"Sending";
    case VerifyingServerCertificate:
      return L"Verifying server certificate";
    default:
      return L"INCORRECT STATE VALUE!";
  }
}

const wchar_t* CurlConnection::MethodName(int32_t method) {
  switch (static_cast<CurlMethod>(method)) {
    case CurlMethod::Get:
      return L"GET";
    case CurlMethod::Post:
      return L"POST";
    case CurlMethod::Header:
      return L"HEADER";
    case CurlMethod::Put:
      return L"PUT";
    case CurlMethod::Connect:
      return L"CONNECT";
    default:
      return L"INCORRECT METHOD VALUE!";
  }
}

// The exchange stores and compares in one step, so the callback runs once per change, on the
// calling thread, and not when the state is set to what it already was.
CurlConnection::State CurlConnection::SetState(State state) {
  if (state_.exchange(state) != state) {
    if (onState_) onState_(state);
    TQ_LOG(debg2) << L"CurlConnection state has been changed..." << StateName(state);
  }
  return state;
}

// Leaves the object usable: the next request builds new handles and, with TLS, a new verifier.
void CurlConnection::Reset() {
  if (GetState() == Sending) data_->abort = 1;
  Close();
  SetState(Disconnected);
}

// Settles the state that RequestMethod leaves open when it throws CurlException. An empty reply
// counts as ready, so the owner sees no lost connection, and the next request opens a new one;
// other errors go through Reset and report Disconnected.
void CurlConnection::HandleError(const CurlException& e, const char* operation) {
  const std::wstring name = FromUtf8(operation);
  if (e.GetCode() == CURLE_GOT_NOTHING) {
    TQ_LOG(warng) << name << L": empty response - " << FromUtf8(e.what());
    SetState(ReadyToSend);
    return;
  }
  if (e.IsTransportError()) {
    TQ_LOG(error) << name << L" transport error: " << FromUtf8(e.what());
  } else {
    TQ_LOG(trace) << name << L": " << FromUtf8(e.what());
  }
  Reset();
}

// Uses a compressor of its own and leaves the connection's shared buffer alone.
std::string CurlConnection::GzipBody(const std::string& text) {
  BodyCompressor compressor;
  return compressor.Compress(text);
}

// Compresses the body just to measure it, overwriting the shared buffer. An empty body counts 0
// because RequestMethod sends it uncompressed.
size_t CurlConnection::SentSize(const std::string& body) {
  if (body.empty()) return 0;
  if (!compressor_) compressor_ = std::make_unique<BodyCompressor>();
  return compressor_->Compress(body).size();
}

void CurlConnection::RequestMethod(CurlMethod method, const std::string& url, const std::string& body,
                                   CurlResponse* response, bool abortOnInterrupt) {
  static TimeCounter requestCounter("CurlConnection::RequestMethod", true);
  ScopedTimer timer(requestCounter);
  // Taken before Sending replaces it: ReadyToSend here means that the previous request left the
  // connection usable.
  const State before = GetState();
  SetState(Sending);
  try {
    data_->Prepare(method);
    TQ_LOG(debug) << MethodName(static_cast<int32_t>(method)) << L" " << FromUtf8(url);
    // A fresh connection gets a fresh verifier, and so does one whose handles were closed under it (an empty
    // reply keeps the state but not the handles): no handshake goes without the policy.
    if (options_.ssl && (before != ReadyToSend || !data_->verifier)) {
      SetState(VerifyingServerCertificate);
      // Without this the new verifier would be built while the old one still exists, since an
      // assignment destroys the old value last.
      data_->verifier.reset();
      data_->verifier = std::make_unique<CurlSSLVerify>(data_->easy, options_, certFolder_);
      data_->verifier->SetupContext();
    }
    if (!body.empty() && !compressor_) compressor_ = std::make_unique<BodyCompressor>();
    // Compression finishes before PerformRequest starts its clock, so it does not count against
    // the transfer's timeout.
    data_->PerformRequest(url, body.empty() ? body : compressor_->Compress(body), response, abortOnInterrupt, limits_);
  } catch (const CurlException&) {
    throw;
  } catch (...) {
    // Only the request engine's own errors leave the state to the caller's handler; anything else would
    // leave a request half-open.
    Reset();
    throw;
  }
  // Once a warning text is stored, later replies are not examined. A deprecated reply without a
  // Warning header leaves the text empty, so the next reply is looked at again.
  if (warningText_.empty() && response) {
    const std::optional<std::string> status = response->Header("Ostwin-TQ-API-Status");
    if (status && Lower(*status) == "deprecated") {
      deprecated_ = true;
      warningText_ = response->Header("Warning").value_or(std::string());
      if (Logger::IsEnabled(Logger::debug)) {
        std::wstring line =
            std::wstring(L"Deprecated API call: ") + MethodName(static_cast<int32_t>(method)) + L" " + FromUtf8(url);
        if (!warningText_.empty()) line += L" ; Warning: " + FromUtf8(warningText_);
        TQ_LOG(debug) << line;
      }
    }
  }
  // Reached with any HTTP status: a 404 or 503 is not an exception here, so the caller has to
  // check the response's code.
  SetState(ReadyToSend);
}

}  // namespace tqagent
