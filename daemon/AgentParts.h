// The parts this agent is built with, one list per family: the kinds of stored events and the
// collectors here, the parsers in common/parsers/BuiltinParsers.cpp. Adding one is its file, its
// include and one line in its list.
#pragma once

namespace tqagent {

class AgentDaemon;

// The event kinds and the built-in parsers; later calls do nothing. The program calls it at start,
// before its storage opens and its configuration is read.
void RegisterAgentParts();

// The daemon's collector factory: adds the collectors in the order in which they are configured
// and stopped.
void CreateCollectors(AgentDaemon& daemon);

}  // namespace tqagent
