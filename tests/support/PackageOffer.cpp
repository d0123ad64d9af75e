/*
 * Prepares the fake server's answers for an agent update and installs an agent that will ask for
 * them. The package information carries the version split into its numbers and a download path;
 * the same path, and the path with ".p7s" added, then serve the package and its signature. All
 * values go into the JSON unescaped, so they must hold no quotes or backslashes.
 */
#include "tests/support/PackageOffer.h"

#include <vector>

#include "tests/support/TempDir.h"

namespace tqtest {

FakeCentralServer::Reply StatusOffering(const std::string& version, bool forced) {
  return FakeCentralServer::Answer(
      200, R"({"availableVersion":")" + version + R"(","forced":")" + (forced ? "true" : "false") + R"("})");
}

FakeCentralServer::Reply FileDownload(const std::string& fileName, const std::string& bytes) {
  return FakeCentralServer::Answer(200, bytes, {{"Content-Disposition", "attachment; filename=\"" + fileName + "\""}});
}

void ServePackage(FakeCentralServer& server, const OfferedPackage& package) {
  std::vector<std::string> numbers;
  size_t start = 0;
  for (size_t dot = package.version.find('.'); dot != std::string::npos; dot = package.version.find('.', start)) {
    numbers.push_back(package.version.substr(start, dot - start));
    start = dot + 1;
  }
  numbers.push_back(package.version.substr(start));
  // Exactly four entries are read below: "1.2" is padded to 1, 2, 0, 0, and anything after a
  // fourth number is dropped.
  numbers.resize(4, "0");
  const std::string path = std::string(kFilesPath) + package.fileName;
  // The first three numbers stand bare in the JSON and the build number in quotes, so each of the
  // three must be a valid JSON number.
  server.SetReply(kPackageInfoPath,
                  FakeCentralServer::Answer(200, R"({"versionInfo":{"verMajor":)" + numbers[0] + R"(,"verMinor":)" +
                                                     numbers[1] + R"(,"verRevision":)" + numbers[2] +
                                                     R"(,"verBuildNumber":")" + numbers[3] + R"(","fileName":")" +
                                                     package.fileName + R"("},"downloadPath":")" + path + R"("})"));
  server.SetReply(path, FileDownload(package.fileName, package.bytes));
  server.SetReply(path + ".p7s", FileDownload(package.fileName + ".p7s", package.signature));
}

std::filesystem::path InstallUpdatingAgent(const UpdaterRig& rig, FakeCentralServer& server,
                                           const std::string& program) {
  const std::filesystem::path agent = rig.InstallProgram(program, "tqwinsvc");
  rig.RegisterService(UpdaterRig::kAgentService, {agent.string()});
  // The port is copied into the file here, so the agent finds the server only as long as the
  // server keeps that port.
  WriteFile(rig.DataDir() / "tqagent.ini", "[server]\nhostname = 127.0.0.1\nport = " + std::to_string(server.port()) +
                                               "\nssl = no\n[update]\nauto_update = yes\npackage_type = DEB\n");
  server.SetReply(kConfigPath, FakeCentralServer::Answer(304));
  return agent;
}

}  // namespace tqtest
