/*
 * Decides during the TLS handshake whether a server certificate is accepted, by combining the
 * engine's verdict with a certificate remembered per host. The constructor loads that pin from
 * disk, SetupContext hands the starting settings to the engine, and VerifyCallback then judges the
 * chain. An accepted new certificate replaces the pin in memory only; SavePinnedIfChanged has to
 * be called afterwards to write it out. The decision can also switch the engine's peer and host
 * checks on or off through the virtual setters.
 */
#include "common/transport/SSLVerifyContext.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/utils/FileUtils.h"
#include "common/utils/Logger.h"
#include "common/utils/UniqueFd.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

std::wstring W(const std::string& s) { return FromUtf8(s); }

// Why the pin file opened as `st` must not decide which server is trusted; empty when it may. Only this
// program's account may have written it, through no other name.
std::string PinProblem(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "it is not a plain file";
  if (st.st_uid != ::geteuid()) {
    return "it belongs to uid " + std::to_string(st.st_uid) + ", not to this program's account (uid " +
           std::to_string(::geteuid()) + ")";
  }
  // A second hard link would let the same file be reached under a name outside the private folder.
  if (st.st_nlink != 1) return "it has " + std::to_string(st.st_nlink) + " names";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    // The mask leaves at most four octal digits, so eight bytes hold them with the terminator.
    char mode[8];
    snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("group or others may write it (mode ") + mode + ")";
  }
  return std::string();
}

}  // namespace

std::string SSLVerifyContext::PinFileName(const std::string& host) {
  std::string name = host;
  for (char& c : name) {
    // Separators must not survive, or the host could name another folder: "2001:db8::1" gives
    // "2001-db8--1.crt".
    if (c == ':' || c == '/' || c == '\\') c = '-';
  }
  return name + ".crt";
}

SSLVerifyContext::SSLVerifyContext(const ConnectionOptions& options, const std::wstring& certFolder)
    : host_(options.host),
      configuredName_(options.expectedName),
      caPath_(options.caPath),
      acceptMode_(options.acceptMode) {
  const std::filesystem::path folder(ToUtf8(certFolder));
  pinFile_ = folder / PinFileName(host_);
  // It holds the pins that decide which server is trusted.
  for (const auto& line : MakePrivateFolder(certFolder)) TQ_LOG(warng) << line;
  // Runs last, because it needs pinFile_ and the folder already made private.
  LoadPin();
}

