// Console mode's stop: the key q or Q, or SIGINT or SIGTERM.
#pragma once

namespace tqagent {

// Blocks SIGINT and SIGTERM for the calling thread and the threads it starts later, so that
// WaitForStopKey receives them; call before any thread starts.
void BlockConsoleStopSignals();

// Returns when q or Q is typed (read without echo when standard input is a terminal) or SIGINT
// or SIGTERM arrives. Standard input that ends leaves only the signals.
void WaitForStopKey();

}  // namespace tqagent
