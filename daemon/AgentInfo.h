// The agent's description of itself in its log.
#pragma once

#include <iosfwd>
#include <string>

namespace tqagent {

struct AgentInfo {
  AgentInfo();

  // Six lines, each ended by the logger's own line break.
  std::wstring Format() const;
  // Two line breaks, then Format(), at trace severity.
  void Log() const;
  void SetStartTimeNow();

  std::wstring osName;
  std::wstring osVersion;
  std::wstring osArchitecture;
  std::wstring startTime;
  std::wstring user;
  std::wstring executablePath;
};

// Head of every new log file; reaches the agent information through the process's daemon.
void WriteLogFileHeader(std::ostream& out);
void LogLibraryVersions();

}  // namespace tqagent
