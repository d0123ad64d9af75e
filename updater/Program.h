// The updater program's entry: runs the updater daemon as the service "TessaroAgentUpdater".
#pragma once

namespace tqagent {

// The process exit code: 0 after a service run, 1 when the data folder cannot be told or the service
// could not start (its data folder refused, say), 1063 when not started as the service, else the
// service host's error code.
int UpdaterMain();

}  // namespace tqagent
