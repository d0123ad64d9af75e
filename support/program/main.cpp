// tessaro-agent-support: packs the agent's configuration, logs and the Application event log into
// a zip archive in the current folder.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "common/utils/Utf8.h"
#include "common/utils/linux/KnownFolders.h"
#include "support/SupportCollector.h"
#include "support/linux/ApplicationLogExport.h"
#include "support/linux/DesktopFolder.h"

using namespace tqagent;

int main(int argc, char** argv) {
  std::cout << "\nOstwin Orvane Tessaro Agent Support\n\nCollecting support information." << std::flush;

  std::wstring programData;
  if (!GetKnownFolderPath(KnownFolder::ProgramData, programData)) {
    std::cout << "\nCannot get Application Data directory." << std::endl;
    return -1;
  }
  const std::wstring dataFolder = JoinPath(programData, GetProductDataSubfolder());
  SupportCollector collector(dataFolder, JoinPath(dataFolder, L"log"), dataFolder, std::cout);

  ApplicationLogExport applicationLog;
  if (!applicationLog.path().empty()) collector.AddEntry(applicationLog.path(), L"winevt/Application.xml");

  // A current folder that was deleted has no name: the archive's creation then fails and says why.
  std::error_code ec;
  std::filesystem::path current = std::filesystem::current_path(ec);
  if (ec) current = ".";
  const int result = collector.Collect(FromUtf8(current.string()));

  if (argc == 2 && std::strcmp(argv[1], "--showfolder") == 0)
    OpenFolderOnDesktop(std::filesystem::path(ToUtf8(collector.GetZipPath())).parent_path().string());
  return result;
}
