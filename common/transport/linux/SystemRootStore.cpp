/*
 * Fills a TLS context with the system's trusted root certificates. The bundle file is tried first,
 * and the folder serves only when the bundle cannot be opened.
 */
#include "common/transport/linux/SystemRootStore.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

void LogLoaded(X509* cert) {
  if (Logger::DebugLevel < 2) return;
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof(name));
  TQ_LOG(debg2) << L"Loaded Root CA certificate: " << FromUtf8(name);
}

}  // namespace

bool ImportRootStore(ssl_ctx_st* context, const std::string& bundle, const std::string& folder) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  FILE* file = fopen(bundle.c_str(), "rb");
  if (file) {
    // Anything that does not decode is skipped; duplicates are ignored by the store.
    for (long before = ftell(file);; before = ftell(file)) {
      X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
      if (!cert) {
        // Reading ends at the end of the file, when no PEM header is left, or when a failed read
        // did not advance, which would otherwise loop for ever.
        if (feof(file) || ftell(file) == before || ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) break;
        ERR_clear_error();
        continue;
      }
      // The store takes its own reference, so this one is released whether or not the certificate
      // was added.
      if (X509_STORE_add_cert(store, cert) == 1) LogLoaded(cert);
      X509_free(cert);
    }
    // The read that ends the loop leaves an error queued, which a later OpenSSL call could be
    // blamed for.
    ERR_clear_error();
    fclose(file);
    return true;
  }
  // Saved before stat can overwrite it, so the log reports why the bundle did not open.
  int err = errno;
  struct stat st;
  if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // The hashed folder is searched when a certificate needs its issuer.
    if (SSL_CTX_load_verify_dir(context, folder.c_str()) == 1) return true;
    ERR_clear_error();
    err = ENOENT;
  } else if (err == 0) {
    err = ENOENT;
  }
  TQ_LOG(error) << L"Cannot open system Root CA store. Error = " << err;
  return false;
}

bool ImportWindowsRootStore(ssl_ctx_st* context) { return ImportRootStore(context, kSystemCABundle, kSystemCAFolder); }

}  // namespace tqagent
