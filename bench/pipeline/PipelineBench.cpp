// End-to-end throughput of the agent: log file (or event-log records, with --source winlog) -> agent
// (console mode) -> syslog receiver or HTTP receiver of the server API (gunzips each batch) on
// 127.0.0.1. Prints lines per second, the agent's CPU seconds and its peak resident memory, and checks
// that every line arrived exactly once and in order. With --parser NAME the file holds lines of the
// shape that parser reads and the file-log section parses them with it. With --files N the lines are
// spread over N files that appear at once; each file's lines must arrive in order. With --channels
// each of the N files has a channel of its own ([filelog|benchK], a folder each) instead of all
// sharing one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The values here hold when an option is not given. The paths of agent and tool are the exception:
// ParseArgs fills them in before it reads the arguments.
struct Options {
  uint64_t lines = 1000000;
  std::string agent;
  bool keep = false;
  // Bounds the wait for the lines in main. Reaching it does not abort the run: the figures for
  // what has arrived are still printed, and the exit code is 1.
  int timeoutSeconds = 900;
  std::string proto = "syslog";
  std::string source = "filelog";
  std::string tool;  // tqevtlog, for --source winlog
  std::string parser = "none";
  unsigned files = 1;
  bool channels = false;  // a channel per file
};

// Line i of file f carries the sequence number f * kFileSeqBase + i.
constexpr uint64_t kFileSeqBase = 1000000000ULL;

// Leaves through std::exit, so the locals of main are not destroyed and the temporary folder
// stays, with the agent's log that some of the messages point to.
[[noreturn]] void Fail(const std::string& text) {
  std::cerr << "pipeline_bench: " << text << "\n";
  std::exit(1);
}

// Counts lines by their sequence number as they arrive: "seq=" or "\"seq\":\"" and digits in the
// line's text, or the digits after a record key less a base (event records).
class SeqCounter {
 public:
  struct Result {
    uint64_t received, inOrder, duplicates, outOfOrder, unparsable, connections, parsed;
    Clock::time_point first, last;
  };

  // `parsedMark`: what the part of a line before its text holds when the agent parsed the line.
  SeqCounter(std::string parsedMark, std::string recordKey, uint64_t base, unsigned files)
      : parsedMark_(std::move(parsedMark)), recordKey_(std::move(recordKey)), base_(base), next_(files, 0) {}

