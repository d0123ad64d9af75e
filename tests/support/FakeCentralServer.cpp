/*
 * Runs a scripted HTTP/1.1 server for tests. The acceptor thread hands each accepted socket to
 * served_, whose thread runs Serve: it reads a request, picks a reply, records the request and
 * then sends the reply, looping while the connection is kept. mutex_ guards the reply script and
 * pairs with stopping_, on which delays wait, so that a stop cuts them short. The destructor sets
 * stop_, then joins the acceptor and the connection threads before it closes the descriptors.
 */
#include "tests/support/FakeCentralServer.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <stdexcept>

#include "tests/support/CertMaker.h"
#include "tests/support/Loopback.h"

namespace tqtest {

namespace http = boost::beast::http;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("FakeCentralServer: ") + what);
}

}  // namespace

// Inflates in passes of at most 16384 bytes: 40000 bytes of output come as 16384, 16384 and 7232.
// It succeeds only when the stream reached its end and used up the input, so empty or truncated
// input fails, and so do extra bytes after the stream.
bool Gunzip(const std::string& in, std::string& out) {
  out.clear();
  z_stream s{};
  // 15 is the largest window; the added 32 makes zlib detect a gzip or zlib header by itself.
  if (inflateInit2(&s, 15 + 32) != Z_OK) return false;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buffer);
    s.avail_out = sizeof(buffer);
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - s.avail_out);
    if (rc == Z_BUF_ERROR && s.avail_in == 0) break;
  }
  inflateEnd(&s);
  return rc == Z_STREAM_END && s.avail_in == 0;
}

std::string FakeCentralServer::Request::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return std::string();
}

bool FakeCentralServer::Request::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

FakeCentralServer::Reply FakeCentralServer::Answer(int status, std::string body,
                                                   std::vector<std::pair<std::string, std::string>> headers) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

FakeCentralServer::Reply FakeCentralServer::Close() {
  Reply r;
  r.kind = Reply::Kind::Close;
  return r;
}

FakeCentralServer::Reply FakeCentralServer::Silent() {
  Reply r;
  r.kind = Reply::Kind::Silent;
  return r;
}

struct FakeCentralServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

