/*
 * Opens the test servers' listening socket and runs one thread per connection. mutex_ guards the
 * descriptor and thread lists, so that Serve, a finishing thread and StopAndJoin agree on which
 * descriptors are open.
 */
#include "tests/support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tqtest {

int ListenOnLoopback(uint16_t& port, const char* owner, int receiveBuffer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string(owner) + ": socket");
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Kept until the descriptor is closed, so that a throw does not leak it.
  const char* failed = nullptr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    failed = "bind";
  } else if (listen(fd, 16) != 0) {
    failed = "listen";
  }
  if (failed) {
    close(fd);
    throw std::runtime_error(std::string(owner) + ": " + failed);
  }
  socklen_t length = sizeof(addr);
  // For port 0 this is how the port picked by the system becomes known.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  port = ntohs(addr.sin_port);
  return fd;
}

void ConnectionThreads::Serve(int fd, std::function<void(int)> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) {
    close(fd);
    return;
  }
  fds_.push_back(fd);
  threads_.emplace_back([this, fd, work = std::move(work)] {
    work(fd);
    std::lock_guard<std::mutex> done(mutex_);
    // Removed and closed under one lock, so a stop cannot shut down a number that was already
    // reused.
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    close(fd);
  });
}

int ConnectionThreads::Open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(fds_.size());
}

void ConnectionThreads::StopAndJoin() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined without the lock, which each ending thread needs; holding it would deadlock. A second
  // call finds no threads.
  for (auto& t : threads) t.join();
}

}  // namespace tqtest
