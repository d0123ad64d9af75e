// The listening socket of the test servers: TCP on 127.0.0.1 only, so that no test is reachable from
// elsewhere, on an ephemeral port unless one is asked for.
#pragma once

#include <cstdint>

namespace tqtest {

// A listening socket (close-on-exec); `port` 0 takes an ephemeral port, and `port` is set to the one
// bound. A receive buffer above 0 is set before listening, so accepted connections inherit it.
// Throws std::runtime_error naming `owner` when the socket cannot be had.
int ListenOnLoopback(uint16_t& port, const char* owner, int receiveBuffer = 0);

}  // namespace tqtest