  // Reads the atomic without the lock, so that main can poll it without holding up the receiving
  // thread.
  uint64_t received() const { return received_.load(); }
  // Copies the counters under one lock so that they belong together. Each entry of next_ starts at
  // 0 and moves up by one for a line in sequence: files of 3 and 2 lines received whole give 5.
  Result Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t inOrder = 0;
    for (const uint64_t n : next_) inOrder += n;
    return Result{received_.load(), inOrder, duplicates_, outOfOrder_, unparsable_,
                  connections_,     parsed_, first_,      last_};
  }
  void CountConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_;
  }
  // Every "seq=" of the text is one line.
  void CountAll(std::string_view text, Clock::time_point now) {
    // One lock covers the whole batch, since Add expects its caller to hold mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t at = text.find("seq="); at != std::string_view::npos; at = text.find("seq=", at + 4)) {
      Add(ParseSeq(text, at + 4), now);
    }
  }
  void CountLine(std::string_view line, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The byte order mark ends the part of the line that holds the parsing mark and starts its text;
    // event records, without a parsing mark, need neither.
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    const size_t bom = recordKey_.empty() || !parsedMark_.empty() ? line.find(kBom) : std::string_view::npos;
    const std::string_view text = bom == std::string_view::npos ? line : line.substr(bom + kBom.size());
    uint64_t seq = 0;
    // A line without a readable number returns before Add, so it raises unparsable_ but not
    // received_, and the wait in main does not count it as arrived.
    if (!(recordKey_.empty() ? FindSeq(text, seq) : FindRecordSeq(line, seq))) {
      ++unparsable_;
      return;
    }
    // Only the part before the byte order mark is searched, so the same words inside the line's
    // own text do not count as parsed. When bom is npos, substr takes the whole line.
    if (!parsedMark_.empty() && line.substr(0, bom).find(parsedMark_) != std::string_view::npos) ++parsed_;
    Add(seq, now);
  }

 private:
  // The sequence number in the line's text: seq=N or "seq":"N".
  static bool FindSeq(std::string_view line, uint64_t& seq) {
    // Tries each "seq" in turn and accepts it only with = or ": behind it, an optional quote and
    // then a digit. Both seq=000000012 and "seq":"000000012" give 12; a word such as "sequence" is
    // passed over.
    for (size_t at = line.find("seq"); at != std::string_view::npos; at = line.find("seq", at + 3)) {
      size_t i = at + 3;
      if (line.compare(i, 1, "=") == 0) {
        i += 1;
      } else if (line.compare(i, 2, "\":") == 0) {
        i += 2;
      } else {
        continue;
      }
      if (i < line.size() && line[i] == '"') ++i;
      if (i == line.size() || line[i] < '0' || line[i] > '9') continue;
      seq = ParseSeq(line, i);
      return true;
    }
    return false;
  }
  bool FindRecordSeq(std::string_view line, uint64_t& seq) const {
    const size_t at = line.find(recordKey_);
    if (at == std::string_view::npos) return false;
    // Takes the base away so that counting starts at 0: with base 1, record 1 becomes sequence
    // number 0, which next_ expects first.
    seq = ParseSeq(line, at + recordKey_.size()) - base_;
    return true;
  }
  // Stops at the first character that is not a digit, so leading zeros and whatever follows the
  // number do no harm. Without a digit the answer is 0, which is why FindSeq tests for one before
  // calling.
  static uint64_t ParseSeq(std::string_view text, size_t i) {
    uint64_t seq = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) seq = seq * 10 + (text[i] - '0');
    return seq;
  }
  void Add(uint64_t seq, Clock::time_point now) {
    if (received_ == 0) first_ = now;
    last_ = now;
    const uint64_t file = seq / kFileSeqBase;
    seq %= kFileSeqBase;
    // Keeps a number that belongs to no known file from indexing past next_. Such a line still
    // counts as received.
    if (file >= next_.size()) {
      ++unparsable_;
    } else if (seq == next_[file]) {
      ++next_[file];
    } else if (seq < next_[file]) {
      ++duplicates_;
    } else {
      // A gap counts once, however wide it is, and counting goes on behind it: if 5 is expected
      // and 8 arrives, 9 is expected next, and a late 6 then counts as a duplicate.
      ++outOfOrder_;
      next_[file] = seq + 1;
    }
    ++received_;
  }

  const std::string parsedMark_;
  const std::string recordKey_;
  const uint64_t base_;
  std::mutex mutex_;
  // Changed only under mutex_, but atomic because received() reads it without the lock.
  std::atomic<uint64_t> received_{0};
  std::vector<uint64_t> next_;  // per file
  uint64_t duplicates_ = 0, outOfOrder_ = 0, unparsable_ = 0, connections_ = 0, parsed_ = 0;
  Clock::time_point first_{}, last_{};
};

// Accepts connections on 127.0.0.1 (an ephemeral port) on a thread of its own and hands each one to
// OnAccepted there. A receiver starts it once it is built and stops it before it is torn down.
class LoopbackListener {
 public:
  explicit LoopbackListener(SeqCounter& counter) : counter_(counter) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) Fail("socket failed");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0 from the initialiser, so the system picks a free one at bind. It is read
    // back with getsockname below, and main writes it into the agent's configuration.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("bind failed");
    if (::listen(listenFd_, 8) != 0) Fail("listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // A second call after the derived destructor's own does nothing. The derived class must stop
  // first, because by the time this runs its OnAccepted and its members are gone.
  virtual ~LoopbackListener() { StopListening(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

 protected:
  // Kept out of the base constructor because the thread calls the virtual OnAccepted, which needs
  // the derived object to be complete.
  void StartListening() {
    thread_ = std::thread([this] {
      while (!stop_) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept4 goes back to the loop condition, so the shutdown in StopListening ends
        // the thread, while an error at any other time just leads to another try.
        if (fd < 0) continue;
        counter_.CountConnection();
        OnAccepted(fd);
      }
    });
  }
  void StopListening() {
    // The exchange lets one caller do the work and turns later ones away. The flag is set before
    // the socket is shut down, so that the thread woken from accept4 finds it set and leaves.
    if (stop_.exchange(true)) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    if (thread_.joinable()) thread_.join();
  }
  virtual void OnAccepted(int fd) = 0;

  // A reference, so the counter must outlive the receiver; main declares it before both receivers.
  SeqCounter& counter_;
  std::atomic<bool> stop_{false};

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A syslog receiver: one line per event.
class SyslogReceiver : public LoopbackListener {
 public:
  explicit SyslogReceiver(SeqCounter& counter) : LoopbackListener(counter) { StartListening(); }
  // OnAccepted reads on the accepting thread itself, so the join waits until ReadLoop returns.
  // That happens when the peer closes its end; main has waited for the agent to exit by then.
  ~SyslogReceiver() override { StopListening(); }

 private:
  // One connection at a time is what the agent keeps; a reconnect replaces it.
  void OnAccepted(int fd) override {
    ReadLoop(fd);
    ::close(fd);
  }

  // Cuts the stream at line feeds, whatever the sizes of the reads. If "ab" arrives and then
  // "c\nde\n", the first read goes into partial, "abc" is counted from there and "de" straight
  // from the buffer without a copy.
  void ReadLoop(int fd) {
    std::vector<char> buf(1 << 20);
    std::string partial;
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      // Taken once for each read, so all lines completed by it share one arrival time.
      const auto now = Clock::now();
      size_t start = 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') continue;
        if (!partial.empty()) {
          partial.append(buf.data() + start, buf.data() + i);
          counter_.CountLine(partial, now);
          partial.clear();
        } else {
          counter_.CountLine(std::string_view(buf.data() + start, i - start), now);
        }
        start = i + 1;
      }
      // Keeps the unfinished end for the next read. After a read that ends with a line feed, start
      // equals n and nothing is added.
      partial.append(buf.data() + start, buf.data() + n);
    }
  }
};