// One accepted connection, plain or TLS.
class FakeCentralServer::Channel {
 public:
  // Owns neither handle: Serve frees the session, and ConnectionThreads closes the descriptor.
  Channel(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  int fd() const { return fd_; }
  // Bytes read; 0 or less at the end of the connection.
  int Read(char* data, int size) {
    return ssl_ ? SSL_read(ssl_, data, size) : static_cast<int>(read(fd_, data, static_cast<size_t>(size)));
  }
  bool Write(const char* data, size_t size) {
    // One call may take only part of the data, so the loop moves on by what was taken.
    while (size > 0) {
      const int n =
          ssl_ ? SSL_write(ssl_, data, static_cast<int>(size)) : static_cast<int>(send(fd_, data, size, MSG_NOSIGNAL));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

FakeCentralServer::FakeCentralServer() : FakeCentralServer(Options()) {}

FakeCentralServer::FakeCentralServer(Options options) : options_(std::move(options)) {
  // SSL_write reaches the socket without MSG_NOSIGNAL, so a client that hung up could otherwise
  // end the process with SIGPIPE. This holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  Check(pipe2(wakeFds_, O_CLOEXEC) == 0, "pipe");
  if (options_.tls) {
    tls_ = std::make_unique<Tls>();
    tls_->ctx = MakeServerContext(options_.certPem, options_.keyPem);
  }
  port_ = options_.port;
  listenFd_ = ListenOnLoopback(port_, "FakeCentralServer");
  // Started last, since the loop uses the descriptors and the TLS context set up above.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeCentralServer::~FakeCentralServer() {
  {
    // stop_ is atomic, yet it is set under the mutex: a Pause between its check and its wait would
    // otherwise miss the notification and sleep its full time.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stopping_.notify_all();
  (void)!write(wakeFds_[1], "x", 1);
  // The acceptor ends first, so that no connection is handed over during the stop and its
  // descriptors are out of use when closed.
  acceptor_.join();
  served_.StopAndJoin();
  close(listenFd_);
  close(wakeFds_[0]);
  close(wakeFds_[1]);
}

void FakeCentralServer::SetReplies(const std::string& prefix, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[prefix] = std::move(replies);
  // A new script starts at its first reply, even where the prefix had one before.
  replyIndex_[prefix] = 0;
}

void FakeCentralServer::AcceptLoop() {
  while (!stop_) {
    pollfd fds[2] = {{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    // A timeout, an error or the wake byte leads back to the check of stop_.
    if (poll(fds, 2, 100) <= 0 || (fds[0].revents & POLLIN) || !(fds[1].revents & POLLIN)) continue;
    const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int number = ++connections_;
    served_.Serve(client, [this, number](int fd) { Serve(fd, number); });
  }
}

FakeCentralServer::Reply FakeCentralServer::NextReply(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string* best = nullptr;
  for (const auto& [prefix, list] : replies_) {
    if (path.compare(0, prefix.size(), prefix) == 0 && (!best || prefix.size() > best->size())) best = &prefix;
  }
  // The longest prefix decides alone: if its list is empty the answer is 404, even when a shorter
  // prefix has replies.
  if (!best || replies_[*best].empty()) return Answer(404);
  const std::vector<Reply>& list = replies_[*best];
  size_t& index = replyIndex_[*best];
  // The index counts requests and is capped here: with two replies, requests 1, 2 and 3 get the
  // first, the second and the second again.
  const Reply reply = list[std::min(index, list.size() - 1)];
  ++index;
  return reply;
}

bool FakeCentralServer::Pause(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait returns true when stop_ is set, hence the negation: true means that the whole time
  // passed.
  return !stopping_.wait_for(lock, duration, [&] { return stop_.load(); });
}

void FakeCentralServer::Send(Channel& channel, const Reply& reply) {
  std::string head;
  if (!reply.rawHead.empty()) {
    head = reply.rawHead;
  } else {
    head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
           std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status)))) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
      head += name + ": " + value + "\r\n";
      if (strcasecmp(name.c_str(), "Content-Length") == 0) hasLength = true;
    }
    if (!hasLength) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  head += "\r\n";
  if (reply.pieceSize == 0) {
    channel.Write((head + reply.body).data(), head.size() + reply.body.size());
    return;
  }
  if (!channel.Write(head.data(), head.size())) return;
  // A body of 10 bytes with pieceSize 4 goes out as 4, 4 and 2, with a pause before the second and
  // the third.
  for (size_t at = 0; at < reply.body.size(); at += reply.pieceSize) {
    if (at > 0 && !Pause(reply.piecePause)) return;
    if (!channel.Write(reply.body.data() + at, std::min(reply.pieceSize, reply.body.size() - at))) return;
  }
}

void FakeCentralServer::Serve(int fd, int number) {
  SSL* ssl = nullptr;
  bool open = true;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    open = SSL_accept(ssl) == 1;
    ERR_clear_error();
    // A failed handshake counts as a connection but not here; the request loop is then skipped and
    // the session freed below.
    if (open) ++handshakes_;
  }
  Channel channel(fd, ssl);
  // Bytes read but not yet consumed. It outlives each request, because one read may bring the
  // start of the next one.
  std::string pending;
  char data[16384];
  auto readMore = [&] {
    const int n = channel.Read(data, sizeof(data));
    if (n <= 0) return false;
    pending.append(data, static_cast<size_t>(n));
    return true;
  };
  while (open && !stop_) {
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos && (open = readMore())) {
    }
    if (!open) break;
    Request request;
    request.connection = number;
    request.head = pending.substr(0, headEnd + 4);
    request.arrived = std::chrono::steady_clock::now();
    pending.erase(0, headEnd + 4);

    http::request_parser<http::string_body> parser;
    // 4 GiB, since the parser's default limit for a request body is 1 MB.
    parser.body_limit(std::uint64_t(1) << 32);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(request.head), ec);
    if (ec || !parser.is_header_done()) break;
    // Without eager, put would stop at each parsed element instead of going on through the body.
    parser.eager(true);
    while (!parser.is_done()) {
      if (!pending.empty()) {
        const size_t used = parser.put(boost::asio::buffer(pending), ec);
        pending.erase(0, used);
        // need_more only says that the body is incomplete, so it is cleared below; another error
        // ends the connection.
        if (ec && ec != http::error::need_more) break;
        ec = {};
        // Bytes still pending may be parsed further; only when nothing was consumed does the loop
        // need the socket.
        if (used > 0) continue;
      }
      if (!(open = readMore())) break;
    }
    // A request cut off in its body is neither answered nor recorded.
    if (!open || ec) break;

    const auto& message = parser.get();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.rawBody = message.body();
    if (strcasecmp(request.Header("Content-Encoding").c_str(), "gzip") == 0) {
      request.gunzipFailed = !Gunzip(request.rawBody, request.body);
    } else {
      request.body = request.rawBody;
    }
    std::optional<Reply> chosen;
    const size_t limit = receivedBodyLimit_;
    // A body of exactly the limit passes. A 413 chosen here, like a reply from options_.answer,
    // leaves the script's index where it was.
    if (limit > 0 && request.rawBody.size() > limit) {
      chosen = Answer(413);
    } else if (options_.answer) {
      chosen = options_.answer(request);
    }
    const Reply reply = chosen ? *chosen : NextReply(request.path);
    if (reply.kind == Reply::Kind::Answer) {
      request.replied = reply.status;
      request.repliedBody = reply.body;
    }
    if (options_.onRequest) options_.onRequest(request);
    // Recorded before the delay and the sending, so a client that has its reply finds its request
    // already counted.
    requests_.Add(request);

    if (reply.kind == Reply::Kind::Close) break;
    if (reply.kind == Reply::Kind::Silent) {
      HoldOpen(fd);
      break;
    }
    if (reply.delay.count() > 0 && !Pause(reply.delay)) break;
    Send(channel, reply);
    if (reply.closeAfter) break;
  }
  if (ssl) {
    ERR_clear_error();
    SSL_free(ssl);
  }
}

void FakeCentralServer::HoldOpen(int fd) {
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char byte;
    // Whatever the client sends is left unread; only its close ends the wait.
    if (recv(fd, &byte, 1, MSG_PEEK) <= 0) return;
    // Unread data makes poll return at once, so this pause keeps the loop from spinning.
    if (!Pause(std::chrono::milliseconds(50))) return;
  }
}

}  // namespace tqtest
