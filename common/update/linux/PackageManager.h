// Which kind of package installed the agent on this system, for an update client whose package type is
// left at its default: the package manager whose database the system holds. Reads two paths; never runs a
// program.
#pragma once

#include <filesystem>
#include <string>

namespace tqagent {

// "DEB" when the system keeps a dpkg status file, else "RPM" when it keeps an rpm database (/var/lib/rpm or
// /usr/lib/sysimage/rpm), else empty. root: the system's root folder (tests point it elsewhere).
std::string SystemPackageType(const std::filesystem::path& root = "/");

}  // namespace tqagent
