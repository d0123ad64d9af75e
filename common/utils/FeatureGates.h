// Features switched on by "QUENZA_AGENT_<NAME>" (or "QUENZA_AGENT_ALL_FEATURES_ENABLED") set to 1 or on.
#pragma once

#include <string>

namespace tqagent {

bool IsEnvFlagSet(const char* variable);
bool IsFeatureEnabled(const std::string& feature);

// Read once while the program's static data is set up; later changes of the environment are ignored.
bool ScriptedInputEnabled();
bool JsonParserFeatureEnabled();

}  // namespace tqagent
