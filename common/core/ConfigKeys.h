// Key descriptors and the catalogue of single-section and script keys read through Config's getters.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace tqagent {

// Normal logs missing sections and keys and appends the default to warnings; Quiet is silent
// about missing sections and keys; Private in addition never logs the value read.
enum class ConfigKeyMode { Normal = 0, Quiet = 1, Private = 2 };

// Descriptors refer to their texts: build them from literals or from strings that outlive them.
struct ConfigStringKey {
  std::wstring_view section;
  std::wstring_view key;
  std::wstring_view defaultValue;
  ConfigKeyMode mode;
};

struct ConfigIntKey {
  std::wstring_view section;
  std::wstring_view key;
  int32_t defaultValue;
  int32_t minimum;  // inclusive
  int32_t maximum;  // inclusive
  ConfigKeyMode mode;
};

struct ConfigBoolKey {
  std::wstring_view section;
  std::wstring_view key;
  bool defaultValue;
  ConfigKeyMode mode;
};

namespace ConfigKeys {

constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();

inline constexpr ConfigStringKey ServerProto{L"server", L"proto", L"cfapi", ConfigKeyMode::Normal};
inline constexpr ConfigStringKey ServerHostname{L"server", L"hostname", L"localhost", ConfigKeyMode::Normal};
// The default lies outside the range on purpose: absent means "the transport's own port".
inline constexpr ConfigIntKey ServerPort{L"server", L"port", 0, 1, 65535, ConfigKeyMode::Quiet};
inline constexpr ConfigBoolKey ServerSsl{L"server", L"ssl", true, ConfigKeyMode::Normal};
inline constexpr ConfigStringKey ServerSslCn{L"server", L"ssl_cn", L"", ConfigKeyMode::Quiet};
inline constexpr ConfigBoolKey ServerSslAcceptAnyTrusted{L"server", L"ssl_accept_any_trusted", false,
                                                         ConfigKeyMode::Quiet};
inline constexpr ConfigBoolKey ServerSslAcceptAny{L"server", L"ssl_accept_any", false, ConfigKeyMode::Quiet};
inline constexpr ConfigStringKey ServerSslCaPath{L"server", L"ssl_ca_path", L"", ConfigKeyMode::Quiet};
inline constexpr ConfigIntKey ServerReconnect{L"server", L"reconnect", 30,
                                              1,         kIntMax,      ConfigKeyMode::Normal};  // minutes
inline constexpr ConfigBoolKey ServerAuthenticate{L"server", L"authenticate", false, ConfigKeyMode::Quiet};
inline constexpr ConfigStringKey ServerUsername{L"server", L"username", L"", ConfigKeyMode::Private};
inline constexpr ConfigStringKey ServerPassword{L"server", L"password", L"", ConfigKeyMode::Private};
inline constexpr ConfigBoolKey ServerHonorTimestamp{L"server", L"honor_timestamp", false, ConfigKeyMode::Quiet};
inline constexpr ConfigIntKey StorageMaxDiskBuffer{L"storage", L"max_disk_buffer",  200, 100,
                                                   2000,       ConfigKeyMode::Quiet};
inline constexpr ConfigStringKey StorageSyncMode{L"storage", L"sync_mode", L"off", ConfigKeyMode::Quiet};
inline constexpr ConfigIntKey LoggingDebugLevel{L"logging", L"debug_level", 0, 0, 2, ConfigKeyMode::Quiet};
inline constexpr ConfigIntKey LoggingStatsPeriod{L"logging", L"stats_period", 15, 1, 1440, ConfigKeyMode::Quiet};
inline constexpr ConfigBoolKey UpdateAutoUpdate{L"update", L"auto_update", false, ConfigKeyMode::Normal};
inline constexpr ConfigStringKey UpdatePackageType{L"update", L"package_type", L"UNKNOWN", ConfigKeyMode::Quiet};
// Read per [scriptlog|name] section. The server may set `script`: the collector must take it
// only as a name inside its scripts folder and run it without a shell.
inline constexpr ConfigStringKey ScriptlogScript{L"scriptlog", L"script", L"", ConfigKeyMode::Private};
inline constexpr ConfigIntKey ScriptlogLaunchInterval{L"scriptlog", L"launch_interval",    60, 1,
                                                      2000000000,   ConfigKeyMode::Private};
inline constexpr ConfigStringKey ScriptlogEventMarker{L"scriptlog", L"event_marker", L"^", ConfigKeyMode::Private};

}  // namespace ConfigKeys

}  // namespace tqagent
