// The [server] settings that a transport connects with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tqagent {

class Config;

enum class AcceptMode { Strict = 0, AcceptAnyTrusted = 1, AcceptAny = 2 };

struct ConnectionOptions {
  // Empty host and port 0 mean "never read": a transport holding them has no options.
  std::string host;
  int32_t port = 0;
  bool ssl = true;
  AcceptMode acceptMode = AcceptMode::Strict;
  std::string expectedName;  // UTF-8
  std::filesystem::path caPath;
  int32_t reconnectMinutes = 30;

  // Port 0 in the configuration picks the TLS or the plain default, with a warning.
  static ConnectionOptions Read(const Config& config, int32_t plainPort, int32_t tlsPort);

  // Host without regard to case; every other field exactly.
  bool operator==(const ConnectionOptions& other) const;
  bool operator!=(const ConnectionOptions& other) const { return !(*this == other); }
};

// Each UTF-16 unit keeps its low 8 bits; a bracketed IPv6 literal loses its brackets.
std::string NarrowHostName(const std::wstring& host);

}  // namespace tqagent
