#include "daemon/AgentParts.h"

#include <memory>

#include "common/flatlog/FLogCollector.h"
#include "common/flatlog/FLogEvent.h"
#include "common/parsers/BuiltinParsers.h"
#include "daemon/AgentDaemon.h"

namespace tqagent {

namespace {

// Every kind that the storage may hold: a stored event of a kind missing here cannot be read back.
void RegisterEventKinds() { RegisterFileLogEvents(); }

}  // namespace

void RegisterAgentParts() {
  RegisterEventKinds();
  RegisterBuiltinParsers();
}

void CreateCollectors(AgentDaemon& daemon, const std::vector<std::wstring>& startParameters) {
  // The event-log collector comes first, then the file-log collector, then (behind its feature
  // gate) the script-output collector. The event-log and script-output collectors are not built yet.
  daemon.AddCollector(std::make_shared<FLogCollector>(daemon.GetDataDirectory()));
}

}  // namespace tqagent
