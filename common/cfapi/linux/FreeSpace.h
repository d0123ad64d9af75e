// Free space of the volume that holds a folder, for the download's room check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tqagent {

// Bytes an unprivileged writer may still use there; none when the system cannot tell.
std::optional<uint64_t> GetFreeDiskSpace(const std::filesystem::path& folder);

}  // namespace tqagent
