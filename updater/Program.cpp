#include "updater/Program.h"

#include <cstdio>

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
}

int UpdaterMain() {
  SetEventLogErrorReporter(&WriteEventLogError);
  std::wstring programData;
  if (!GetKnownFolderPath(KnownFolder::ProgramData, programData)) {
    std::fprintf(stderr, "Cannot get Application Data directory.\n");
    return 1;
  }
  const std::wstring data = JoinPath(programData, GetProductDataSubfolder());
  UpdaterDaemon* daemon = CreateUpdaterDaemon(data, JoinPath(data, L"log"));
  const uint32_t rc = WinService::Run(kServiceName, daemon);
  DeleteUpdaterDaemon();
  if (rc == 0) return 0;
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
