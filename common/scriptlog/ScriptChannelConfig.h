// What one [scriptlog|name] section asks for once it has been checked, and the collector's periods
// (injectable, so that tests need no long sleeps).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/core/Value.h"

namespace tqagent {

class EventAssembler;

struct ScriptChannelConfig {
  // As configured: relative to the scripts folder.
  std::wstring script;
  std::wstring scriptsFolder;
  std::chrono::microseconds launchInterval{std::chrono::seconds(60)};
  // UTF-8, Perl syntax.
  std::string eventMarker = "^";
  std::shared_ptr<const EventAssembler> assembler;
};

struct ScriptLogTimings {
  // The current UTC time: the launch grid, the stored launch time and the events' "timestamp".
  std::function<Time()> clock = &NowUtc;
  // A pause in a script's output forces its pending bytes out after this long.
  std::chrono::milliseconds readDeadline{300};
  // How long a run whose streams both ended may take to exit before it is released anyway.
  std::chrono::milliseconds exitWait{2000};
  // A session destroyed while busy waits this long for its run after terminating it, and again
  // after cancelling its reads.
  std::chrono::milliseconds releaseBudget{2000};
  std::chrono::milliseconds releasePoll{20};
  // Reaping idle sessions: a first pause doubled up to the longest, within the budget.
  std::chrono::milliseconds reapFirstPause{25};
  std::chrono::milliseconds reapLongestPause{200};
  std::chrono::milliseconds reapBudget{2000};
  // A reader held back by the raised collection gate looks this often whether its run is stopping.
  std::chrono::milliseconds gateStep{100};
};

}  // namespace tqagent