// The server API as the agent needs it: status and ingestion accepted, no new configuration. A batch is
// answered once it has arrived whole; a worker of the receiver gunzips it and counts its lines in arrival
// order, as a server that queues its ingestion work would.
class HttpReceiver : public LoopbackListener {
 public:
  explicit HttpReceiver(SeqCounter& counter) : LoopbackListener(counter) {
    // The worker runs before the first connection can be accepted, and both threads start in the
    // constructor body, when every member is already initialised.
    worker_ = std::thread([this] { CountLoop(); });
    StartListening();
  }
  // The order matters. Accepting stops first, so the two lists no longer grow; shutdown then wakes
  // the threads blocked in recv. They are joined without the lock, which Serve may need to queue a
  // batch, and descriptors are closed only once no thread uses them. The worker goes last and
  // still counts what is queued.
  ~HttpReceiver() override {
    StopListening();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    for (const int fd : fds_) ::close(fd);
    batchesReady_.notify_all();
    worker_.join();
  }

 private:
  // The agent's connection probe holds a connection of its own: each one is served apart.
  void OnAccepted(int fd) override {
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.push_back(fd);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }

  // Serves requests one after another on one connection. Bytes read beyond the current request
  // stay in `in` and begin the next one, so nothing is lost when two arrive in one read.
  void Serve(int fd) {
    std::string in;
    std::vector<char> buf(1 << 16);
    for (;;) {
      size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        in.append(buf.data(), static_cast<size_t>(n));
      }
      const std::string head = in.substr(0, headEnd);
      in.erase(0, headEnd + 4);
      // A request without the header gives 0, so the loop below reads nothing more and the body is
      // taken as empty.
      const size_t length = ContentLength(head);
      while (in.size() < length) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        in.append(buf.data(), static_cast<size_t>(n));
      }
      const std::string target = head.substr(0, head.find("\r\n"));
      std::string reply;
      if (target.find(" /api/v1/messages/ingest/") != std::string::npos) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Copies exactly the body, since `in` may already hold the start of the next request.
          // The batch is queued before the reply is sent, so an acknowledged batch is always in
          // line for counting.
          batches_.emplace_back(in.data(), length);
        }
        batchesReady_.notify_one();
        reply = Answer("200 OK", R"({"status":"ok"})");
      } else if (target.find(" /api/v1/agent/status/") != std::string::npos) {
        reply = Answer("200 OK", "{}");
      } else if (target.find(" /api/v1/agent/config/") != std::string::npos) {
        reply = Answer("304 Not Modified", "");
      } else {
        reply = Answer("404 Not Found", "");
      }
      in.erase(0, length);
      // MSG_NOSIGNAL makes a closed connection an error result instead of a signal that would end
      // the program. The descriptor is not closed here because fds_ still lists it for the
      // destructor.
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
    }
  }

  void CountLoop() {
    std::vector<char> out(1 << 22);
    for (;;) {
      std::string batch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waking with an empty queue can only mean that stop_ is set, so the return below happens
        // after the last batch has been taken.
        batchesReady_.wait(lock, [&] { return stop_ || !batches_.empty(); });
        if (batches_.empty()) return;
        batch = std::move(batches_.front());
        batches_.pop_front();
      }
      // Unpacked outside the lock, so that connections can go on queueing batches. The 4 MiB
      // buffer is kept from batch to batch and only ever grows.
      const size_t size = Gunzip(batch, out);
      counter_.CountAll(std::string_view(out.data(), size), Clock::now());
    }
  }

  static size_t ContentLength(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\ncontent-length:");
    // The lower-case copy has the same length, so the position found in it also holds in head. The
    // 17 skips the line break (2), the name (14) and the colon (1), and strtoull passes over the
    // blank behind them.
    return at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 17, nullptr, 10);
  }

  static std::string Answer(const char* status, const std::string& body) {
    return std::string("HTTP/1.1 ") + status +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Into `out`, grown as needed; the size of the text.
  static size_t Gunzip(const std::string& in, std::vector<char>& out) {
    z_stream s{};
    // 15 is the largest window size, and adding 32 lets zlib tell a gzip header from a zlib one by
    // itself.
    if (inflateInit2(&s, 15 + 32) != Z_OK) Fail("inflateInit2 failed");
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    size_t size = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
      // Doubles the buffer only when it is full, from 4 MiB to 8 and so on. The output pointer is
      // set again in each pass because resize may move the data.
      if (size == out.size()) out.resize(out.size() * 2);
      s.next_out = reinterpret_cast<Bytef*>(out.data() + size);
      s.avail_out = static_cast<uInt>(out.size() - size);
      rc = inflate(&s, Z_NO_FLUSH);
      size = out.size() - s.avail_out;
    }
    inflateEnd(&s);
    // A batch that is cut short or damaged leaves the loop with another code than Z_STREAM_END and
    // ends the whole run, so its lines cannot just go missing.
    if (rc != Z_STREAM_END) Fail("a batch did not gunzip");
    return size;
  }

  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable batchesReady_;
  // mutex_ guards this queue and also the lists of descriptors and connection threads.
  std::deque<std::string> batches_;
  std::vector<int> fds_;
  std::vector<std::thread> connections_;
};

