/*
 * Turns the command line into one run of the agent, on the console or as a service, and into an
 * exit status. AgentMain registers the parts, checks the options and picks the run; either run
 * gets the process's single daemon, below LocalAppData or ProgramData, and deletes it at the end.
 * The status is 1 for a refused command line, 2 when the daemon's start failed and 3 when the
 * service could not be set up or run.
 */
#include "daemon/Program.h"

#include <cstdio>
#include <exception>

#include "common/service/WinService.h"
#include "common/service/linux/ServiceRegistry.h"
#include "common/utils/CommandLineOptions.h"
#include "common/utils/ErrorReport.h"
#include "common/utils/FileUtils.h"
#include "common/utils/SystemInfo.h"
#include "common/utils/Utf8.h"
#include "common/utils/Version.h"
#include "daemon/AgentDaemon.h"
#include "daemon/AgentParts.h"
#include "daemon/linux/ConsoleKeys.h"
#include "eventlog/EventLogReporter.h"

namespace tqagent {

namespace {
const wchar_t kServiceName[] = L"TessaroAgentService";

struct Command {
  const wchar_t* option;
  int runMode;
};
// Run mode 1 is the console; without a command the mode stays 0, the service.
const Command kCommands[] = {{L"console", 1}};

std::vector<std::wstring> Arguments(int argc, wchar_t** argv) {
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}
}  // namespace

void PrintBanner() {
  std::printf("%s%s%s.\n", "Ostwin Tessaro Agent", ". Build ", GetBuildNumber().c_str());
  std::fflush(stdout);
}

void PrintUsage() {
  PrintBanner();
  std::fputs(
      "Usage: tqwinsvc command [optional_params]\n"
      "  command:\n"
      "    --console    to run as console application.\n"
      "  optional_param:\n"
      "    --datadir <path>   specifies path to data directory.\n"
      "    --logdir <path>   specifies path to logs directory.\n"
      "    --scriptdir <path>   specifies path to scripts base directory.\n"
      "\n"
      " Note: datadir, logdir and scriptdir params can be used only with --console command.\n"
      " To specify datadir, logdir and scriptdir for service use Services -> Properties -> General -> "
      "Start Parameters.\n",
      stdout);
  std::fflush(stdout);
}

int RunAsConsole(int argc, wchar_t** argv) {
  // Before the daemon starts any thread, so that the signals reach the key loop.
  BlockConsoleStopSignals();
  int result = 0;
  try {
    AgentDaemon* daemon = AgentDaemon::GetInstance(KnownFolder::LocalAppData, &CreateCollectors);
    daemon->Init(Arguments(argc, argv));
    daemon->Start();
    PrintBanner();
    std::printf("AgentDaemon running in console mode.\n");
    std::printf("Press 'Q' to stop\n");
    std::fflush(stdout);
    WaitForStopKey();
    daemon->Stop();
    // Asked after Stop, which has joined the main thread, so the result of the start-up is final.
    if (daemon->StartUpFailed()) result = kExitStartFailed;
  } catch (const std::exception& e) {
    std::printf("RunAsConsole EXCEPTION: %s\n", e.what());
    std::fflush(stdout);
    // A refused folder is a start that failed, not a wrong option.
    if (dynamic_cast<const FolderRefused*>(&e)) result = kExitStartFailed;
  }
  // Also reached after an exception: a daemon that was started but not stopped has its thread
  // joined by the destructor, and with no daemon the call does nothing.
  AgentDaemon::DeleteInstance();
  return result;
}

int RunAsService() {
  AgentDaemon* daemon = nullptr;
  try {
    daemon = AgentDaemon::GetInstance(KnownFolder::ProgramData, &CreateCollectors);
  } catch (const std::exception& e) {
    ReportEventLogError(std::string("Cannot start service: ") + e.what());
    std::printf("RunAsService EXCEPTION: %s\n", e.what());
    std::fflush(stdout);
    return 3;
  }
  int result = 0;
  const uint32_t rc = WinService::Run(kServiceName, daemon);
  if (rc != 0) {
    // This error means that the program was started by hand and not by the service controller, so
    // the usage text alone is the answer.
    if (rc != kErrorFailedServiceControllerConnect) PrintServiceStartError(rc);
    PrintUsage();
    result = 3;
  } else if (WinService::StartFailed() || daemon->StartUpFailed()) {
    result = kExitStartFailed;
  }
  AgentDaemon::DeleteInstance();
  return result;
}

int AgentMain(int argc, wchar_t** argv) {
  // Set before a run begins, because RunAsService and the daemon's thread report a failed start
  // through it.
  SetEventLogErrorReporter(&WriteEventLogError);
  RegisterAgentParts();
  try {
    ParseCommandLine(argc, argv);
  } catch (const std::exception& e) {
    std::printf("Invalid parameters: %s\n", e.what());
    PrintUsage();
    return 1;
  }
  int runMode = 0;
  bool chosen = false;
  bool rejected = false;
  for (const auto& command : kCommands) {
    if (!HasOption(command.option)) continue;
    // A command takes no value, and only one may be given; with a single row in the table, the
    // second case can arise only when another is added.
    if (chosen || HasOptionValue(command.option)) {
      rejected = true;
      break;
    }
    runMode = command.runMode;
    chosen = true;
  }
  // With --console a count of 3 still runs and 4 prints the usage; without a command the limit is
  // 1.
  if (!rejected) rejected = chosen ? OptionCount() > 3 : OptionCount() > 1;
  if (rejected) {
    PrintUsage();
    return 1;
  }

  // From here each way out passes ReleaseWmi, which is why the handler below catches everything
  // and rethrows. The refusals above return before there is anything to release.
  InitWmi();
  int result;
  try {
    result = runMode == 1 ? RunAsConsole(argc, argv) : RunAsService();
  } catch (...) {
    ReleaseWmi();
    throw;
  }
  ReleaseWmi();
  return result;
}

}  // namespace tqagent
