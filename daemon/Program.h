// The agent program's entry: command line, run mode, console loop or service.
#pragma once

namespace tqagent {

int AgentMain(int argc, wchar_t** argv);
void PrintBanner();
void PrintUsage();
int RunAsConsole(int argc, wchar_t** argv);
int RunAsService();

// Exit status of a run whose daemon could not start its parts, or refused its folders.
constexpr int kExitStartFailed = 2;

}  // namespace tqagent
