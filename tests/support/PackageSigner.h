// Signing material made with the openssl command at test time: authorities, signers with or
// without the codeSigning usage, and detached CMS signatures of package files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tqtest {

struct SigningKey {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;   // PEM
};

class PackageSigner {
 public:
  // Keeps its keys and certificates in `folder`.
  explicit PackageSigner(const std::filesystem::path& folder) : folder_(folder) {}

  SigningKey MakeAuthority(const std::string& name) const;
  // extendedKeyUsage: e.g. "codeSigning" or "serverAuth"; empty for none.
  SigningKey MakeSigner(const SigningKey& authority, const std::string& name,
                        const std::string& extendedKeyUsage) const;
  // Detached signature (SHA-256, signer certificate included), DER unless pem is set.
  void Sign(const std::filesystem::path& file, const SigningKey& signer, const std::filesystem::path& signature,
            bool pem = false) const;

 private:
  void Openssl(const std::vector<std::string>& args) const;

  std::filesystem::path folder_;
};

}  // namespace tqtest
