// Starting a program detached from the caller on Linux: execvp without a shell, double fork and a
// new session, standard input from /dev/null and output to a file the caller opened. Runs on the
// caller's thread, which it never keeps waiting for the program.
#pragma once

#include <string>
#include <vector>

namespace tqagent {
namespace linuxsys {

// 0 once the program runs, else the errno of the step that failed (an exec failure comes back
// through a close-on-exec pipe). The program gets a clean signal mask and default signal actions,
// only descriptors 0-2, and the caller's environment without the service identity
// (TQ_SERVICE_NAME, NOTIFY_SOCKET), with `output` (which stays the caller's) as its standard output
// and error. The caller never waits for the program.
int LaunchDetached(const std::vector<std::string>& argv, int output);

// The caller's environment without the service identity (TQ_SERVICE_NAME, NOTIFY_SOCKET), ended by
// a null pointer, for a program that must not act as the service that started it. The entries are
// the caller's own: valid while its environment is not changed.
std::vector<char*> EnvironmentWithoutServiceIdentity();

}  // namespace linuxsys
}  // namespace tqagent
