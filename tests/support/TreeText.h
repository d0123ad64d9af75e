// A configuration tree as text, one node a line, for comparing whole trees in tests.
#pragma once

#include <string>

#include "common/utils/IniFile.h"

namespace tqtest {

// Every node as "path=value" (comment names shown as ";"), empty sections as "path".
std::wstring FlattenTree(const tqagent::IniTree& tree);

}  // namespace tqtest
