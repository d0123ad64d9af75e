// Replies of the fake central server that offer an agent package: a status reply naming a version, the
// package information, and the package and its detached signature "<name>.p7s" as downloads under /files/.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/FakeCentralServer.h"
#include "tests/support/ServerPaths.h"
#include "tests/support/UpdaterRig.h"

namespace tqtest {

struct OfferedPackage {
  std::string version;  // four numbers
  std::string fileName;
  std::string bytes;
  std::string signature;
};

// {"availableVersion":...,"forced":"true"|"false"}
FakeCentralServer::Reply StatusOffering(const std::string& version, bool forced = false);
// A file download as the server answers it: the bytes with the file's name in "Content-Disposition".
FakeCentralServer::Reply FileDownload(const std::string& fileName, const std::string& bytes);
// The package information for the package, and both of its files.
void ServePackage(FakeCentralServer& server, const OfferedPackage& package);

// Installs the agent program in the rig as its service, set to update itself from the server with deb
// packages; the server leaves the configuration unchanged. The installed program's path.
std::filesystem::path InstallUpdatingAgent(const UpdaterRig& rig, FakeCentralServer& server,
                                           const std::string& program);

constexpr const char* kFilesPath = "/files/";

}  // namespace tqtest
