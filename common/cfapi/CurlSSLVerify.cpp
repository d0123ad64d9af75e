#include "common/cfapi/CurlSSLVerify.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

#include "common/cfapi/CurlException.h"
#include "common/transport/linux/SystemRootStore.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

void Check(CURLcode rc) {
  if (rc != CURLE_OK) throw CurlException(curl_easy_strerror(rc), rc, true);
}

// The context slot that leads from a connection's OpenSSL context to its verifier; made once per process.
int ContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int VerifyTrampoline(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* verifier =
      ssl ? static_cast<CurlSSLVerify*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex())) : nullptr;
  if (!verifier) return 0;
  return verifier->Verify(ok == 1, store) ? 1 : 0;
}

CURLcode ContextHook(CURL*, void* context, void* data) {
  if (!data) {
    TQ_LOG(error) << L"SSLContextFunction called with invalid param == NULL";
    return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  return static_cast<CurlSSLVerify*>(data)->OnNewContext(static_cast<SSL_CTX*>(context));
}

int CurlDebugCallback(CURL*, curl_infotype type, char* data, size_t size, void*) {
  const wchar_t* label = nullptr;
  switch (type) {
    case CURLINFO_TEXT: {
      std::wstring text = FromUtf8(std::string_view(data, size));
      std::replace(text.begin(), text.end(), L'\n', L' ');
      TQ_LOG(debug) << L"libcurl == Info: " << text;
      return 0;
    }
    case CURLINFO_HEADER_IN:
      label = L"libcurl <= Recv header";
      break;
    case CURLINFO_HEADER_OUT:
      label = L"libcurl => Send header";
      break;
    case CURLINFO_DATA_IN:
      label = L"libcurl <= Recv data";
      break;
    case CURLINFO_DATA_OUT:
      label = L"libcurl => Send data";
      break;
    case CURLINFO_SSL_DATA_IN:
      label = L"libcurl <= Recv SSL data";
      break;
    case CURLINFO_SSL_DATA_OUT:
      label = L"libcurl => Send SSL data";
      break;
    default:
      return 0;
  }
  TQ_LOG(debug) << label << L", " << size << L" bytes";
  return 0;
}

}  // namespace

CurlSSLVerify::CurlSSLVerify(CURL* easy, const ConnectionOptions& options, const std::wstring& certFolder)
    : SSLVerifyContext(options, certFolder), easy_(easy) {
  if (Logger::DebugLevel >= 1) {
    Check(curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, &CurlDebugCallback));
    SetOption(CURLOPT_VERBOSE, 1L);
  }
  // libcurl fixes its own checks when a connection starts, before the policy has seen a certificate: the
  // chain's verdict is the callback's, and the host name is checked there when the policy asks for it.
  SetOption(CURLOPT_SSL_VERIFYPEER, 1L);
  SetOption(CURLOPT_SSL_VERIFYHOST, 0L);
  // Every handshake goes through the policy: no resumed sessions, no trust store kept from another
  // connection, and a chain ends at a self-signed root as it does for syslog.
  SetOption(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  SetOption(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  SetOption(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
  Check(curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this));
  Check(curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &ContextHook));
}

CurlSSLVerify::~CurlSSLVerify() {
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, nullptr);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, nullptr);
}

void CurlSSLVerify::SetOption(CURLoption option, long value) { Check(curl_easy_setopt(easy_, option, value)); }

void CurlSSLVerify::SetOption(CURLoption option, const char* value) { Check(curl_easy_setopt(easy_, option, value)); }

void CurlSSLVerify::SetCipherList(const std::string& ciphers) { SetOption(CURLOPT_SSL_CIPHER_LIST, ciphers.c_str()); }

void CurlSSLVerify::SetCAFile(const std::optional<std::string>& file) {
  SetOption(CURLOPT_CAINFO, file ? file->c_str() : nullptr);
}

void CurlSSLVerify::SetCAPath(const std::optional<std::string>& path) {
  SetOption(CURLOPT_CAPATH, path ? path->c_str() : nullptr);
}

CURLcode CurlSSLVerify::OnNewContext(ssl_ctx_st* context) {
  if (ContextIndex() < 0 || SSL_CTX_set_ex_data(context, ContextIndex(), this) != 1) {
    return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  // A connection's later handshakes (a connect-only probe is not reused) start from the same switches as
  // its first, so the policy answers them alike.
  verifyPeer_ = true;
  verifyHost_ = true;
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &VerifyTrampoline);
  if (!HasCABundle() && !ImportWindowsRootStore(context)) {
    TQ_LOG(warng) << L"Trusted CA certificates are not loaded. Cannot verify certificates signed by any trusted CA.";
  }
  return CURLE_OK;
}

bool CurlSSLVerify::Verify(bool preverified, x509_store_ctx_st* store) {
  // A refusal ends the handshake: the context verifies peers.
  if (!VerifyCallback(preverified, store)) return false;
  if (verifyHost_ && X509_STORE_CTX_get_error_depth(store) == 0) {
    if (!HostNameMatches(X509_STORE_CTX_get_current_cert(store))) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return false;
    }
    TQ_LOG(debug) << L"Received certificate host verification passed.";
  }
  // libcurl reads the engine's verdict after the handshake: an error that the policy accepted must not
  // stay behind.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return true;
}

}  // namespace tqagent
