// Room left on the disk that holds the event database, for the storage's size check.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tqagent {

// Bytes by which files in the folder may still grow: the free blocks of its file system, those kept for
// the administrator included when the program runs as root; no limit when the system cannot tell.
uint64_t DiskRoomFor(const std::filesystem::path& folder);

}  // namespace tqagent