// What line i says, whatever its shape: a minute of requests spread over hosts and paths.
struct LineValues {
  unsigned minute, second, micros, host, pid, net, addr, item, bytes;
  const char* path;
  int status;
  unsigned long long seq;
};

LineValues ValuesOf(uint64_t i) {
  static const char* const kPaths[] = {"/api/v1/items", "/static/app.js", "/login", "/api/v1/orders", "/health"};
  static const int kStatus[] = {200, 200, 304, 404, 500};
  auto u = [](uint64_t v) { return static_cast<unsigned>(v); };
  return LineValues{u(i / 60000 % 60), u(i / 1000 % 60), u(i % 1000000), u(i % 16),
                    u(1000 + i % 97),  u(i % 250),       u(i % 199),     u(i % 100000),
                    u(200 + i % 4000), kPaths[i % 5],    kStatus[i % 5], static_cast<unsigned long long>(i)};
}

// One kind of line and how the agent is told to parse it.
struct LineShape {
  // The name given to --parser, and also the one printed in the results.
  const char* name;
  const char* parser;      // the file-log section's `parser`, empty for none
  const char* sections;    // parser sections the shape needs
  const char* env;         // NAME=VALUE for the agent, empty for none
  const char* parsedMark;  // in a received line's header or parameters when the line was parsed
  // One line with its sequence number, line feed included; answers its length.
  int (*write)(char* out, size_t size, const LineValues& v);
};

