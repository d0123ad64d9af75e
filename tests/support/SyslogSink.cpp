/*
 * Accepts connections on one thread and gives each a thread of its own, which reads plainly or
 * through TLS, cuts the bytes at line feeds and adds the lines to a shared record. The mode is an
 * atomic that the reading loop looks at again on each round, which is how SetMode affects
 * connections already being read. A pipe wakes the accepting thread for a stop or a mode change.
 * mutex_ guards the listening descriptor and pairs with the condition variable for connection
 * counts.
 */
#include "tests/support/SyslogSink.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "tests/support/CertMaker.h"
#include "tests/support/Loopback.h"

namespace tqtest {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("SyslogSink: ") + what);
}

}  // namespace

SyslogSink::SyslogSink() : SyslogSink(Options()) {}

SyslogSink::SyslogSink(Options options)
    : options_(std::move(options)),
      port_(options_.port),
      mode_(static_cast<int>(options_.mode)),
      closeAfter_(options_.closeAfter) {
  // A client going away mid-write must not end the test program.
  signal(SIGPIPE, SIG_IGN);
  Check(pipe2(wakeFds_, O_CLOEXEC) == 0, "pipe");
  if (options_.tls) ctx_ = MakeServerContext(options_.certPem, options_.keyPem);
  // Listens even for Refuse, so that an ephemeral port is chosen and known before the listener is
  // closed again.
  Listen();
  if (options_.mode == Mode::Refuse) CloseListener();
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

SyslogSink::~SyslogSink() {
  stop_ = true;
  (void)!write(wakeFds_[1], "x", 1);
  // The acceptor ends first, so no connection is handed to served_ once that is being stopped. The
  // TLS context and the pipe are released last because the threads use them until they are joined.
  acceptor_.join();
  served_.StopAndJoin();
  CloseListener();
  close(wakeFds_[0]);
  close(wakeFds_[1]);
  if (ctx_) SSL_CTX_free(ctx_);
}

void SyslogSink::Listen() {
  const int fd = ListenOnLoopback(port_, "SyslogSink", options_.receiveBuffer);
  std::lock_guard<std::mutex> lock(mutex_);
  listenFd_ = fd;
}

void SyslogSink::CloseListener() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
}

void SyslogSink::SetMode(Mode mode, int closeAfter) {
  // Stored before the mode, so a thread that sees CloseAfterLines also sees its new limit.
  closeAfter_ = closeAfter;
  // The previous mode tells whether Refuse is being entered or left; setting the same mode again
  // leaves the listener alone.
  const Mode old = static_cast<Mode>(mode_.exchange(static_cast<int>(mode)));
  if (mode == Mode::Refuse && old != Mode::Refuse) CloseListener();
  if (mode != Mode::Refuse && old == Mode::Refuse) Listen();
  (void)!write(wakeFds_[1], "m", 1);
}

void SyslogSink::AcceptLoop() {
  while (!stop_) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fd = listenFd_;
    }
    pollfd fds[2] = {{wakeFds_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    // Without a listener just the pipe is polled. The 50 ms limit makes the loop look at stop_ and
    // listenFd_ again even without a wake-up.
    if (poll(fds, fd >= 0 ? 2 : 1, 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      char drain[16];
      (void)!read(wakeFds_[0], drain, sizeof(drain));
      // Starts over to fetch listenFd_ anew, since a mode change may have closed or replaced it.
      continue;
    }
    if (fd < 0 || !(fds[1].revents & POLLIN)) continue;
    const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    served_.Serve(client, [this](int connection) { Serve(connection); });
    // The count rose outside the lock, but taking it before notifying means a waiter has either
    // yet to test the count or is already asleep, so the wake-up is not lost.
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
}

void SyslogSink::Serve(int fd) {
  auto waitReadable = [&](int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  };
  // Holds the connection unread until the sink stops; `ok` is then false and the rest is skipped.
  if (static_cast<Mode>(mode_.load()) == Mode::NoHandshake) {
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  SSL* ssl = nullptr;
  bool ok = !stop_;
  if (ok && ctx_) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    ok = SSL_accept(ssl) == 1;
    ERR_clear_error();
  }
  // Plain TCP connections count here too, as they have no handshake that could fail.
  if (ok) ++handshakes_;
  std::string buffer;
  int lines = 0;
  bool halfClosed = false;
  auto maybeClose = [&] {
    const Mode mode = static_cast<Mode>(mode_.load());
    // halfClosed limits this to one shutdown per connection. A limit of 0 is already met before
    // the first read.
    if (!halfClosed && ((mode == Mode::CloseAfterLines && lines >= closeAfter_.load()) || mode == Mode::Refuse)) {
      shutdown(fd, SHUT_WR);
      halfClosed = true;
    }
  };
  while (ok && !stop_) {
    maybeClose();
    if (!halfClosed && static_cast<Mode>(mode_.load()) == Mode::StopReading) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Bytes already decrypted inside ssl do not make the socket readable, so they are asked for
    // first; otherwise the rest of a large record could wait for further traffic.
    if (!(ssl && SSL_pending(ssl) > 0) && !waitReadable(20)) continue;
    char data[16384];
    const int n = ssl ? SSL_read(ssl, data, sizeof(data)) : static_cast<int>(read(fd, data, sizeof(data)));
    if (n <= 0) break;
    buffer.append(data, static_cast<size_t>(n));
    size_t start = 0;
    // One read may bring several lines and end inside another: "a\nb\nc" adds "a" and "b" and
    // keeps "c" for the next read.
    for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
      lines_.Add(buffer.substr(start, end - start));
      ++lines;
      maybeClose();
    }
    buffer.erase(0, start);
  }
  // Counts the connection once, however many bytes are left.
  if (!buffer.empty()) ++partial_;
  if (ssl) {
    ERR_clear_error();
    SSL_free(ssl);
  }
}

std::vector<std::string> SyslogSink::Lines() const { return lines_.All(); }

int SyslogSink::OpenConnections() const { return served_.Open(); }

size_t SyslogSink::LineCount() const { return lines_.Count(); }

bool SyslogSink::WaitForLines(size_t count, std::chrono::milliseconds timeout) const {
  return lines_.WaitFor(count, timeout);
}

bool SyslogSink::WaitForConnections(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return connections_.load() >= count; });
}

std::vector<std::string> MessageTexts(const std::vector<std::string>& lines) {
  static const std::string kBom = "\xEF\xBB\xBF";
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const size_t bom = line.find(kBom);
    // A line without the mark is kept and flagged, so the result has one entry per line in the
    // same order.
    out.push_back(bom == std::string::npos ? "<no text> " + line : line.substr(bom + kBom.size()));
  }
  return out;
}

}  // namespace tqtest
