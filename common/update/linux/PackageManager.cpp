#include "common/update/linux/PackageManager.h"

#include <system_error>

namespace tqagent {

std::string SystemPackageType(const std::filesystem::path& root) {
  std::error_code ec;
  // dpkg first: Debian's own package manager, also where rpm has been installed beside it.
  if (std::filesystem::is_regular_file(root / "var/lib/dpkg/status", ec)) return "DEB";
  // Newer rpm systems keep it below /usr, with a link at the old place.
  if (std::filesystem::is_directory(root / "var/lib/rpm", ec) ||
      std::filesystem::is_directory(root / "usr/lib/sysimage/rpm", ec)) {
    return "RPM";
  }
  return std::string();
}

}  // namespace tqagent