// Absent texts are empty strings and never null, because main looks at their first character. Each
// writer must put the sequence number in a form that FindSeq accepts, and must stay under the 512
// bytes of the line buffer in WriteLogFile.
const LineShape kShapes[] = {
    {"none", "", "", "", "",
     [](char* out, size_t size, const LineValues& v) {
       return std::snprintf(out, size,
                            "2026-12-17T10:%02u:%02u.%06uZ web-%02u nginx[%u]: 10.1.%u.%u GET %s/%u HTTP/1.1 %d %u "
                            "seq=%09llu\n",
                            v.minute, v.second, v.micros, v.host, v.pid, v.net, v.addr, v.path, v.item, v.status,
                            v.bytes, v.seq);
     }},
    {"clf", "clf", "", "", " status_code=\"",
     [](char* out, size_t size, const LineValues& v) {
       // The number travels in the query of the request, as this format has no column of free text
       // for it.
       return std::snprintf(out, size,
                            "10.1.%u.%u - user%u [17/Dec/2026:10:%02u:%02u +0000] \"GET %s/%u?seq=%09llu HTTP/1.1\" "
                            "%d %u\n",
                            v.net, v.addr, v.host, v.minute, v.second, v.path, v.item, v.seq, v.status, v.bytes);
     }},
    {"kvp", "bench_kvp", "[parser|bench_kvp]\nbase_parser = kvp\nfields = *\n", "", " status=\"",
     [](char* out, size_t size, const LineValues& v) {
       return std::snprintf(out, size,
                            "time=2026-12-17T10:%02u:%02u.%06uZ host=web-%02u level=info method=GET path=%s/%u "
                            "status=%d bytes=%u seq=%09llu\n",
                            v.minute, v.second, v.micros, v.host, v.path, v.item, v.status, v.bytes, v.seq);
     }},
    {"json", "json", "", "QUENZA_AGENT_JSONPARSER_FEATURE=1", " status=\"",
     [](char* out, size_t size, const LineValues& v) {
       return std::snprintf(out, size,
                            "{\"time\":\"2026-12-17T10:%02u:%02u.%06uZ\",\"host\":\"web-%02u\",\"level\":\"info\","
                            "\"request\":{\"method\":\"GET\",\"path\":\"%s/%u\"},\"status\":%d,\"bytes\":%u,"
                            "\"seq\":\"%09llu\"}\n",
                            v.minute, v.second, v.micros, v.host, v.path, v.item, v.status, v.bytes, v.seq);
     }},
    {"csv", "bench_csv", "[parser|bench_csv]\nbase_parser = csv\nfields = time,host,method,path,status,bytes,seq\n", "",
     " status=\"",
     [](char* out, size_t size, const LineValues& v) {
       // The last column holds the text seq= as part of its value, so the number is found by the
       // same search as in a plain line.
       return std::snprintf(out, size, "2026-12-17T10:%02u:%02u.%06uZ,web-%02u,GET,%s/%u,%d,%u,seq=%09llu\n", v.minute,
                            v.second, v.micros, v.host, v.path, v.item, v.status, v.bytes, v.seq);
     }},
    {"ltsv", "ltsv", "", "", " status=\"",
     [](char* out, size_t size, const LineValues& v) {
       return std::snprintf(out, size,
                            "time:2026-12-17T10:%02u:%02u.%06uZ\thost:web-%02u\tmethod:GET\tpath:%s/%u\tstatus:%d\t"
                            "bytes:%u\tid:seq=%09llu\n",
                            v.minute, v.second, v.micros, v.host, v.path, v.item, v.status, v.bytes, v.seq);
     }},
    {"auto", "auto", "", "", " status=\"",
     [](char* out, size_t size, const LineValues& v) {
       return std::snprintf(out, size,
                            "2026-12-17 10:%02u:%02u.%06u INFO host=web-%02u method=GET path=%s/%u status=%d "
                            "bytes=%u seq=%09llu\n",
                            v.minute, v.second, v.micros, v.host, v.path, v.item, v.status, v.bytes, v.seq);
     }},
    {"syslog", "syslog", "", "", " nginx - - [",
     [](char* out, size_t size, const LineValues& v) {
       return std::snprintf(out, size, "Dec 17 10:%02u:%02u web-%02u nginx[%u]: GET %s/%u %d %u seq=%09llu\n", v.minute,
                            v.second, v.host, v.pid, v.path, v.item, v.status, v.bytes, v.seq);
     }},
};

const LineShape* FindShape(const std::string& name) {
  for (const LineShape& shape : kShapes) {
    if (name == shape.name) return &shape;
  }
  return nullptr;
}

std::string ShapeNames() {
  std::string out;
  for (const LineShape& shape : kShapes) out += std::string(out.empty() ? "" : "|") + shape.name;
  return out;
}

