// The system's trusted roots (the distribution's CA bundle) for a TLS context.
#pragma once

#include <string>

struct ssl_ctx_st;

namespace tqagent {

constexpr const char* kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemCAFolder = "/etc/ssl/certs";

// Adds the system roots to the context's store; false (logged) when there are none to load.
bool ImportWindowsRootStore(ssl_ctx_st* context);
// The same from a given bundle file, else a given hashed folder.
bool ImportRootStore(ssl_ctx_st* context, const std::string& bundle, const std::string& folder);

}  // namespace tqagent
