// A stream socket bound to a connection's I/O service, over plain TCP or TLS.
// Included only by the syslog connection's sources and tests.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/transport/ConnectionOptions.h"

namespace tqagent {

// Declared only, so includers do not need its header; the unique_ptr below then needs the
// destructor defined in the source file.
class AsioSSLVerify;

// What the syslog connection needs of a socket. The Async calls return at once and their handlers
// run in the thread that runs the io_context; the socket and the buffers must live until then.
class AsyncSocket {
 public:
  using ConnectHandler = std::function<void(const boost::system::error_code&, const boost::asio::ip::tcp::endpoint&)>;
  using IoHandler = std::function<void(const boost::system::error_code&, size_t)>;

  virtual ~AsyncSocket() = default;
  virtual bool IsOpen() const = 0;
  // Pending operations complete with operation_aborted.
  virtual void Close(boost::system::error_code& ec) = 0;
  // Ends both directions but leaves the socket open; Close must still follow.
  virtual boost::system::error_code Shutdown() = 0;
  // Tries the endpoints in order; for TLS the handshake follows.
  virtual void AsyncConnect(const boost::asio::ip::tcp::resolver::results_type& endpoints, ConnectHandler handler) = 0;
  // Completes when the whole buffer is filled or on error.
  virtual void AsyncRead(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
  // Writes the whole buffer.
  virtual void AsyncWrite(boost::asio::const_buffer buffer, IoHandler handler) = 0;
};

// Plain TCP: the connect handler runs as soon as a connection stands or the endpoints are used up.
class AsyncTCPSocket : public AsyncSocket {
 public:
  explicit AsyncTCPSocket(boost::asio::io_context& io) : socket_(io) {}

  bool IsOpen() const override { return socket_.is_open(); }
  void Close(boost::system::error_code& ec) override { socket_.close(ec); }
  boost::system::error_code Shutdown() override;
  void AsyncConnect(const boost::asio::ip::tcp::resolver::results_type& endpoints, ConnectHandler handler) override;
  void AsyncRead(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWrite(boost::asio::const_buffer buffer, IoHandler handler) override;

 private:
  boost::asio::ip::tcp::socket socket_;
};

class SSLAsyncTCPSocket : public AsyncSocket {
 public:
  // One minute, used unless the constructor is given another limit.
  static constexpr std::chrono::milliseconds kHandshakeTimeout{60000};

  // Failures to prepare the certificate folder raise.
  SSLAsyncTCPSocket(boost::asio::io_context& io, const ConnectionOptions& options, const std::wstring& certFolder,
                    std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout);
  ~SSLAsyncTCPSocket() override;

  // lowest_layer() is the TCP socket under TLS, so this can be true before the handshake is done.
  bool IsOpen() const override { return stream_.lowest_layer().is_open(); }
  void Close(boost::system::error_code& ec) override { stream_.lowest_layer().close(ec); }
  boost::system::error_code Shutdown() override;
  void AsyncConnect(const boost::asio::ip::tcp::resolver::results_type& endpoints, ConnectHandler handler) override;
  void AsyncRead(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void AsyncWrite(boost::asio::const_buffer buffer, IoHandler handler) override;

 private:
  // Must stay ahead of stream_, which is constructed from it.
  boost::asio::ssl::context context_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  // On the same io_context as stream_, so expiry and handshake completion go through one run loop.
  boost::asio::steady_timer handshakeTimer_;
  std::chrono::milliseconds handshakeTimeout_;
  // Set by the constructor; AsyncConnect uses it without a null check.
  std::unique_ptr<AsioSSLVerify> verifier_;
};

}  // namespace tqagent
