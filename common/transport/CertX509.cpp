/*
 * Holds one OpenSSL certificate, reads and writes it as PEM, compares it with others and renders
 * it as text. The pointer is either owned or borrowed, and owned_ decides whether it is freed
 * here. A null pointer means an empty certificate, for which the queries return false, null or an
 * empty result. Load returns nothing: after a failure the object is empty, and the caller has to
 * check for that.
 */
#include "common/transport/CertX509.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/utils/FileUtils.h"
#include "common/utils/Logger.h"
#include "common/utils/UniqueFd.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// Gives upper-case hex pairs joined by colons, so the bytes 10 and 255 become 0A:FF. A failed
// digest gives an empty string.
std::string Fingerprint(X509* cert, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, md, digest, &length) != 1) return std::string();
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    if (i) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

CertX509::~CertX509() {
  if (owned_ && cert_) X509_free(cert_);
}

// The source is emptied so that the certificate is freed only once.
CertX509::CertX509(CertX509&& other) noexcept : cert_(other.cert_), owned_(other.owned_) {
  other.cert_ = nullptr;
  other.owned_ = false;
}

CertX509& CertX509::operator=(CertX509&& other) noexcept {
  // Moving an object onto itself would otherwise free the certificate it is about to keep.
  if (this != &other) {
    if (owned_ && cert_) X509_free(cert_);
    cert_ = other.cert_;
    owned_ = other.owned_;
    other.cert_ = nullptr;
    other.owned_ = false;
  }
  return *this;
}

// The copy owns its certificate even when this object only borrows one; copying an empty object
// gives an empty one.
CertX509 CertX509::Copy() const { return CertX509(cert_ ? X509_dup(cert_) : nullptr, true); }

void CertX509::Load(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a path whose last part is a symbolic link, and O_NONBLOCK keeps the open
  // from hanging on a FIFO without a writer.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved at once, because the calls that follow may change errno.
    const int err = errno;
    *this = CertX509();
    TQ_LOG(error) << L"Cannot open certificate file " << FromUtf8(path.string()) << L" for read: "
                  << FromUtf8(strerror(err));
    return;
  }
  Load(fd.get(), path);
}

void CertX509::Load(int fd, const std::filesystem::path& path) {
  *this = CertX509();
  owned_ = true;
  // BIO_NOCLOSE leaves the descriptor open; closing it stays with the caller.
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_fd(fd, BIO_NOCLOSE), &BIO_free);
  // Reads the first certificate in the file; any after it are ignored.
  cert_ = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!cert_) {
    TQ_LOG(error) << L"Failed to load Local certificate '" << FromUtf8(path.string()) << L"' .";
  }
}

bool CertX509::Save(const std::filesystem::path& path) const {
  // Hidden and without the pin's extension, so that a file left by a crash is never read as a pin.
  FreshFile fresh(path.string());
  if (!fresh.valid()) {
    const int err = errno;
    TQ_LOG(error) << L"Cannot opening file " << FromUtf8(path.string()) << L" for write: " << FromUtf8(strerror(err));
    return false;
  }
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_fd(fresh.fd(), BIO_NOCLOSE), &BIO_free);
  // The order matters: the BIO is flushed to the descriptor before fsync, and both must succeed
  // before the file gets its final name.
  if (!cert_ || !bio || PEM_write_bio_X509(bio.get(), cert_) != 1 || BIO_flush(bio.get()) != 1 ||
      ::fsync(fresh.fd()) != 0) {
    TQ_LOG(error) << L"Cannot write certificate to file.";
    return false;
  }
  if (!fresh.PutInPlace(0600)) {
    const int err = errno;
    TQ_LOG(error) << L"Cannot put the certificate in place as " << FromUtf8(path.string()) << L": "
                  << FromUtf8(strerror(err));
    return false;
  }
  return true;
}

// The key is decoded from the certificate, so one that parses but has a key OpenSSL cannot decode
// is not usable. The key pointer is borrowed and must not be freed.
bool CertX509::IsUsable() const {
  if (!cert_) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert_);
  return key && EVP_PKEY_get_base_id(key) != NID_undef;
}

// Compares names and, where present, key identifiers; it does not verify the signature.
bool CertX509::IsSelfIssued() const { return cert_ && X509_check_issued(cert_, cert_) == X509_V_OK; }

// Compares the full DER encodings byte by byte. Two empty certificates are not equal.
bool CertX509::Equals(const CertX509& other) const {
  if (!cert_ || !other.cert_) return false;
  unsigned char* a = nullptr;
  unsigned char* b = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer, which is freed below.
  const int la = i2d_X509(cert_, &a);
  const int lb = i2d_X509(other.cert_, &b);
  // A failed encoding gives a length of zero or less, which must not reach memcmp.
  const bool same = la > 0 && la == lb && memcmp(a, b, static_cast<size_t>(la)) == 0;
  OPENSSL_free(a);
  OPENSSL_free(b);
  return same;
}

bool CertX509::SameIssuer(const CertX509& other) const {
  return cert_ && other.cert_ && X509_NAME_cmp(X509_get_issuer_name(cert_), X509_get_issuer_name(other.cert_)) == 0;
}

bool CertX509::SamePublicKey(const CertX509& other) const {
  EVP_PKEY* a = GetPublicKey();
  EVP_PKEY* b = other.GetPublicKey();
  // EVP_PKEY_eq returns negative values for keys it cannot compare, so only 1 counts as equal.
  return a && b && EVP_PKEY_eq(a, b) == 1;
}

std::set<std::string> CertX509::GetSubjectCommonNames() const {
  std::set<std::string> names;
  if (!cert_) return names;
  X509_NAME* subject = X509_get_subject_name(cert_);
  // The search starts after the index passed in, so -1 begins at the first entry and each hit
  // leads to the next. A name that occurs twice is kept once.
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    // Built with an explicit length, so a zero byte inside a name does not cut it short.
    names.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                  static_cast<size_t>(ASN1_STRING_length(data)));
  }
  return names;
}

evp_pkey_st* CertX509::GetPublicKey() const { return cert_ ? X509_get0_pubkey(cert_) : nullptr; }

std::string CertX509::ToText(bool detailed) const {
  if (!cert_) return std::string();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The short form leaves out the public key and the signature dump.
  const unsigned long flags = detailed ? X509_FLAG_COMPAT : (X509_FLAG_NO_PUBKEY | X509_FLAG_NO_SIGDUMP);
  X509_print_ex(bio.get(), cert_, XN_FLAG_COMPAT, flags);
  char* data = nullptr;
  // The memory BIO's data has no terminating zero and goes away with the BIO, so it is copied by
  // length.
  const long length = BIO_get_mem_data(bio.get(), &data);
  std::string text(data, static_cast<size_t>(length));
  text += "    SHA1 Fingerprint   : " + Fingerprint(cert_, EVP_sha1());
  text += "\n    SHA-256 Fingerprint: " + Fingerprint(cert_, EVP_sha256());
  text += "\n";
  return text;
}

void CertX509::Dump() const {
  if (Logger::DebugLevel == 0) return;
  // The text shows what the certificate's maker wrote, line ends in its names among it: each line is a
  // record of its own, so that none of it can pass for a record of the agent's.
  const std::string text = ToText(Logger::DebugLevel >= 2);
  // The text a\nb\n gives two records, a and b; the final line end does not add an empty third.
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    TQ_LOG(debug) << FromUtf8(std::string_view(text).substr(start, end - start));
  }
}

}  // namespace tqagent
