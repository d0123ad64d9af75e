// Detached CMS signatures of packages, checked with OpenSSL, with outcomes in the numbers of the
// Windows trust check so that its callers read them unchanged. Runs on the caller's thread; trusts
// no certificate but those of the given anchor file.
#pragma once

#include <cstdint>
#include <string>

namespace tqagent {
namespace linuxsys {

constexpr uint32_t kTrustSuccess = 0;
constexpr uint32_t kTrustProviderUnknown = 0x800B0001;     // TRUST_E_PROVIDER_UNKNOWN
constexpr uint32_t kTrustSubjectFormUnknown = 0x800B0003;  // TRUST_E_SUBJECT_FORM_UNKNOWN
constexpr uint32_t kTrustSubjectNotTrusted = 0x800B0004;   // TRUST_E_SUBJECT_NOT_TRUSTED
constexpr uint32_t kTrustNoSignature = 0x800B0100;         // TRUST_E_NOSIGNATURE
constexpr uint32_t kCertExpired = 0x800B0101;              // CERT_E_EXPIRED
constexpr uint32_t kCertUntrustedRoot = 0x800B0109;        // CERT_E_UNTRUSTEDROOT
constexpr uint32_t kCertChaining = 0x800B010A;             // CERT_E_CHAINING
constexpr uint32_t kCertWrongUsage = 0x800B0110;           // CERT_E_WRONG_USAGE
constexpr uint32_t kTrustExplicitDistrust = 0x800B0111;    // TRUST_E_EXPLICIT_DISTRUST
constexpr uint32_t kTrustBadDigest = 0x80096010;           // TRUST_E_BAD_DIGEST
constexpr uint32_t kCryptSecuritySettings = 0x80092026;    // CRYPT_E_SECURITY_SETTINGS
constexpr uint32_t kCryptAsn1BadTag = 0x8009310B;          // CRYPT_E_ASN1_BADTAG
constexpr uint32_t kFileNotFound = 0x80070002;             // HRESULT of ERROR_FILE_NOT_FOUND

struct TrustOutcome {
  uint32_t result = kTrustSuccess;
  // What the thread's last error would say beside TRUST_E_NOSIGNATURE.
  uint32_t lastError = 0;
};

// Checks `signature` (DER or PEM CMS signed data, detached) over the bytes of `package`:
// the content digest, the signer's chain up to a certificate of `trustAnchor`, and the signer's
// codeSigning extended key usage, in that order.
TrustOutcome CheckDetachedSignature(const std::string& package, const std::string& signature,
                                    const std::string& trustAnchor);

}  // namespace linuxsys
}  // namespace tqagent
