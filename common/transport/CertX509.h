// One X.509 certificate, owned or borrowed from the TLS engine.
#pragma once

#include <filesystem>
#include <set>
#include <string>

struct x509_st;
struct evp_pkey_st;

namespace tqagent {

class CertX509 {
 public:
  CertX509() = default;
  // Borrowed unless owned: the engine's certificate under verification is never freed here.
  CertX509(x509_st* cert, bool owned) : cert_(cert), owned_(owned) {}
  virtual ~CertX509();
  CertX509(CertX509&& other) noexcept;
  CertX509& operator=(CertX509&& other) noexcept;
  CertX509(const CertX509&) = delete;
  CertX509& operator=(const CertX509&) = delete;

  // An owned duplicate (none when this one is none).
  CertX509 Copy() const;

  // Failures are logged; the certificate is then none. Opened without following a link or waiting on a FIFO.
  void Load(const std::filesystem::path& path);
  // From a file already open; `path` names it in the log.
  void Load(int fd, const std::filesystem::path& path);
  // Written to a fresh file beside `path` (mode 0600), which then takes the name: whatever stood there, a link
  // included, is replaced and never written through. Failures are logged.
  bool Save(const std::filesystem::path& path) const;

  x509_st* Get() const { return cert_; }
  bool IsNone() const { return cert_ == nullptr; }
  // Present and with a public key of a type the TLS library knows.
  bool IsUsable() const;
  // Issued by itself: issuer equals subject and a present key identifier and key usage agree.
  bool IsSelfIssued() const;
  // Same DER encoding.
  bool Equals(const CertX509& other) const;
  bool SameIssuer(const CertX509& other) const;
  bool SamePublicKey(const CertX509& other) const;

  std::set<std::string> GetSubjectCommonNames() const;
  evp_pkey_st* GetPublicKey() const;
  std::string ToText(bool detailed) const;
  // At debug level; everything at the most detailed level.
  void Dump() const;

 private:
  x509_st* cert_ = nullptr;
  bool owned_ = false;
};

}  // namespace tqagent
