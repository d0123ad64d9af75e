// The certificate policy on a libcurl easy handle. libcurl fixes its own peer and host checks when a
// connection starts, so the policy's switches become flags read by an OpenSSL verification callback that
// libcurl's context hook installs: the callback clears the engine's error when the policy accepts and checks
// the host name itself at depth 0 when the policy asks for it. Used by the connection's one thread.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "common/transport/SSLVerifyContext.h"

struct ssl_ctx_st;

namespace tqagent {

class CurlSSLVerify : public SSLVerifyContext {
 public:
  // Installs the context hook (and, at debug level, libcurl's trace into the log); libcurl errors raise
  // CurlException. The handle outlives the verifier.
  CurlSSLVerify(CURL* easy, const ConnectionOptions& options, const std::wstring& certFolder);
  // Takes the context hook off the handle.
  ~CurlSSLVerify() override;

  // The handle was replaced by a copy of itself (options included): the verifier follows it.
  void Rebind(CURL* easy) { easy_ = easy; }

  void SetVerifyPeer(bool on) override { verifyPeer_ = on; }
  void SetVerifyHost(bool on) override { verifyHost_ = on; }
  void SetCipherList(const std::string& ciphers) override;
  void SetCAFile(const std::optional<std::string>& file) override;
  void SetCAPath(const std::optional<std::string>& path) override;

  // libcurl made the OpenSSL context of a new connection.
  CURLcode OnNewContext(ssl_ctx_st* context);
  // OpenSSL's answer for one certificate of the chain.
  bool Verify(bool preverified, x509_store_ctx_st* store);

  bool VerifyPeer() const { return verifyPeer_; }
  bool VerifyHost() const { return verifyHost_; }

 private:
  void SetOption(CURLoption option, long value);
  void SetOption(CURLoption option, const char* value);

  CURL* easy_;
  bool verifyPeer_ = true;
  bool verifyHost_ = true;
};

}  // namespace tqagent