void SSLVerifyContext::LoadPin() {
  // The checks are made on the opened descriptor, not on the path, so the file that is judged is
  // the one that is read. O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO
  // from blocking the open before PinProblem can refuse it.
  const UniqueFd fd(::open(pinFile_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Kept at once, since later calls may overwrite errno.
  const int err = errno;
  if (!fd.valid() && err == ENOENT) {
    TQ_LOG(debug) << L"There isn't saved certificate for " << W(host_);
    return;
  }
  struct stat st {};
  std::string problem;
  if (!fd.valid() && err == ELOOP) {
    problem = "it is a link";
  } else if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    TQ_LOG(error) << L"Cannot open certificate file " << W(pinFile_.string()) << L" for read: "
                  << W(strerror(fd.valid() ? errno : err));
    return;
  } else {
    problem = PinProblem(st);
  }
  if (!problem.empty()) {
    TQ_LOG(warng) << L"Ignoring the pinned certificate " << W(pinFile_.string()) << L": " << W(problem)
                  << L"; the server is judged as on a first connection.";
    return;
  }
  CertX509 loaded;
  loaded.Load(fd.get(), pinFile_);
  // pinnedChanged_ stays false here: a pin that came from the file needs no saving.
  pinned_ = loaded.Copy();
  if (pinned_.IsUsable() && Logger::DebugLevel != 0) {
    TQ_LOG(debug) << L"Loaded certificate for " << W(host_);
    pinned_.Dump();
  }
}

std::string SSLVerifyContext::GetExpectedCommonName() const {
  return configuredName_.empty() ? std::string(kDefaultCommonName) : configuredName_;
}

bool SSLVerifyContext::SubjectNameMatches(const CertX509& cert) const {
  // The comparison is exact and case-sensitive, and one matching common name among several is
  // enough.
  return cert.GetSubjectCommonNames().count(GetExpectedCommonName()) != 0;
}

bool SSLVerifyContext::HostNameMatches(x509_st* cert) const {
  unsigned char address[16];
  const bool isAddress =
      inet_pton(AF_INET, host_.c_str(), address) == 1 || inet_pton(AF_INET6, host_.c_str(), address) == 1;
  // Both OpenSSL checks return 1 for a match, 0 for none and a negative value on error, so
  // comparing with 1 treats an error as a mismatch.
  const bool matches = isAddress ? X509_check_ip_asc(cert, host_.c_str(), 0) == 1
                                 : X509_check_host(cert, host_.data(), host_.size(), 0, nullptr) == 1;
  if (!matches) {
    std::string names;
    // The wrapper is built as borrowed, so its end does not free the engine's certificate.
    for (const auto& name : CertX509(cert, false).GetSubjectCommonNames()) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    TQ_LOG(warng) << L"SSL: certificate subject name '" << W(names) << L"' does not match target host name.";
  }
  return matches;
}

void SSLVerifyContext::SetupContext() {
  // Both checks start switched on; VerifyCallback relaxes them only for the certificates it
  // accepts on other grounds.
  SetVerifyPeer(true);
  SetVerifyHost(true);
  SetCipherList(kCipherList);
  if (caPath_.empty()) {
    SetCAFile(std::nullopt);
  } else {
    std::error_code ec;
    if (std::filesystem::is_regular_file(caPath_, ec)) {
      try {
        SetCAFile(caPath_.string());
      } catch (const std::exception& e) {
        TQ_LOG(error) << L"Cannot set root CA bundle " << W(caPath_.string()) << L". Error: " << W(e.what());
        SetCAFile(std::nullopt);
      }
      caBundleSet_ = true;
    } else {
      TQ_LOG(error) << L"Cannot set root CA bundle " << W(caPath_.string())
                    << L". File doesn't exist or access is denied.";
    }
  }
  SetCAPath(std::nullopt);
}

void SSLVerifyContext::Pin(const CertX509& cert) {
  // A copy is needed because the certificate under verification belongs to the engine and the pin
  // outlives the callback.
  pinned_ = cert.Copy();
  pinnedChanged_ = true;
}

bool SSLVerifyContext::VerifyCallback(bool preverified, x509_store_ctx_st* ctx) {
  const int depth = X509_STORE_CTX_get_error_depth(ctx);
  const int error = X509_STORE_CTX_get_error(ctx);
  const CertX509 cert(X509_STORE_CTX_get_current_cert(ctx), false);
  TQ_LOG(debug) << L"SSL Context pre-verify is: " << (preverified ? 1 : 0) << L" depth is: " << depth;
  cert.Dump();
  // A self-signed server certificate is an expected case with its own rules below, so it is not
  // reported as an error.
  if (!preverified && error != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) {
    TQ_LOG(warng) << L"Certificate pre-verify error = " << error << L". " << W(X509_verify_cert_error_string(error))
                  << L".";
  }

  if (acceptMode_ == AcceptMode::AcceptAny) {
    // Only the server's own certificate becomes the pin, although this branch accepts every
    // certificate of the chain.
    if (depth == 0 && !PinnedEquals(cert)) Pin(cert);
    SetVerifyHost(false);
    SetVerifyPeer(false);
    TQ_LOG(warng) << L"Config 'ssl_accept_any key' is yes, so accepting certificate.";
    return true;
  }
  // For issuers the engine's verdict stands; the pinning rules below judge the server's own
  // certificate only.
  if (depth > 0) return preverified;

  bool selfSigned = !preverified && error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
  if (preverified) {
    // A self-signed certificate installed among the trusted roots verifies like a CA-signed one.
    // With the expected name it is sent through the self-signed rules instead, so that a changed
    // public key is still refused.
    if (cert.IsSelfIssued() && SubjectNameMatches(cert)) {
      TQ_LOG(debug) << L"Pre-verify is true for self-signed certificate. Is the peer certificate installed in the "
                       L"Trusted Root store?. Verifying as a self-signed certificate.";
      selfSigned = true;
    } else if (pinned_.IsUsable()) {
      // An unchanged certificate needs no further rule and leaves the pin unmarked, so nothing is
      // written.
      if (pinned_.Equals(cert)) return true;
      TQ_LOG(debug) << L"Server certificate changed...";
      if (!AcceptChanged(cert)) return false;
      Pin(cert);
      return true;
    } else {
      TQ_LOG(debug) << L"Cannot find stored certificate, assuming this is first time ";
      Pin(cert);
      return true;
    }
  }
  // Reached with any other verification error, an expired certificate for example: pinning does
  // not excuse it.
  if (!selfSigned) return false;

  // Comes before the comparison with the pin because it also sets the engine's checks, which an
  // unchanged self-signed certificate needs as well.
  if (!AcceptSelfSigned(cert)) return false;
  if (PinnedEquals(cert)) return true;
  if (pinned_.IsUsable()) {
    TQ_LOG(debug) << L"Accepting server new self signed certificate (replacing old one).";
  } else {
    TQ_LOG(debug) << L"First time connect to this server accepting self signed certificate.";
  }
  Pin(cert);
  return true;
}

bool SSLVerifyContext::AcceptSelfSigned(const CertX509& cert) {
  // With a usable pin, a self-signed certificate may only follow another self-signed one with the
  // same public key. A certificate renewed with its old key therefore passes and becomes the new
  // pin, while one with a new key is refused. Without a usable pin both tests are skipped.
  if (pinned_.IsUsable()) {
    if (!pinned_.IsSelfIssued()) {
      TQ_LOG(error) << L"Rejecting peer self signed certificate. Have a previously received certificate which is "
                       L"signed by trusted CA.";
      return false;
    }
    if (!pinned_.SamePublicKey(cert)) {
      TQ_LOG(error) << L"Rejecting peer self signed certificate. Public key doesn't match previously stored "
                       L"certificate's key.";
      TQ_LOG(trace) << L"If you are using load balancing on the server side, make sure all nodes of the cluster use "
                       L"the same certificate. Please, refer the documentation topic: "
                       L"\"Tessaro Agents Reject Self-signed Certificate\"";
      return false;
    }
  }
  if (SubjectNameMatches(cert)) {
    // The matching common name takes the place of the host check, as it need not be the name or
    // address connected to.
    SetVerifyHost(false);
    TQ_LOG(debug) << L"Accepting self signed certificate with subject name: '" << W(GetExpectedCommonName()) << L"'";
    SetVerifyPeer(false);
    return true;
  }
  if (!configuredName_.empty()) {
    TQ_LOG(warng) << L"Server certificate common name doesn't match with configured value: '" << W(configuredName_)
                  << L"', will be checked for correct hostname/ip.";
  }
  // The engine's host-name check decides.
  SetVerifyPeer(false);
  return true;
}

bool SSLVerifyContext::AcceptChanged(const CertX509& cert) {
  // Moving from a self-signed to a CA-signed certificate is accepted whatever the issuer, and the
  // full checks are demanded again. The remaining rules concern one CA-signed certificate
  // replacing another: any trusted issuer if configured, otherwise only the issuer of the pin.
  if (pinned_.IsUsable() && pinned_.IsSelfIssued()) {
    TQ_LOG(debug) << L"Stored server certificate is self signed,"
                  << L" going to accept new one, which is signed by "
                     L"trusted CA.";
    SetVerifyPeer(true);
    SetVerifyHost(true);
    return true;
  }
  if (acceptMode_ == AcceptMode::AcceptAnyTrusted) {
    TQ_LOG(debug) << L"ssl_accept_any_trusted = 1, so accepting.";
    return true;
  }
  if (pinned_.IsUsable() && pinned_.SameIssuer(cert)) {
    TQ_LOG(debug) << L"Received certificate is signed by same issuer as stored certificate, accepting.";
    return true;
  }
  TQ_LOG(error) << L"Server certificate issuer changed, rejecting connection.";
  return false;
}

void SSLVerifyContext::SavePinnedIfChanged() {
  if (!pinnedChanged_ || !pinned_.IsUsable()) return;
  // The mark is cleared only after a successful save, so a failed one is tried again on the next
  // call.
  if (pinned_.Save(pinFile_)) pinnedChanged_ = false;
}

}  // namespace tqagent
