// Test certificates made with OpenSSL at test time: authorities, leaves and self-signed ones (EC P-256).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct ssl_ctx_st;

namespace tqtest {

struct TestCert {
  std::string certPem;
  std::string keyPem;

  void SaveCert(const std::filesystem::path& file) const;
  void SaveKey(const std::filesystem::path& file) const;
};

struct CertRequest {
  std::vector<std::string> commonNames;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  // Reused instead of a new key when given.
  std::string keyPem;
};

TestCert MakeCa(const std::string& commonName);
TestCert MakeLeaf(const TestCert& ca, const CertRequest& request);
// Issuer equals subject; no key usage, so it counts as issued by itself.
TestCert MakeSelfSigned(const CertRequest& request);

// The name that the agent expects of a server's certificate when none is configured.
inline constexpr char kDefaultServerName[] = "Ostwin Pellion Tessaro";
// Self-signed, with that name.
inline TestCert DefaultNameSelfSigned() { return MakeSelfSigned({{kDefaultServerName}, {}, {}, {}}); }

// A TLS server context presenting the certificate with its key (the caller frees it); throws when they do not
// load.
ssl_ctx_st* MakeServerContext(const std::string& certPem, const std::string& keyPem);

// Leaf for the loopback address (IP subject alternative name), and one for another name only.
inline TestCert MakeLoopbackLeaf(const TestCert& ca) { return MakeLeaf(ca, {{"127.0.0.1"}, {}, {"127.0.0.1"}, {}}); }
inline TestCert MakeOtherNameLeaf(const TestCert& ca) {
  return MakeLeaf(ca, {{"syslog.example.net"}, {"syslog.example.net"}, {}, {}});
}

}  // namespace tqtest
