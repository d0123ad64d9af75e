// A stand-in for the central server's HTTP API on 127.0.0.1, plain or TLS: replies are scripted per path
// prefix, and every request is recorded as it arrived (exact head bytes, headers, raw and gunzipped body).
// One thread accepts, one thread serves each connection (keep-alive). Never parses JSON: tests do that.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Loopback.h"
#include "tests/support/Recorded.h"

namespace tqtest {

class FakeCentralServer {
 public:
  struct Reply {
    enum class Kind {
      Answer,
      // Close the connection without a byte of reply.
      Close,
      // Keep the connection open and never answer.
      Silent,
    };
    Kind kind = Kind::Answer;
    int status = 200;
    // Sent as given; "Content-Length" is added unless present.
    std::vector<std::pair<std::string, std::string>> headers;
    // When not empty: the status line and header lines exactly as sent (each ended by CRLF), in place of
    // the ones built from status and headers; the blank line and the body follow as usual.
    std::string rawHead;
    std::string body;
    // Before anything of the reply is sent.
    std::chrono::milliseconds delay{0};
    // Slow answer: the body goes out in pieces of this many bytes with the pause between them (0: at once).
    size_t pieceSize = 0;
    std::chrono::milliseconds piecePause{0};
    // Close the connection after this reply.
    bool closeAfter = false;
  };

  static Reply Answer(int status, std::string body = std::string(),
                      std::vector<std::pair<std::string, std::string>> headers = {});
  static Reply Close();
  static Reply Silent();

  struct Request {
    int connection = 0;  // 1 for the first connection accepted, and so on
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string head;                                          // request line and headers, blank line included
    std::chrono::steady_clock::time_point arrived;             // when its head was read
    std::string rawBody;
    std::string body;  // gunzipped when sent with "Content-Encoding: gzip"; empty when that fails
    bool gunzipFailed = false;
    // Status and body of the answer it got; 0 when the connection was closed or left silent instead.
    int replied = 0;
    std::string repliedBody;

    // First value of the header, any letter case; empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
  };

  struct Options {
    bool tls = false;
    std::string certPem;
    std::string keyPem;
    uint16_t port = 0;  // 0: an ephemeral port
    // Called on the connection's thread for every request, before it is answered.
    std::function<void(const Request&)> onRequest;
    // Chooses the reply to a request (method, path, headers and body are filled) in place of the scripted
    // ones, where it gives one.
    std::function<std::optional<Reply>(const Request&)> answer;
  };

  FakeCentralServer();
  explicit FakeCentralServer(Options options);
  // Ends every connection, silent ones included.
  ~FakeCentralServer();
  FakeCentralServer(const FakeCentralServer&) = delete;
  FakeCentralServer& operator=(const FakeCentralServer&) = delete;

  uint16_t port() const { return port_; }

  // Replies for paths that begin with the prefix (the longest prefix wins): each request takes the next one,
  // the last one answers every later request. Paths without a reply get 404 with an empty body.
  void SetReplies(const std::string& prefix, std::vector<Reply> replies);
  void SetReply(const std::string& prefix, Reply reply) { SetReplies(prefix, {std::move(reply)}); }
  // From now on a request whose body as received (gzipped, as the agent sends it) is larger gets 413 before
  // any reply is chosen, as from a proxy with a limit on request bodies; 0: no limit (the start).
  void SetReceivedBodyLimit(size_t bytes) { receivedBodyLimit_ = bytes; }

  std::vector<Request> Requests() const { return requests_.All(); }
  size_t RequestCount() const { return requests_.Count(); }
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return requests_.WaitFor(count, timeout);
  }
  void ClearRequests() { requests_.Clear(); }
  int Connections() const { return connections_.load(); }
  int Handshakes() const { return handshakes_.load(); }

 private:
  struct Tls;
  class Channel;

  void AcceptLoop();
  void Serve(int fd, int number);
  Reply NextReply(const std::string& path);
  void Send(Channel& channel, const Reply& reply);
  // Sleeps until the time is up or the server stops; false when it stops.
  bool Pause(std::chrono::milliseconds duration);
  // Until the peer closes or the server stops.
  void HoldOpen(int fd);

  Options options_;
  std::unique_ptr<Tls> tls_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<size_t> receivedBodyLimit_{0};

  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  std::map<std::string, std::vector<Reply>> replies_;
  std::map<std::string, size_t> replyIndex_;
  std::thread acceptor_;
  Recorded<Request> requests_;
  // Last: its threads end before anything they use.
  ConnectionThreads served_;
};

// Gzip inflate (gzip or zlib wrapper); false on damaged input.
bool Gunzip(const std::string& in, std::string& out);

}  // namespace tqtest
