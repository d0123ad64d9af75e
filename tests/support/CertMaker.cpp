/*
 * Builds X.509 certificates and EC keys in memory and hands them around as PEM text, so no OpenSSL
 * object outlives the call that made it, except the server context, which the caller owns. One
 * builder serves authorities, leaves and self-signed certificates; the issuer pointer and the
 * authority flag select the extensions and the signing key. A leaf is made by reading the
 * authority's PEM back and signing with its key. The checked failures are thrown as exceptions.
 */
#include "tests/support/CertMaker.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "tests/support/TempDir.h"

namespace tqtest {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("CertMaker: ") + what);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminator, so the text is copied by
  // length before the BIO is freed.
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

KeyPtr ReadKey(const std::string& pem) {
  // The BIO reads straight from the string's memory without a copy, so pem must outlive it. Text
  // that does not parse gives a null result, which the callers check.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

CertPtr ReadCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets values such as "hash" and "keyid" be computed from the subject and issuer
  // certificates.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  // The certificate takes a copy, appended at the end (-1), so the extension is still ours to
  // free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer null: self-signed with the subject's own key.
TestCert Build(const CertRequest& request, X509* issuer, EVP_PKEY* issuerKey, bool isCa) {
  KeyPtr key = request.keyPem.empty() ? NewKey() : ReadKey(request.keyPem);
  Check(key != nullptr, "key");
  CertPtr cert(X509_new(), &X509_free);
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof(serial));
  // Clears the top bit, so that the number needs no leading zero byte in its signed ASN.1 form and
  // stays within eight bytes: 0xF3 becomes 0x73.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a clock slightly behind still accepts it, until seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tessaro Test"), -1, -1,
                             0);
  // Repeated names become separate CN entries in the given order, which allows subjects with
  // several or none.
  for (const auto& cn : request.commonNames) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
  }
  // The name is copied, so the subject must be complete by now, or a self-signed certificate would
  // have an issuer that differs from its subject.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key.get());
  X509* issuerCert = issuer ? issuer : cert.get();
  // The "hash" comes from the public key, so the key has to be set first. Authorities get this
  // identifier too, because the "keyid" of a leaf is copied from it.
  AddExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
  if (isCa) {
    AddExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else if (issuer) {
    // Reached for issued leaves alone; a self-signed certificate that is no authority gets neither
    // set of constraints and usages.
    AddExtension(cert.get(), issuerCert, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid");
    AddExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
  }
  std::string san;
  for (const auto& dns : request.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : request.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExtension(cert.get(), issuerCert, NID_subject_alt_name, san);
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, or 0 on failure.
  Check(X509_sign(cert.get(), issuerKey ? issuerKey : key.get(), EVP_sha256()) > 0, "sign");

  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(certBio.get(), cert.get());
  // Without a cipher the key is written unencrypted, so ReadKey needs no passphrase.
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return TestCert{BioText(certBio.get()), BioText(keyBio.get())};
}

}  // namespace

void TestCert::SaveCert(const std::filesystem::path& file) const { WriteFile(file, certPem); }
void TestCert::SaveKey(const std::filesystem::path& file) const { WriteFile(file, keyPem); }

TestCert MakeCa(const std::string& commonName) { return Build({{commonName}, {}, {}, {}}, nullptr, nullptr, true); }

TestCert MakeLeaf(const TestCert& ca, const CertRequest& request) {
  CertPtr caCert = ReadCert(ca.certPem);
  KeyPtr caKey = ReadKey(ca.keyPem);
  // Checked here because a null issuer would make Build() produce a self-signed certificate
  // instead of a leaf.
  Check(caCert && caKey, "authority");
  return Build(request, caCert.get(), caKey.get(), false);
}

TestCert MakeSelfSigned(const CertRequest& request) { return Build(request, nullptr, nullptr, false); }

ssl_ctx_st* MakeServerContext(const std::string& certPem, const std::string& keyPem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  Check(ctx != nullptr, "context");
  CertPtr cert = ReadCert(certPem);
  KeyPtr key = ReadKey(keyPem);
  // The certificate goes in first, so that loading the key also fails when the two do not match.
  // The context holds its own references, and the local pointers may free theirs.
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    // Freed before Check() throws, as a raw pointer would otherwise leak.
    SSL_CTX_free(ctx);
    Check(false, "server identity");
  }
  return ctx;
}

}  // namespace tqtest
