/*
 * Reads the connection settings from the configuration into one ConnectionOptions value and
 * compares two such values. The host is narrowed before it is stored, so operator== compares
 * narrowed names. The default port depends on the TLS switch, which therefore has to be read
 * first.
 */
#include "common/transport/ConnectionOptions.h"

#include <boost/asio/ip/address_v6.hpp>
#include <cctype>

#include "common/core/Config.h"
#include "common/core/ConfigKeys.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

std::string NarrowHostName(const std::wstring& host) {
  std::string narrow;
  narrow.reserve(host.size());
  for (wchar_t c : host) {
    const uint32_t code = static_cast<uint32_t>(c);
    // A wchar_t here can hold a whole code point, so it is split as UTF-16 would be: U+1F600 gives
    // v = 0xF600, units D83D and DE00, and the bytes 3D and 00.
    if (code > 0xFFFF) {
      // One code point above the BMP is two UTF-16 units.
      const uint32_t v = code - 0x10000;
      narrow.push_back(static_cast<char>((0xD800 + (v >> 10)) & 0xFF));
      narrow.push_back(static_cast<char>((0xDC00 + (v & 0x3FF)) & 0xFF));
    } else {
      narrow.push_back(static_cast<char>(code & 0xFF));
    }
  }
  // Brackets go only when an IPv6 address parses between them: "[::1]" becomes "::1", while
  // "[abc]" is kept as it is.
  if (narrow.size() > 2 && narrow.front() == '[' && narrow.back() == ']') {
    boost::system::error_code ec;
    const std::string inner = narrow.substr(1, narrow.size() - 2);
    boost::asio::ip::make_address_v6(inner, ec);
    if (!ec) return inner;
  }
  return narrow;
}

ConnectionOptions ConnectionOptions::Read(const Config& config, int32_t plainPort, int32_t tlsPort) {
  ConnectionOptions options;
  options.host = NarrowHostName(config.GetString(ConfigKeys::ServerHostname));
  options.ssl = config.GetBool(ConfigKeys::ServerSsl);
  options.expectedName = ToUtf8(config.GetString(ConfigKeys::ServerSslCn));
  options.caPath = std::filesystem::path(ToUtf8(config.GetString(ConfigKeys::ServerSslCaPath)));
  // Accepting any certificate outranks accepting any trusted one when both are set; with neither,
  // the mode stays Strict.
  if (config.GetBool(ConfigKeys::ServerSslAcceptAny)) {
    options.acceptMode = AcceptMode::AcceptAny;
  } else if (config.GetBool(ConfigKeys::ServerSslAcceptAnyTrusted)) {
    options.acceptMode = AcceptMode::AcceptAnyTrusted;
  }
  options.port = config.GetInt(ConfigKeys::ServerPort);
  if (options.port == 0) {
    options.port = options.ssl ? tlsPort : plainPort;
    TQ_LOG(warng) << L"Config param " << ConfigKeys::ServerPort.section << L"." << ConfigKeys::ServerPort.key
                  << L" is not specified. Using default: " << options.port;
  }
  options.reconnectMinutes = config.GetInt(ConfigKeys::ServerReconnect);
  return options;
}

bool ConnectionOptions::operator==(const ConnectionOptions& other) const {
  if (host.size() != other.host.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    // toupper is undefined for negative values other than EOF, so bytes above 0x7F have to go
    // through unsigned char.
    if (std::toupper(static_cast<unsigned char>(host[i])) != std::toupper(static_cast<unsigned char>(other.host[i])))
      return false;
  }
  return port == other.port && ssl == other.ssl && acceptMode == other.acceptMode &&
         expectedName == other.expectedName && caPath == other.caPath && reconnectMinutes == other.reconnectMinutes;
}

}  // namespace tqagent
