/*
 * Implements the asynchronous socket twice on Boost.Asio, so that the connection code runs the
 * same with or without TLS. Both hand their operations to the io_context and return at once; the
 * TLS one puts a timed handshake between the TCP connect and the caller's handler. Shutdown and
 * Close act on the TCP socket in both.
 */
#include "common/syslog/AsyncSocket.h"

#include <openssl/err.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/transport/AsioSSLVerify.h"
#include "common/utils/Logger.h"

namespace tqagent {

namespace asio = boost::asio;
using boost::system::error_code;

error_code AsyncTCPSocket::Shutdown() {
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return ec;
}

void AsyncTCPSocket::AsyncConnect(const asio::ip::tcp::resolver::results_type& endpoints, ConnectHandler handler) {
  asio::async_connect(socket_, endpoints, std::move(handler));
}

void AsyncTCPSocket::AsyncRead(asio::mutable_buffer buffer, IoHandler handler) {
  asio::async_read(socket_, buffer, std::move(handler));
}

void AsyncTCPSocket::AsyncWrite(asio::const_buffer buffer, IoHandler handler) {
  asio::async_write(socket_, buffer, std::move(handler));
}

namespace {

// sslv23_client negotiates the protocol version, so the options are what rules out SSL 2 and 3.
asio::ssl::context MakeContext() {
  asio::ssl::context context(asio::ssl::context::sslv23_client);
  context.set_options(asio::ssl::context::no_compression | asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3);
  return context;
}

}  // namespace

SSLAsyncTCPSocket::SSLAsyncTCPSocket(asio::io_context& io, const ConnectionOptions& options,
                                     const std::wstring& certFolder, std::chrono::milliseconds handshakeTimeout)
    : context_(MakeContext()), stream_(io, context_), handshakeTimer_(io), handshakeTimeout_(handshakeTimeout) {
  verifier_ = std::make_unique<AsioSSLVerify>(stream_, options, certFolder);
  verifier_->SetupContext();
  verifier_->SetupAsioContext(context_);
}

SSLAsyncTCPSocket::~SSLAsyncTCPSocket() {
  ERR_clear_error();
  // The verifier was built on stream_, so it goes while stream_ still exists.
  verifier_.reset();
}

// Ends the TCP connection below TLS without a TLS closing exchange, so it does not wait for the
// peer.
error_code SSLAsyncTCPSocket::Shutdown() {
  error_code ec;
  stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return ec;
}

void SSLAsyncTCPSocket::AsyncConnect(const asio::ip::tcp::resolver::results_type& endpoints, ConnectHandler handler) {
  asio::async_connect(
      stream_.lowest_layer(), endpoints,
      [this, handler = std::move(handler)](const error_code& ec, const asio::ip::tcp::endpoint& endpoint) {
        if (ec) {
          handler(ec, endpoint);
          return;
        }
        // Started only now, so the time taken by the TCP connect does not count.
        handshakeTimer_.expires_after(handshakeTimeout_);
        handshakeTimer_.async_wait([this](const error_code& timerError) {
          if (timerError) return;
          TQ_LOG(error) << L"SSL connection handshake timeout expired. Aborting connection.";
          error_code ignored;
          // Closing ends the pending handshake with an error, and its completion calls the
          // handler; calling it here too would report one connect twice.
          stream_.lowest_layer().close(ignored);
        });
        stream_.async_handshake(asio::ssl::stream_base::client,
                                [this, handler, endpoint](const error_code& handshakeError) {
                                  // Keeps the timer from closing an established connection later.
                                  handshakeTimer_.cancel();
                                  if (!handshakeError) verifier_->SavePinnedIfChanged();
                                  handler(handshakeError, endpoint);
                                });
      });
}

void SSLAsyncTCPSocket::AsyncRead(asio::mutable_buffer buffer, IoHandler handler) {
  asio::async_read(stream_, buffer, std::move(handler));
}

void SSLAsyncTCPSocket::AsyncWrite(asio::const_buffer buffer, IoHandler handler) {
  asio::async_write(stream_, buffer, std::move(handler));
}

}  // namespace tqagent
