// One row of a version-4 bookmarks table, read for the upgrade; the collectors convert it.
#pragma once

#include <string>

namespace tqagent {

struct Ver4Bookmark {
  std::wstring collectorid;
  std::wstring sourceid;
  std::wstring value;
};

}  // namespace tqagent
