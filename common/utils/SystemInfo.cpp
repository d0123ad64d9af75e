/*
 * Supplies texts about the machine, the system, the user and the executable, largely by widening
 * what the linuxsys functions return, and builds messages for numeric error codes. GetMachineId
 * shares one cached value among threads under a mutex. The lookups of user name and executable
 * path return an error message in place of the value when the system reports an error.
 */
#include "common/utils/SystemInfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "common/utils/linux/SystemFacts.h"

namespace tqagent {

namespace {
constexpr int64_t kMachineIdValidityNs = 1000LL * 1000 * 1000;

struct MachineIdCache {
  std::mutex mutex;
  std::wstring value;
  int64_t takenNs = 0;
  // A separate flag, since an empty value is also a valid cached result, left by a failed query.
  bool taken = false;
};
MachineIdCache g_machineId;
}  // namespace

bool InitWmi() { return true; }
void ReleaseWmi() {}

std::wstring QueryMachineUuid() {
  std::string uuid = linuxsys::ReadProductUuid();
  if (uuid.empty()) uuid = linuxsys::MachineIdUuid();
  return FromUtf8(uuid);
}

std::wstring GetMachineIdInt() {
  try {
    return QueryMachineUuid();
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"GetMachineIdInt: " << FromUtf8(e.what());
    return std::wstring();
  }
}

std::wstring GetMachineId() {
  // Held during the query too, so threads arriving together wait for one result instead of each
  // querying.
  std::lock_guard<std::mutex> lock(g_machineId.mutex);
  const int64_t now = MonotonicNowNs();
  if (!g_machineId.taken || now - g_machineId.takenNs >= kMachineIdValidityNs) {
    g_machineId.value = GetMachineIdInt();
    g_machineId.takenNs = now;
    g_machineId.taken = true;
  }
  return g_machineId.value;
}

std::string GetOSName() { return linuxsys::ReadOsPrettyName(); }

std::wstring GetOSArchitecture() { return FromUtf8(linuxsys::UnameMachine()); }

// Linux has no service pack: its number is empty, the text before it stays.
std::wstring GetOSVersion() { return FromUtf8(linuxsys::UnameRelease()) + L" Service Pack "; }

std::wstring GetCurrentUserName() {
  try {
    return FromUtf8(linuxsys::EffectiveUserName());
  } catch (const std::system_error& e) {
    // The caller gets this as if it were the name, for example "Error Code: 2. No such file or
    // directory". Exceptions of other types pass through.
    return GetErrorText(static_cast<uint32_t>(e.code().value()));
  }
}

std::wstring GetUserDomainPrefix() {
  const char* domain = std::getenv("USERDOMAIN");
  if (!domain) return std::wstring();
  std::wstring out;
  // Each byte becomes one character of the same value, with no UTF-8 decoding. The cast through
  // unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes U+00E9.
  for (const char* p = domain; *p; ++p) out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  return out + L"\\";
}

std::wstring GetExecutablePath() {
  try {
    return FromUtf8(linuxsys::ExecutablePath());
  } catch (const std::system_error& e) {
    return GetErrorText(static_cast<uint32_t>(e.code().value()));
  }
}

std::wstring GetErrorText(uint32_t code) {
  // The service registry answers with the service manager's own numbers.
  static const struct {
    uint32_t code;
    const char* text;
  } kServiceErrors[] = {
      {1056, "An instance of the service is already running."},
      {1060, "The specified service does not exist as an installed service."},
      {1062, "The service has not been started."},
      {1063, "The service process could not connect to the service controller."},
  };
  std::string text;
  // The table goes first; only a code not found in it, such as 2, is looked up in the system's
  // messages.
  for (const auto& e : kServiceErrors) {
    if (e.code == code) text = e.text;
  }
  if (text.empty()) {
    char buf[256];
    // This form of strerror_r returns the text, which need not be in buf. A placeholder for an
    // unknown number is dropped, so the result then ends after the code.
    const char* message = strerror_r(static_cast<int>(code), buf, sizeof buf);
    if (message && std::strncmp(message, "Unknown error", 13) != 0) text = message;
  }
  return L"Error Code: " + std::to_wstring(code) + L". " + FromUtf8(text);
}

void PrintServiceStartError(uint32_t code) {
  std::printf("%s failed with error %d: %s\n", "Service start", static_cast<int>(code),
              ToUtf8(GetErrorText(code)).c_str());
  std::fflush(stdout);
}

}  // namespace tqagent
