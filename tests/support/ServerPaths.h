// The central server's API paths, as the fake central server is told to answer under them and as its
// recorded requests are sorted by them.
#pragma once

namespace tqtest {

inline constexpr char kStatusPath[] = "/api/v1/agent/status/";
inline constexpr char kConfigPath[] = "/api/v1/agent/config/";
inline constexpr char kIngestPath[] = "/api/v1/messages/ingest/";
inline constexpr char kPackageInfoPath[] = "/api/v1/agent/packages/info/";

}  // namespace tqtest
