// The certificate policy on a Boost.Asio TLS stream, with a host-name check of its own.
// Included only where the TLS socket is built.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "common/transport/SSLVerifyContext.h"

namespace tqagent {

class AsioSSLVerify : public SSLVerifyContext {
 public:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  // Registers itself as the stream's verification callback; the stream outlives it.
  AsioSSLVerify(Stream& stream, const ConnectionOptions& options, const std::wstring& certFolder);

  void SetVerifyPeer(bool on) override;
  void SetVerifyHost(bool on) override { hostCheck_ = on; }
  void SetCipherList(const std::string& ciphers) override;
  void SetCAFile(const std::optional<std::string>& file) override { caFile_ = file.value_or(std::string()); }
  void SetCAPath(const std::optional<std::string>& path) override { caDir_ = path.value_or(std::string()); }

  // After SetupContext: CA locations, the information callback, the system roots.
  void SetupAsioContext(boost::asio::ssl::context& context);

  bool Verify(bool preverified, boost::asio::ssl::verify_context& ctx);

 private:
  Stream& stream_;
  bool hostCheck_ = true;
  std::string caFile_;
  std::string caDir_;
};

}  // namespace tqagent
