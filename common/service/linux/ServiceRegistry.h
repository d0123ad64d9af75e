// The service control manager on Linux: a registry folder of the account that uses it with, per service
// N, "N.pid" ("<pid> <uid> <start time>" of the service's process while it is up, written by that
// process), "N.cmd" (its start command, arguments each ended by NUL) and "N.state" ("<STATE>
// <checkpoint> <waithint>"). One instance at a time: an instance holds a lock on N.pid from before it
// writes it until it reports STOPPED, and a start holds it from its check and hands it to the instance
// it starts. N runs only while that write lock is held on a private N.pid (0600, of the account; a
// read lock, or a lock on a record others could open, is nobody's) and the process that N.pid records
// lives with that account and start time and runs the program of N.cmd: a later process that got the
// pid, of any account, never counts. An N.pid with the pid alone, as the previous version wrote it,
// counts while its process runs the program of N.cmd, is of the record's owner and started before the
// record was written; a record that is not private is replaced by a new one when the lock is taken.
// Errors are the service manager's numbers or errno values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tqagent {

enum ServiceStateCode : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

constexpr uint32_t kServiceControlStop = 1;
constexpr uint32_t kServiceControlInterrogate = 4;
constexpr uint32_t kServiceControlShutdown = 5;

constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;

const char* ServiceStateName(uint32_t state);

// $TQ_SERVICE_DIR, else /run/tessaro-agent; created when missing. Refused (EACCES) unless it belongs to
// this program's account and no other account may write to it; `refusal` then says why.
uint32_t OpenServiceRegistry(std::string& dir, std::string* refusal = nullptr);

using ServiceMainFunction = std::function<void(const std::vector<std::wstring>& startParameters)>;
using ServiceControlHandler = std::function<void(uint32_t control)>;

// Runs service `name` when this process was started as it (TQ_SERVICE_NAME), else fails with 1063, and
// with 1056, touching nothing, while another instance runs. Blocks SIGTERM (stop), SIGINT (shutdown)
// and SIGHUP (ignored) before the service thread starts and handles them on the calling thread until
// serviceMain has returned.
uint32_t RunServiceDispatcher(const std::wstring& name, const ServiceMainFunction& serviceMain,
                              const ServiceControlHandler& handler);

// Writes the state of the service run by this process, unless another process has registered
// under the name since: its files are left alone. STOPPED removes "N.pid" and lets its lock go.
uint32_t ReportServiceStatus(const std::wstring& name, uint32_t state, uint32_t checkpoint, uint32_t waitHint);

// Start, stop and status use N.cmd only when nobody but root and the registry's account could have
// written it: read without following a link, a plain file of one of them with one name that group and
// others cannot write, naming its program by an absolute path. Otherwise they fail with EACCES and
// `refusal` says why ("The file <path> ...; it is not used.").

// 1056 when N runs or another start holds it; else starts N.cmd detached, with umask 022, in "/", with
// descriptors 0-2 on /dev/null and no other but the lock of N.pid, and TQ_SERVICE_NAME=N and
// TQ_SERVICE_LOCK_FD (that lock's number) added to the caller's environment.
uint32_t StartServiceByName(const std::wstring& name, std::string* refusal = nullptr);
// A service stopping itself raises SIGTERM on its own process.
uint32_t StopServiceByName(const std::wstring& name, std::string* refusal = nullptr);
// The "N.state" line; "STOPPED 0 0" when the process has gone, "STOP_PENDING 0 0" while one that has
// written STOPPED still holds the lock.
uint32_t QueryServiceStatus(const std::wstring& name, std::string& stateLine, std::string* refusal = nullptr);

}  // namespace tqagent
