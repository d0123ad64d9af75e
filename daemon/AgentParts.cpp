#include "daemon/AgentParts.h"

#include <filesystem>
#include <memory>

#include "common/flatlog/FLogCollector.h"
#include "common/flatlog/FLogEvent.h"
#include "common/parsers/BuiltinParsers.h"
#include "common/scriptlog/ScriptLogCollector.h"
#include "common/scriptlog/ScriptLogEvent.h"
#include "common/utils/CommandLineOptions.h"
#include "common/utils/FeatureGates.h"
#include "common/utils/SystemInfo.h"
#include "common/utils/Utf8.h"
#include "daemon/AgentDaemon.h"
#include "winlog/WinLogCollector.h"
#include "winlog/WinLogEvent.h"

namespace tqagent {

namespace {

// Every kind that the storage may hold: a stored event of a kind missing here cannot be read back.
void RegisterEventKinds() {
  RegisterWinLogEvents();
  RegisterFileLogEvents();
  RegisterScriptLogEvents();
}

}  // namespace

void RegisterAgentParts() {
  RegisterEventKinds();
  RegisterBuiltinParsers();
}

void CreateCollectors(AgentDaemon& daemon) {
  // The event-log collector comes first, then the file-log collector, then (behind its feature
  // gate) the script-output collector.
  daemon.AddCollector(std::make_shared<WinLogCollector>());
  daemon.AddCollector(std::make_shared<FLogCollector>(daemon.GetDataDirectory()));
  if (ScriptedInputEnabled()) {
    // The start parameters are parsed by now; a --scriptdir without a value fails the start here.
    const std::filesystem::path base =
        HasOption(L"scriptdir") ? std::filesystem::absolute(std::filesystem::path(ToUtf8(GetOptionValue(L"scriptdir"))))
                                : std::filesystem::path(ToUtf8(GetExecutablePath())).parent_path();
    daemon.AddCollector(std::make_shared<ScriptLogCollector>(FromUtf8(base.string()), daemon.GetDataDirectory()));
  }
}

}  // namespace tqagent
