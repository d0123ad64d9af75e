#include "common/service/Daemon.h"

#include <filesystem>
#include <stdexcept>

#include "common/utils/CommandLineOptions.h"
#include "common/utils/FileUtils.h"
#include "common/utils/Logger.h"
#include "common/utils/SystemInfo.h"
#include "common/utils/Utf8.h"

namespace tqagent {

Daemon::Daemon(const std::wstring& dataDirectory, const std::wstring& logDirectory)
    : logDirectory_(logDirectory), dataDirectory_(dataDirectory) {
  const std::filesystem::path exe(ToUtf8(GetExecutablePath()));
  name_ = FromUtf8(exe.stem().string());
}

Daemon::~Daemon() {
  try {
    Logger::Shutdown();
  } catch (...) {
  }
}

void Daemon::Init(const std::vector<std::wstring>& startParameters) {
  try {
    ParseCommandLine(startParameters);
    if (HasOption(L"datadir")) dataDirectory_ = GetOptionValue(L"datadir");
    if (HasOption(L"logdir")) logDirectory_ = GetOptionValue(L"logdir");
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Invalid start parameters: ") + e.what());
  }
  // The data folder holds the configuration with the server's password and the database, the log
  // folder what the program does; neither is for other accounts. Both are judged, tightened and cleared
  // of what others left before anything is written or read there.
  std::vector<std::wstring> lines = MakePrivateFolder(dataDirectory_);
  for (auto& line : MakePrivateFolder(logDirectory_)) lines.push_back(std::move(line));
  try {
    Prepare();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Preparing failed during daemon initialization: ") + e.what());
  }
  Logger::Init(logDirectory_, name_);
  for (const auto& line : lines) TQ_LOG(warng) << line;
}

}  // namespace tqagent
