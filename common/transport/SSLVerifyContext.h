// The server-certificate policy of both transports: trusted roots, per-host pinning, self-signed rules
// and the accept modes. It runs inside the TLS engine's verification callback.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/transport/CertX509.h"
#include "common/transport/ConnectionOptions.h"

struct x509_store_ctx_st;

namespace tqagent {

class SSLVerifyContext {
 public:
  static constexpr const char* kDefaultCommonName = "Ostwin Pellion Tessaro";
  static constexpr const char* kCipherList =
      "HIGH:!aNULL:!ADH:!EXP:!MD5:!RC4:!3DES:!CAMELLIA:!PSK:!SRP:!eNULL:!EXPORT:!LOW:@STRENGTH:!SHA:!DH";

  // Makes the certificate folder private to this account (MakePrivateFolder; failures and a folder of
  // another account raise) and loads the host's pin file when it may be trusted (LoadPin).
  SSLVerifyContext(const ConnectionOptions& options, const std::wstring& certFolder);
  virtual ~SSLVerifyContext() = default;
  SSLVerifyContext(const SSLVerifyContext&) = delete;
  SSLVerifyContext& operator=(const SSLVerifyContext&) = delete;

  // Whether the engine treats a failed chain verification as fatal.
  virtual void SetVerifyPeer(bool on) = 0;
  virtual void SetVerifyHost(bool on) = 0;
  virtual void SetCipherList(const std::string& ciphers) = 0;
  virtual void SetCAFile(const std::optional<std::string>& file) = 0;
  virtual void SetCAPath(const std::optional<std::string>& path) = 0;

  void SetupContext();
  // Called once per certificate of the server's chain, the server's own (depth 0) last.
  bool VerifyCallback(bool preverified, x509_store_ctx_st* ctx);
  void SavePinnedIfChanged();

  std::string GetExpectedCommonName() const;
  bool SubjectNameMatches(const CertX509& cert) const;
  // The server's certificate against the connection's host: an IP address, else DNS names with
  // wildcards and then the common name. A mismatch is logged.
  bool HostNameMatches(x509_st* cert) const;

  const std::filesystem::path& PinFilePath() const { return pinFile_; }
  const std::string& Host() const { return host_; }
  // A CA bundle was handed to the engine: the system roots stay out.
  bool HasCABundle() const { return caBundleSet_; }

  // The host's pin file name: ":", "/" and "\" become "-", then ".crt".
  static std::string PinFileName(const std::string& host);

 private:
  // Only a plain file of this program's account with one name that group and others cannot write is a pin;
  // anything else at its name (a link, a FIFO, another account's file) is ignored with a warning, and the
  // server is judged as on a first connection. Its pin then takes the name (CertX509::Save).
  void LoadPin();
  bool AcceptSelfSigned(const CertX509& cert);
  bool AcceptChanged(const CertX509& cert);
  void Pin(const CertX509& cert);
  bool PinnedEquals(const CertX509& cert) const { return pinned_.IsUsable() && pinned_.Equals(cert); }

  std::string host_;
  std::string configuredName_;
  std::filesystem::path caPath_;
  AcceptMode acceptMode_;
  std::filesystem::path pinFile_;
  CertX509 pinned_;
  bool pinnedChanged_ = false;
  bool caBundleSet_ = false;
};

}  // namespace tqagent
