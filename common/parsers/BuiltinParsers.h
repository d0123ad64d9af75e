// The parsers built into the agent, registered by name. Adding one is its file, its include and one
// line in BuiltinParsers.cpp.
#pragma once

namespace tqagent {

// Registers each built-in parser once; later calls do nothing. The program calls it before it reads
// its configuration, tests in their fixtures.
void RegisterBuiltinParsers();

}  // namespace tqagent
