/*
 * Applies the certificate policy of the base class to a Boost.Asio TLS stream. The CA setters only
 * store paths, which reach OpenSSL in SetupAsioContext, so they must be called before it. During
 * the handshake OpenSSL calls Verify for the certificates of the chain; the policy decides first,
 * and the host name is then checked on the server's own certificate.
 */
#include "common/transport/AsioSSLVerify.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/transport/linux/SystemRootStore.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// Alerts are logged at every debug level, the handshake steps only when debugging is on.
void LoggingCallback(const SSL* ssl, int where, int ret) {
  if (where & SSL_CB_ALERT) {
    TQ_LOG(warng) << L"SSL " << FromUtf8(SSL_alert_type_string_long(ret)) << L" alert: "
                  << FromUtf8(SSL_alert_desc_string_long(ret));
    return;
  }
  if (Logger::DebugLevel == 0) return;
  const std::wstring state = FromUtf8(SSL_state_string_long(ssl));
  if (where & SSL_CB_LOOP) {
    const wchar_t* side = (where & SSL_ST_CONNECT)  ? L"SSL connect: "
                          : (where & SSL_ST_ACCEPT) ? L"SSL accept: "
                                                    : L"SSL: ";
    TQ_LOG(debug) << side << state;
  } else if (where & SSL_CB_HANDSHAKE_START) {
    TQ_LOG(debug) << L"SSL handshake start: " << state;
  } else if (where & SSL_CB_HANDSHAKE_DONE) {
    TQ_LOG(debug) << L"SSL handshake done: " << state;
  }
}

// Installs the logging callback on the connection at its first event, which is itself not logged.
void InfoCallback(const SSL* ssl, int where, int ret) {
  SSL_set_info_callback(const_cast<SSL*>(ssl), &LoggingCallback);
}

}  // namespace

AsioSSLVerify::AsioSSLVerify(Stream& stream, const ConnectionOptions& options, const std::wstring& certFolder)
    : SSLVerifyContext(options, certFolder), stream_(stream) {
  stream_.set_verify_callback(
      [this](bool preverified, boost::asio::ssl::verify_context& ctx) { return Verify(preverified, ctx); });
}

void AsioSSLVerify::SetVerifyPeer(bool on) {
  boost::system::error_code ec;
  stream_.set_verify_mode(on ? boost::asio::ssl::verify_peer : boost::asio::ssl::verify_none, ec);
}

void AsioSSLVerify::SetCipherList(const std::string& ciphers) {
  SSL_set_cipher_list(stream_.native_handle(), ciphers.c_str());
}

void AsioSSLVerify::SetupAsioContext(boost::asio::ssl::context& context) {
  SSL_CTX* ctx = context.native_handle();
  if (!caFile_.empty() || !caDir_.empty()) {
    // An unset location goes in as null, since OpenSSL would take an empty string for a path.
    if (SSL_CTX_load_verify_locations(ctx, caFile_.empty() ? nullptr : caFile_.c_str(),
                                      caDir_.empty() ? nullptr : caDir_.c_str()) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof(text));
      // Errors left in the thread's queue could be taken for a failure of a later TLS call.
      ERR_clear_error();
      TQ_LOG(debug) << L"Error setting certificate verify locations: '" << FromUtf8(text) << L"', continuing anyway.";
    }
  }
  SSL_CTX_set_info_callback(ctx, &InfoCallback);
  // With a CA bundle configured, the system roots are not imported.
  if (!HasCABundle() && !ImportWindowsRootStore(ctx)) {
    TQ_LOG(warng) << L"Trusted CA certificates are not loaded. Cannot verify certificates signed by any trusted CA.";
  }
}

bool AsioSSLVerify::Verify(bool preverified, boost::asio::ssl::verify_context& ctx) {
  X509_STORE_CTX* store = ctx.native_handle();
  const bool result = VerifyCallback(preverified, store);
  if (result && hostCheck_) {
    // Depth 0 is the server's own certificate; the CA certificates above it do not carry the host
    // name.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
    if (!HostNameMatches(X509_STORE_CTX_get_current_cert(store))) {
      // The chain itself passed, so without this the store would give no reason for the refusal.
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      // Under verify_none a client handshake goes on even when the callback refuses, so peer
      // verification is switched on before returning false.
      SetVerifyPeer(true);
      return false;
    }
    TQ_LOG(debug) << L"Received certificate host verification passed.";
    return true;
  }
  if (!result) {
    SetVerifyPeer(true);
    return false;
  }
  return true;
}

}  // namespace tqagent
