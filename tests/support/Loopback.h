// The listening socket of the test servers (TCP on 127.0.0.1 only, so that no test is reachable from
// elsewhere, on an ephemeral port unless one is asked for) and the threads that serve their connections.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tqtest {

// A listening socket (close-on-exec); `port` 0 takes an ephemeral port, and `port` is set to the one
// bound. A receive buffer above 0 is set before listening, so accepted connections inherit it.
// Throws std::runtime_error naming `owner` when the socket cannot be had.
int ListenOnLoopback(uint16_t& port, const char* owner, int receiveBuffer = 0);

// The accepted connections of a server, one thread each. A connection's descriptor is closed when its
// work returns; a stop shuts every open one down, so that blocked reads end, and joins the threads.
// Thread-safe; the owner stops it before the work's state goes away.
class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ~ConnectionThreads() { StopAndJoin(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Runs work(fd) on a thread of its own; once stopped, closes the descriptor at once instead.
  void Serve(int fd, std::function<void(int)> work);
  // Connections whose work has not returned.
  int Open() const;
  void StopAndJoin();

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

}  // namespace tqtest
