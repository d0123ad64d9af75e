/*
 * Turns a feature name into an environment variable and tests its value; two features are read
 * into constants during static initialization.
 */
#include "common/utils/FeatureGates.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <locale>

namespace tqagent {

bool IsEnvFlagSet(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value) return false;
  const size_t size = std::strlen(value);
  // Measured before trimming, so surrounding blanks count toward the limit.
  if (size > 127) return false;
  size_t begin = 0;
  size_t end = size;
  const auto& classic = std::locale::classic();
  while (begin < end && std::isspace(value[begin], classic)) ++begin;
  while (end > begin && std::isspace(value[end - 1], classic)) --end;
  const std::string text(value + begin, end - begin);
  // " ON " counts as set after trimming; "true" and "01" do not.
  return text == "1" || (text.size() == 2 && strncasecmp(text.c_str(), "on", 2) == 0);
}

bool IsFeatureEnabled(const std::string& feature) {
  std::string variable = "QUENZA_AGENT_";
  const auto& classic = std::locale::classic();
  // Upper-cased character by character with no separator added: "ScriptedInput" becomes
  // "QUENZA_AGENT_SCRIPTEDINPUT".
  for (char c : feature) variable += std::toupper(c, classic);
  return IsEnvFlagSet(variable.c_str()) || IsEnvFlagSet("QUENZA_AGENT_ALL_FEATURES_ENABLED");
}

namespace {
const bool g_scriptedInput = IsFeatureEnabled("ScriptedInput");
const bool g_jsonParser = IsFeatureEnabled("JSONParser_Feature");
}  // namespace

bool ScriptedInputEnabled() { return g_scriptedInput; }
bool JsonParserFeatureEnabled() { return g_jsonParser; }

}  // namespace tqagent