// Runs a program to its end with standard output thrown away; its exit status.
int Run(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails. _Exit skips the exit handlers and output buffers that the
    // child has inherited from the parent.
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status; -1 makes it differ from 0, so the callers
  // treat it as failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteLogFile(const fs::path& path, uint64_t lines, uint64_t seqBase, const LineShape& shape) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) Fail("cannot create " + path.string());
  std::vector<char> buf;
  buf.reserve(1 << 22);
  char line[512];
  for (uint64_t i = 0; i < lines; ++i) {
    LineValues values = ValuesOf(i);
    // Added after ValuesOf has used the plain line number, so all files hold the same values and
    // differ in their sequence numbers.
    values.seq += seqBase;
    const int n = shape.write(line, sizeof line, values);
    // snprintf answers the length it wanted to write, so 512 or more means that the line was cut
    // and has lost its line feed.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof line) Fail("line too long");
    buf.insert(buf.end(), line, line + n);
    // Writes out while there is still room for one more full line, so the insert never outgrows
    // the 4 MiB reserved.
    if (buf.size() > (1 << 22) - sizeof line) {
      std::fwrite(buf.data(), 1, buf.size(), f);
      buf.clear();
    }
  }
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fclose(f);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool LogContains(const fs::path& logDir, const std::string& text) {
  std::error_code ec;
  // With the error code, a folder that does not exist yet gives an empty loop and the answer
  // false. main relies on this while it waits for the agent to create its log.
  for (const auto& entry : fs::directory_iterator(logDir, ec)) {
    if (ReadAll(entry.path()).find(text) != std::string::npos) return true;
  }
  return false;
}

// Finds the line that starts with key and reads the number behind it: "VmHWM:    5120 kB" gives
// 5120. The key must include its colon, as strtol starts right after it. Without such a line the
// answer is -1.
long StatusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// CPU seconds of each of the agent's threads, busiest first: the busiest one bounds the throughput.
std::vector<std::pair<double, std::string>> ThreadCpu(pid_t pid) {
  std::vector<std::pair<double, std::string>> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The thread name stands in parentheses and may itself contain blanks or parentheses, so it is
    // taken from the first opening one to the last closing one, and fields are counted only behind
    // it.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // The first word after the name is field 3 of the stat line, so 14 and 15 are user and system
    // time in clock ticks. At 100 ticks a second, 250 and 50 give 3.00 s.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    out.emplace_back((utime + stime) / tick,
                     stat.substr(open + 1, close - open - 1) + "/" + task.path().filename().string());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

// "" for a single file, so that its name stays bench.log.
std::string FileSuffix(const Options& o, unsigned f) { return o.files == 1 ? std::string() : "-" + std::to_string(f); }

// The folder of file f: its channel's own with --channels.
fs::path FileFolder(const Options& o, const fs::path& logs, unsigned f) {
  return o.channels ? logs / ("c" + std::to_string(f)) : logs;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  o.agent = (fs::path(argv[0]).parent_path() / "tqwinsvc").string();
  o.tool = (fs::path(argv[0]).parent_path() / "tqevtlog").string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the value, so the loop does not take it for an option. An option at the end of
    // the line fails here with its name.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value after " + a);
      return argv[++i];
    };
    // Numbers go through stoull and its relatives, which throw on text that holds none. A --proto
    // with another word than the two known ones does not match its branch and ends in the usage
    // text.
    if (a == "--lines")
      o.lines = std::stoull(value());
    else if (a == "--agent")
      o.agent = value();
    else if (a == "--timeout")
      o.timeoutSeconds = std::stoi(value());
    else if (a == "--keep")
      o.keep = true;
    else if (a == "--proto" && i + 1 < argc &&
             (std::string(argv[i + 1]) == "syslog" || std::string(argv[i + 1]) == "cfapi"))
      o.proto = value();
    else if (a == "--source")
      o.source = value();
    else if (a == "--tqevtlog")
      o.tool = value();
    else if (a == "--parser")
      o.parser = value();
    else if (a == "--files")
      o.files = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--channels")
      o.channels = true;
    else
      Fail("usage: pipeline_bench [--lines N] [--proto syslog|cfapi] [--source filelog|winlog] [--parser " +
           ShapeNames() + "] [--files N [--channels]] [--agent PATH] [--tqevtlog PATH] [--timeout SECONDS] [--keep]");
  }
  if (o.source != "filelog" && o.source != "winlog") Fail("--source takes filelog or winlog");
  if (o.source == "winlog" && o.parser != "none") Fail("--parser goes with --source filelog");
  if (o.files < 1 || o.files > 1000 || (o.files > 1 && o.source != "filelog"))
    Fail("--files takes 1 to 1000 and goes with --source filelog");
  // Keeps the numbers of one file from running into those of the next. The quotient is rounded
  // down and a file may get one line more, so the largest file has 1,000,000,000 lines and its
  // last one is number 999,999,999.
  if (o.lines / o.files >= kFileSeqBase) Fail("too many lines per file");
  if (o.channels && o.source != "filelog") Fail("--channels goes with --source filelog");
  // The HTTP receiver counts the "seq=" of plain lines only.
  if (o.proto == "cfapi" && (o.source != "filelog" || o.parser != "none"))
    Fail("--proto cfapi goes with --source filelog and --parser none");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  if (!fs::exists(opt.agent)) Fail("agent not found: " + opt.agent);
  const LineShape* shape = FindShape(opt.parser);
  if (!shape) Fail("unknown parser " + opt.parser + " (one of " + ShapeNames() + ")");

  // A writable array, because mkdtemp replaces the X characters in place; root is then made from
  // the finished name.
  char tmpl[] = "/tmp/tq-pipeline-XXXXXX";
  if (!::mkdtemp(tmpl)) Fail("mkdtemp failed");
  const fs::path root = tmpl;
  const fs::path data = root / "data";
  const fs::path logs = root / "logs";
  fs::create_directories(data);
  fs::create_directories(logs);

  const bool winlog = opt.source == "winlog";
  const fs::path store = root / "eventlog";
  if (winlog) {
    if (!fs::exists(opt.tool)) Fail("tqevtlog not found: " + opt.tool);
    // The store and its publisher are set up before the agent starts, and the variable set below
    // reaches the agent because the fork copies the environment.
    if (Run({opt.tool, "--store", store.string(), "init"}) != 0 ||
        Run({opt.tool, "--store", store.string(), "publisher", "add", "Bench", "--message",
             "4624=An account was successfully logged on. Subject: %1 Logon type: %2 Source: %3", "--task",
             "12544=Logon", "--keyword", "3=Session"}) != 0)
      Fail("cannot prepare the event-log store");
    ::setenv("TQ_EVENTLOG_DIR", store.c_str(), 1);
  }
  // Record ids of a new store begin at 1.
  SeqCounter receiver(winlog ? std::string() : std::string(shape->parsedMark), winlog ? "eventrecordid=\"" : "",
                      winlog ? 1 : 0, opt.files);
  // Only one of the two is created. Both are declared after the counter, so they are destroyed,
  // and their threads joined, while it still exists.
  std::unique_ptr<SyslogReceiver> syslogReceiver;
  std::unique_ptr<HttpReceiver> httpReceiver;
  int port = 0;
  if (opt.proto == "syslog") {
    // The receiver listens before the agent is started, and its port is known in time for the
    // configuration file.
    syslogReceiver = std::make_unique<SyslogReceiver>(receiver);
    port = syslogReceiver->port();
  } else {
    httpReceiver = std::make_unique<HttpReceiver>(receiver);
    port = httpReceiver->port();
  }
  {
    std::ofstream ini(data / "tqagent.ini", std::ios::binary);
    ini << "[server]\nproto = " << opt.proto << "\nhostname = 127.0.0.1\nport = " << port << "\nssl = no\n\n";
    if (winlog) {
      ini << "[winlog|bench]\nchannel = Application\n";
    } else {
      // Without --channels a single section covers all files, since they lie in one folder and
      // match the same mask.
      for (unsigned f = 0; f < (opt.channels ? opt.files : 1); ++f) {
        const fs::path folder = FileFolder(opt, logs, f);
        fs::create_directories(folder);
        ini << "[filelog|bench" << (opt.channels ? std::to_string(f) : std::string())
            << "]\ndirectory = " << folder.string() << "\ninclude = bench*.log\n";
        if (*shape->parser) ini << "parser = " << shape->parser << "\n";
        ini << "\n";
      }
      // Stands after the blank line that ends the last file-log section, because the text opens a
      // section of its own. The block then closes the file, so it is complete on disk before the
      // fork.
      ini << shape->sections;
    }
  }

  const pid_t pid = ::fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    const std::string dataArg = data.string();
    const std::string logArg = (data / "log").string();
    // putenv stores the pointer and not a copy; the text is a literal in kShapes, so it stays
    // valid. It is set in the child only, and the bench program keeps its own environment.
    if (*shape->env) ::putenv(const_cast<char*>(shape->env));
    ::execl(opt.agent.c_str(), "tqwinsvc", "--console", "--datadir", dataArg.c_str(), "--logdir", logArg.c_str(),
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }

  // waitpid answers 0 while the child runs. Once it has ended this call also collects its status,
  // so a false answer must lead to Fail and not to the wait4 further down.
  auto alive = [&] { return ::waitpid(pid, nullptr, WNOHANG) == 0; };
  const auto startDeadline = Clock::now() + std::chrono::seconds(60);
  // For event records the agent must have subscribed before any are written, so the wait is for
  // that message and not for the general start message.
  const char* const ready = winlog ? "Subscribed to channel <Application>" : "AgentDaemon started successfully";
  while (!LogContains(data / "log", ready)) {
    if (!alive() || Clock::now() > startDeadline) Fail("the agent did not start; see " + (data / "log").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The file appears whole after the agent has started, so it is read from its start; records are
  // written in one transaction, which the agent's subscription sees as they commit.
  const auto genStart = Clock::now();
  if (winlog) {
    if (Run({opt.tool,       "--store",
             store.string(), "write",
             "--channel",    "Application",
             "--provider",   "Bench",
             "--id",         "4624",
             "--type",       "success-audit",
             "--task",       "12544",
             "--keywords",   "0x0020000000000008",
             "--sid",        "S-1-5-18",
             "--data",       "alice",
             "--data",       "3",
             "--data",       "10.1.2.3",
             "--repeat",     std::to_string(opt.lines)}) != 0)
      Fail("tqevtlog write failed");
  } else {
    for (unsigned f = 0; f < opt.files; ++f) {
      // The first files take the remainder, so that the lines add up to --lines.
      const uint64_t lines = opt.lines / opt.files + (f < opt.lines % opt.files ? 1 : 0);
      // Ten lines over three files give 4, 3 and 3. The files are written in root, outside the
      // watched folders, so the agent does not see them grow.
      WriteLogFile(root / ("bench" + FileSuffix(opt, f) + ".log.tmp"), lines, f * kFileSeqBase, *shape);
    }
  }
  const double genSeconds = std::chrono::duration<double>(Clock::now() - genStart).count();
  for (unsigned f = 0; !winlog && f < opt.files; ++f) {
    const std::string name = "bench" + FileSuffix(opt, f) + ".log";
    // root and the log folders lie in the same temporary tree, so the rename moves no data and
    // each file appears at its full size.
    fs::rename(root / (name + ".tmp"), FileFolder(opt, logs, f) / name);
  }

  const auto deadline = Clock::now() + std::chrono::seconds(opt.timeoutSeconds);
  uint64_t lastSeen = 0;
  auto lastProgress = Clock::now();
  // Ends when enough lines have arrived, at the timeout, or after 60 seconds without a new one.
  // The last two still lead to the report, whereas an agent that has ended stops the run.
  while (receiver.received() < opt.lines) {
    if (!alive()) Fail("the agent ended early");
    if (Clock::now() > deadline) break;
    const uint64_t now = receiver.received();
    if (now != lastSeen) {
      lastSeen = now;
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress > std::chrono::seconds(60)) {
      break;  // stalled
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Both values come from /proc and must be read while the agent is running; after its exit the
  // figures are gone.
  const long hwmKb = StatusKb(pid, "VmHWM:");
  const auto threads = ThreadCpu(pid);

  ::kill(pid, SIGTERM);
  int status = 0;
  // Filled by wait4 with the CPU time of the ended agent, all its threads included. This is why
  // the signal is sent before the figures are printed.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // last bytes in flight

  const auto r = receiver.Snapshot();
  // Runs from the first arrival to the last, so starting the agent and writing the input are left
  // out. A single line gives 0, which the rate below guards against.
  const double seconds = std::chrono::duration<double>(r.last - r.first).count();
  const double cpu =
      usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  // The total alone is not enough: one line lost and another sent twice would also add up to the
  // number asked for, so each kind of fault must be zero as well.
  const bool exact =
      r.received == opt.lines && r.inOrder == opt.lines && r.duplicates == 0 && r.outOfOrder == 0 && r.unparsable == 0;

  std::printf("transport        %s\n", opt.proto.c_str());
  std::printf("source           %s\n", opt.source.c_str());
  if (!winlog) std::printf("parser           %s\n", shape->name);
  if (!winlog) std::printf("files            %u%s\n", opt.files, opt.channels ? ", a channel each" : ", one channel");
  std::printf("lines            %llu\n", static_cast<unsigned long long>(opt.lines));
  std::printf("received         %llu (in order %llu, duplicates %llu, gaps %llu, unparsable %llu, connections %llu)\n",
              static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(r.inOrder),
              static_cast<unsigned long long>(r.duplicates), static_cast<unsigned long long>(r.outOfOrder),
              static_cast<unsigned long long>(r.unparsable), static_cast<unsigned long long>(r.connections));
  if (!winlog && *shape->parsedMark) {
    std::printf("parsed           %llu of %llu%s\n", static_cast<unsigned long long>(r.parsed),
                static_cast<unsigned long long>(r.received),
                r.parsed == r.received ? "" : "  (NOT every line: is the parser built in? see the agent's log)");
  }
  std::printf("%s in  %.2f s\n", winlog ? "records written" : "file written   ", genSeconds);
  std::printf("first->last      %.2f s\n", seconds);
  std::printf("lines per second %.0f\n", seconds > 0 ? r.received / seconds : 0.0);
  std::printf("agent CPU        %.2f s\n", cpu);
  std::printf("busiest threads ");
  for (size_t i = 0; i < threads.size() && i < 3; ++i) {
    std::printf(" %.2f s (%s)", threads[i].first, threads[i].second.c_str());
  }
  std::printf("\n");
  std::printf("agent peak RSS   %.1f MiB (VmHWM)\n", hwmKb / 1024.0);
  // An exit through a signal is shown as its negative number, so -9 stands for SIGKILL, apart from
  // ordinary exit codes.
  std::printf("agent exit       %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
  std::printf("exactly once, in order: %s\n", exact ? "yes" : "NO");

  if (!opt.keep) {
    std::error_code ec;
    fs::remove_all(root, ec);
  } else {
    std::printf("kept             %s\n", root.c_str());
  }
  // Unparsed lines measure another road than the one asked for.
  const bool parsedAll = winlog || !*shape->parsedMark || r.parsed == r.received;
  // The exit code lets a script tell a good run from a bad one: 0 needs exact delivery and, where
  // the shape has a parsing mark, that mark on every line received.
  return exact && parsedAll ? 0 : 1;
}
