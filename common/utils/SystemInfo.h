// Facts about the machine, the system and the running program, and error texts.
#pragma once

#include <cstdint>
#include <string>

namespace tqagent {

// Nothing to connect to on Linux; kept so the program entry reads the same on every system.
bool InitWmi();
void ReleaseWmi();

// Firmware product UUID, else a UUID derived from the machine id (never the machine id itself).
std::wstring QueryMachineUuid();
// QueryMachineUuid; a failure is logged and gives an empty text.
std::wstring GetMachineIdInt();
// GetMachineIdInt, cached for one second.
std::wstring GetMachineId();

std::string GetOSName();  // UTF-8
std::wstring GetOSArchitecture();
std::wstring GetOSVersion();
std::wstring GetCurrentUserName();
std::wstring GetUserDomainPrefix();
std::wstring GetExecutablePath();

// "Error Code: N. " and the system's text for the code.
std::wstring GetErrorText(uint32_t code);
void PrintServiceStartError(uint32_t code);

}  // namespace tqagent
