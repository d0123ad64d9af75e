/*
 * Makes keys, certificates and signatures by running the openssl program, each step reading files
 * that an earlier one wrote. An authority comes first, then a signer issued by it, then signatures
 * made with that signer. File names derive from `name` alone, so an authority and a signer in one
 * folder need different names.
 */
#include "tests/support/PackageSigner.h"

#include <stdexcept>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tqtest {

// Throws when the command fails, with its output in the message. args must hold at least the
// subcommand, since args[0] names it there.
void PackageSigner::Openssl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  if (RunProgram(argv, output) != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + output);
}

SigningKey PackageSigner::MakeAuthority(const std::string& name) const {
  const SigningKey ca{folder_ / (name + ".pem"), folder_ / (name + ".key")};
  // -nodes leaves the key unencrypted, so the later commands can use it without a passphrase.
  Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca.key.string(),
           "-out", ca.cert.string(), "-days", "7", "-subj", "/O=Tessaro Test/CN=" + name, "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  return ca;
}

SigningKey PackageSigner::MakeSigner(const SigningKey& authority, const std::string& name,
                                     const std::string& extendedKeyUsage) const {
  const SigningKey signer{folder_ / (name + ".pem"), folder_ / (name + ".key")};
  const std::filesystem::path request = folder_ / (name + ".csr");
  const std::filesystem::path extensions = folder_ / (name + ".ext");
  Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", signer.key.string(),
           "-out", request.string(), "-subj", "/O=Tessaro Test/CN=" + name});
  // The extensions go through a file because "x509 -req" does not by default copy any from the
  // request.
  std::string ext = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n";
  if (!extendedKeyUsage.empty()) ext += "extendedKeyUsage=" + extendedKeyUsage + "\n";
  WriteFile(extensions, ext);
  // The serial is a hash of the name masked to 31 bits, which keeps it non-negative and, barring a
  // collision, different for each name under one authority.
  Openssl({"x509", "-req", "-in", request.string(), "-CA", authority.cert.string(), "-CAkey", authority.key.string(),
           "-set_serial", std::to_string(std::hash<std::string>()(name) & 0x7fffffff), "-days", "7", "-extfile",
           extensions.string(), "-out", signer.cert.string()});
  return signer;
}

void PackageSigner::Sign(const std::filesystem::path& file, const SigningKey& signer,
                         const std::filesystem::path& signature, bool pem) const {
  // -binary stops openssl from converting line endings, so the digest covers the file's exact
  // bytes.
  Openssl({"cms", "-sign", "-binary", "-md", "sha256", "-in", file.string(), "-signer", signer.cert.string(), "-inkey",
           signer.key.string(), "-outform", pem ? "PEM" : "DER", "-out", signature.string()});
}

}  // namespace tqtest
