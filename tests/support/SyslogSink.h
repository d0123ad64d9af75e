// A syslog receiver on 127.0.0.1 for tests: TCP or TLS, one thread per connection, collecting the lines it
// receives. Modes steer how it treats connections; a mode change reaches open connections too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Loopback.h"
#include "tests/support/Recorded.h"

struct ssl_ctx_st;

namespace tqtest {

class SyslogSink {
 public:
  enum class Mode {
    Normal,
    // After N lines of a connection: half-close (FIN) and keep reading what is still sent, as a receiver
    // that ends a session gracefully does; N = 0 closes right after accepting.
    CloseAfterLines,
    // Accept (and complete the TLS handshake) but never read.
    StopReading,
    // TLS: accept TCP and never answer the client hello.
    NoHandshake,
    // Nothing listens on the port; open connections are ended as by CloseAfterLines.
    Refuse,
  };

  struct Options {
    Mode mode = Mode::Normal;
    int closeAfter = 0;
    bool tls = false;
    std::string certPem;
    std::string keyPem;
    // SO_RCVBUF of accepted sockets; 0 keeps the system's.
    int receiveBuffer = 0;
    uint16_t port = 0;  // 0: an ephemeral port
  };

  SyslogSink();
  explicit SyslogSink(Options options);
  ~SyslogSink();
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;

  uint16_t port() const { return port_; }
  void SetMode(Mode mode, int closeAfter = 0);

  // Complete lines, line feed removed, in arrival order over all connections.
  std::vector<std::string> Lines() const;
  size_t LineCount() const;
  int Connections() const { return connections_.load(); }
  int OpenConnections() const;
  int Handshakes() const { return handshakes_.load(); }
  // Bytes left without a line feed when a connection ended.
  int PartialLines() const { return partial_.load(); }
  bool WaitForLines(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForConnections(int count, std::chrono::milliseconds timeout) const;

 private:
  void Listen();
  void CloseListener();
  void AcceptLoop();
  void Serve(int fd);

  Options options_;
  uint16_t port_ = 0;
  ssl_ctx_st* ctx_ = nullptr;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> mode_;
  std::atomic<int> closeAfter_;
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<int> partial_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Recorded<std::string> lines_;
  ConnectionThreads served_;
  std::thread acceptor_;
};

// The message text of each received line (what follows the byte order mark).
std::vector<std::string> MessageTexts(const std::vector<std::string>& lines);

}  // namespace tqtest
