/*
 * Multiplies the blocks left to ordinary users by f_frsize, the unit in which statvfs counts them.
 */
#include "common/cfapi/linux/FreeSpace.h"

#include <sys/statvfs.h>

namespace tqagent {

std::optional<uint64_t> GetFreeDiskSpace(const std::filesystem::path& folder) {
  struct statvfs st;
  if (statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace tqagent
