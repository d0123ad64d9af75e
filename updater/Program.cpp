#include "updater/Program.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/service/WinService.h"
#include "common/service/linux/ServiceRegistry.h"
#include "common/utils/ErrorReport.h"
#include "common/utils/SystemInfo.h"
#include "common/utils/Utf8.h"
#include "common/utils/linux/KnownFolders.h"
#include "eventlog/EventLogReporter.h"
#include "updater/UpdaterDaemon.h"

namespace tqagent {

namespace {

const wchar_t kServiceName[] = L"TessaroAgentUpdater";

// Test runs shorten the updater's waits through the environment; a value that is not a whole
// number of milliseconds from 1 to one hour is refused and the default kept.
void TakeWaitFromEnvironment(const char* variable, std::chrono::milliseconds& wait) {
  const char* value = std::getenv(variable);
  if (!value) return;
  char* end = nullptr;
  errno = 0;
  const unsigned long long ms = std::strtoull(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || value[0] == '-' || ms < 1 || ms > 3600000) {
    std::fprintf(stderr, "Ignoring %s=%s: not a number of milliseconds from 1 to 3600000\n", variable, value);
    return;
  }
  wait = std::chrono::milliseconds(ms);
}

}  // namespace

int UpdaterMain() {
  SetEventLogErrorReporter(&WriteEventLogError);
  std::wstring programData;
  if (!GetKnownFolderPath(KnownFolder::ProgramData, programData)) {
    std::fprintf(stderr, "Cannot get Application Data directory.\n");
    return 1;
  }
  const std::wstring data = JoinPath(programData, GetProductDataSubfolder());
  UpdaterOptions options;
  TakeWaitFromEnvironment("TQ_UPDATER_AGENT_STOP_WAIT_MS", options.agentStopWait);
  TakeWaitFromEnvironment("TQ_UPDATER_INSTALLER_WAIT_MS", options.installerWait);
  UpdaterDaemon* daemon = CreateUpdaterDaemon(data, JoinPath(data, L"log"), options);
  const uint32_t rc = WinService::Run(kServiceName, daemon);
  DeleteUpdaterDaemon();
  // A service that could not start (its data folder another account's, say) is no normal end.
  if (rc == 0) return WinService::StartFailed() ? 1 : 0;
  if (rc == kErrorFailedServiceControllerConnect) {
    std::printf("This is a service application. Please use Service Control Manager to run.\n");
  } else {
    std::printf("%s failed with error %d: %s\n", ToUtf8(kServiceName).c_str(), static_cast<int>(rc),
                ToUtf8(GetErrorText(rc)).c_str());
  }
  std::fflush(stdout);
  return static_cast<int>(rc);
}

}  // namespace tqagent
