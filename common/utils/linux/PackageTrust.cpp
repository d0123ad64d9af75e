/*
 * Verifies a detached CMS signature over a package file and maps each way of failing to a Windows
 * trust code. Check does the work in a fixed order: read both files, verify the digest, load the
 * anchor, then build a chain and test the key usage for each signer. The first failure decides the
 * result. CheckDetachedSignature wraps it so that every return passes one place where OpenSSL's
 * error queue is cleared.
 */
#include "common/utils/linux/PackageTrust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
// After pem.h: it declares the PEM reader of CMS only when pem.h came first.
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>

namespace tqagent {
namespace linuxsys {

namespace {

// Makes a free function part of the deleter's type, so the smart pointers store no function
// pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Releases the certificates along with the stack, for lists that hold their own references, as
// CMS_get1_certs returns.
void FreeCerts(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }
// Frees the stack alone: the certificates from CMS_get0_signers still belong to the CMS object,
// and releasing them here would free them twice.
void FreeCertRefs(STACK_OF(X509) * certs) { sk_X509_free(certs); }
using CertsPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCerts>>;
using CertRefsPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertRefs>>;

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

CmsPtr ReadSignature(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) return nullptr;
  CmsPtr cms(d2i_CMS_bio(bio.get(), nullptr));
  if (!cms) {
    // The DER attempt has already consumed bytes, so the PEM attempt must start again from the
    // beginning.
    BIO_reset(bio.get());
    cms.reset(PEM_read_bio_CMS(bio.get(), nullptr, nullptr, nullptr));
  }
  return cms;
}

// Expiry and a missing or self-signed root keep codes of their own; any other chain error, such as
// a bad CA certificate, becomes kCertChaining.
uint32_t ChainError(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kCertExpired;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return kCertUntrustedRoot;
    default:
      return kCertChaining;
  }
}

bool CanSignCode(X509* cert) {
  // The flag must be tested first: without the extension OpenSSL reports every usage bit as set,
  // so the mask alone would accept a certificate that names no usage at all.
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) && (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN);
}

TrustOutcome Check(const std::string& package, const std::string& signature, const std::string& trustAnchor) {
  if (!IsRegularFile(package)) return {kFileNotFound, 0};
  if (!IsRegularFile(signature)) return {kTrustNoSignature, kTrustNoSignature};
  CmsPtr cms = ReadSignature(signature);
  // Only signed data without embedded content goes on, since the signature has to cover the bytes
  // of the package file itself.
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1) {
    return {kTrustNoSignature, kCryptAsn1BadTag};
  }
  // CMS_verify reads the package through this BIO; CMS_BINARY keeps it from converting line ends
  // as if the content were text.
  BioPtr content(BIO_new_file(package.c_str(), "rb"));
  if (!content) return {kFileNotFound, 0};
  // The digest first, with the signer's certificate taken from the signature as it is.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    // Any failure of CMS_verify ends here, including a signer whose certificate is not in the
    // signature.
    return {kTrustBadDigest, 0};
  }
  // The signers are known only after CMS_verify has matched them to certificates. The list borrows
  // from the CMS object, which must outlive it.
  CertRefsPtr signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) == 0) return {kTrustNoSignature, kTrustNoSignature};

  StorePtr store(X509_STORE_new());
  // Without a loadable anchor file the answer is a refusal; the system's certificate store is not
  // consulted.
  if (!store || trustAnchor.empty() || !IsRegularFile(trustAnchor) ||
      X509_STORE_load_file(store.get(), trustAnchor.c_str()) != 1) {
    return {kTrustSubjectNotTrusted, 0};
  }
  // These certificates may fill the gap between signer and anchor, but cannot serve as an anchor
  // themselves.
  CertsPtr untrusted(CMS_get1_certs(cms.get()));
  // Every signer has to pass, so one good signature does not make up for a bad one beside it.
  for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
    X509* signer = sk_X509_value(signers.get(), i);
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, untrusted.get()) != 1) return {kCertChaining, 0};
    if (X509_verify_cert(ctx.get()) != 1) return {ChainError(X509_STORE_CTX_get_error(ctx.get())), 0};
    if (!CanSignCode(signer)) return {kCertWrongUsage, 0};
  }
  return {kTrustSuccess, 0};
}

}  // namespace

TrustOutcome CheckDetachedSignature(const std::string& package, const std::string& signature,
                                    const std::string& trustAnchor) {
  const TrustOutcome outcome = Check(package, signature, trustAnchor);
  // Nothing of a refused signature may linger for the next OpenSSL user of this thread.
  ERR_clear_error();
  return outcome;
}

}  // namespace linuxsys
}  // namespace tqagent
