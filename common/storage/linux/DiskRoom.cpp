/*
 * Asks statvfs for the folder's file system and multiplies its free blocks by f_frsize, their unit
 * of count.
 */
#include "common/storage/linux/DiskRoom.h"

#include <sys/statvfs.h>
#include <unistd.h>

namespace tqagent {

uint64_t DiskRoomFor(const std::filesystem::path& folder) {
  struct statvfs st;
  if (statvfs(folder.c_str(), &st) != 0) return UINT64_MAX;
  const uint64_t blocks = geteuid() == 0 ? st.f_bfree : st.f_bavail;
  return blocks * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace tqagent
