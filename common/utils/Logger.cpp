/*
 * Carries log statements through Boost.Log into size-limited files. A LogRecord gathers the text
 * of one statement and its destructor hands it to Logger::Write; the sink that Init installed
 * passes the record to LogFileBackend, which formats it as UTF-8 and changes files as they fill.
 * g_sinkMutex guards the sink pointer, folder and limits, and the sink's own lock guards the
 * backend. SetFileLimits has to come before Init, which reads the limits, and SetFileOpenHandler
 * after it, since Init clears the handler. LogLimiter stands apart and decides whether a repeated
 * message is let through.
 */
#include "common/utils/Logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/function.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "common/utils/FileUtils.h"
#include "common/utils/UniqueFd.h"
#include "common/utils/Utf8.h"
#include "common/utils/linux/KnownFolders.h"

namespace logging = boost::log;
namespace sinks = boost::log::sinks;

namespace tqagent {

namespace {

// Indexed by the severity number, so the order and AppendHead's check for 0 to 5 belong together.
// Five letters each keep the head of a line at 46 characters.
const char* const kSeverityNames[] = {"debg2", "debug", "trace", "warng", "error", "fatal"};

BOOST_LOG_INLINE_GLOBAL_LOGGER_DEFAULT(sTqaLogger, logging::sources::wseverity_logger_mt<Logger::SeverityLevel>)

void AppendUtf8(std::string& out, uint32_t c) {
  // Surrogates and numbers past U+10FFFF have no UTF-8 form and become U+FFFD. U+20AC, for
  // example, takes the three-byte branch and gives E2 82 AC.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Time, thread and severity: everything of a line before its message.
void AppendHead(std::string& out, const boost::posix_time::ptime* t, uint32_t threadId, int severity) {
  char buf[96];
  int n = 0;
  if (t) {
    const auto date = t->date();
    const auto time = t->time_of_day();
    // The length of a tick depends on how Boost.Date_Time is configured, hence the scaling of the
    // fraction to microseconds.
    n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", static_cast<int>(date.year()),
                      static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(time.hours()),
                      static_cast<int>(time.minutes()), static_cast<int>(time.seconds()),
                      static_cast<int>(time.fractional_seconds() * 1000000 / time.ticks_per_second()));
  }
  if (severity >= 0 && severity <= 5) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), " 0x%08x <%s> ", threadId,
                       kSeverityNames[severity]);
  } else {
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), " 0x%08x <%d> ", threadId, severity);
  }
  out.append(buf, static_cast<size_t>(n));
}

void AppendRecord(std::string& out, const logging::record_view& rec) {
  const auto ts = logging::extract<boost::posix_time::ptime>("TimeStamp", rec);
  const auto tid = logging::extract<uint32_t>("ThreadID", rec);
  const auto sev = logging::extract<Logger::SeverityLevel>("Severity", rec);
  // A missing attribute fails nothing: the time is left out, the thread shows as 0 and the
  // severity as trace.
  AppendHead(out, ts.get_ptr(), tid ? *tid : 0u, sev ? static_cast<int>(*sev) : Logger::trace);
  if (const auto message = logging::extract<std::wstring>("Message", rec)) Logger::AppendText(out, *message);
  if (const auto suffix = logging::extract<std::wstring>("Suffix", rec)) Logger::AppendText(out, *suffix);
  out += "\r\n";
}

// Called on the logging thread that opens a file.
std::atomic<Logger::FileOpenHandler> g_fileOpenHandler{nullptr};

// Opens the log file at `path` to be written from its start: empty, 0600 whatever the umask. Owns
// nothing when the name holds what the log must not write through or into, with the reason in
// `refused`, or when the open failed otherwise (errno, `refused` left empty).
UniqueFd OpenLogFile(const std::string& path, std::string& refused) {
  // No O_TRUNC is passed: the file is emptied below, once its owner is known, so another account's
  // file keeps its contents.
  UniqueFd fd = OpenPlainFileToWrite(path, 0, 0600, refused);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (st.st_uid != ::geteuid()) {
    refused = "it belongs to uid " + std::to_string(st.st_uid);
  } else if (::ftruncate(fd.get(), 0) == 0 && ::fchmod(fd.get(), 0600) == 0) {
    return fd;
  }
  return UniqueFd();
}

// The sink's files. Boost.Log's text-file backend opens its files by name and would follow a link put
// at the next file's name; these are opened as OpenLogFile says. Boost.Log's file collector still keeps
// the closed files under their total size. Called under the sink's lock only.
class LogFileBackend : public sinks::basic_sink_backend<sinks::synchronized_feeding> {
 public:
  LogFileBackend(const boost::filesystem::path& folder, const std::string& logName, uint64_t rotationSize,
                 uint64_t maxTotalSize)
      : folder_(folder), logName_(logName), rotationSize_(rotationSize) {
    collector_ =
        sinks::file::make_collector(logging::keywords::target = folder_, logging::keywords::max_size = maxTotalSize);
    // Continues the counter after the highest one present, whatever the file's date.
    unsigned counter = 0;
    // The scan also makes the files of earlier runs known to the collector, so they count towards
    // the total size and can be removed for it.
    collector_->scan_for_files(sinks::file::scan_matching, folder_ / (logName_ + "_%Y-%m-%d_%2N.log"), &counter);
    counter_ = counter;
  }

  ~LogFileBackend() {
    if (written_ > 0) CloseFile();
  }

  void consume(const logging::record_view& rec) {
    line_.clear();
    AppendRecord(line_, rec);
    // Checked before writing, so the record that would reach the limit goes whole into the next
    // file: with a limit of 1000 and 950 bytes written, a line of 50 already changes files. A
    // record longer than the limit is still written, to a new file.
    if (file_.valid() && written_ + line_.size() >= rotationSize_) CloseFile();
    if (!file_.valid()) OpenNextFile();
    Write(line_);
  }

 private:
  static constexpr unsigned kMaxRefusedNames = 100;

  // "<name>_<local date>_<counter of two digits or more>.log"
  std::string FileName(unsigned counter) const {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char tail[64];
    std::snprintf(tail, sizeof tail, "_%04d-%02d-%02d_%02u.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  counter);
    return (folder_ / (logName_ + tail)).string();
  }

  void OpenNextFile() {
    std::vector<std::pair<std::string, std::string>> refused;
    while (!file_.valid()) {
      const std::string path = FileName(counter_);
      std::string why;
      UniqueFd fd = OpenLogFile(path, why);
      // Neither a descriptor nor a reason means a system error. errno is copied first, as building
      // the message could change it.
      if (!fd.valid() && why.empty()) {
        const int err = errno;
        throw std::system_error(err, std::generic_category(), "Cannot open the log file " + path);
      }
      // Refused names use up their number too, so the next try takes another one. After a system
      // error the number stays, and the next record tries it again.
      ++counter_;
      if (!fd.valid()) {
        refused.emplace_back(path, why);
        if (refused.size() == kMaxRefusedNames)
          throw std::runtime_error("No log file can be made in " + folder_.string());
        continue;
      }
      file_ = std::move(fd);
      fileName_ = path;
      written_ = 0;
    }
    // Read without g_sinkMutex, hence the atomic and the local copy: the pointer tested is the one
    // called.
    if (const Logger::FileOpenHandler handler = g_fileOpenHandler) {
      std::ostringstream head;
      handler(head);
      // The handler's text goes in as it is, without AppendText's escapes, and counts towards the
      // file's size.
      Write(head.str());
    }
    // These lines are built by hand because a log statement here would lead back into this sink
    // while line_ still holds the record waiting to be written.
    std::string lines;
    for (const auto& [path, why] : refused) {
      const boost::posix_time::ptime now = boost::posix_time::microsec_clock::local_time();
      AppendHead(lines, &now, GetCurrentThreadId(), Logger::warng);
      Logger::AppendText(lines, FromUtf8(Logger::SourcePrefix(__FILE__, __LINE__) + "The log file " + path +
                                         " is not used: " + why + ". The log goes on in " + fileName_ + "."));
      lines += "\r\n";
    }
    Write(lines);
  }

  void CloseFile() {
    file_.Reset();
    try {
      // The collector deletes its oldest files when the total would pass the limit. The descriptor
      // is closed by then, and its being invalid makes consume open the next file.
      collector_->store_file(fileName_);
    } catch (const std::exception&) {
      // The file stays; only its removal by the total size is lost.
    }
    written_ = 0;
  }

  // A failed write loses its record, as a file's stream would.
  void Write(const std::string& bytes) {
    size_t done = 0;
    // write may take only a part, so the loop goes on from `done`. written_ grows by what reached
    // the file, also when the rest of a record is lost.
    while (done < bytes.size()) {
      const ssize_t n = ::write(file_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
      written_ += static_cast<uint64_t>(n);
    }
  }

  const boost::filesystem::path folder_;
  const std::string logName_;
  const uint64_t rotationSize_;
  boost::shared_ptr<sinks::file::collector> collector_;
  unsigned counter_ = 0;
  UniqueFd file_;
  std::string fileName_;
  uint64_t written_ = 0;
  // Every record is formatted here, in place: no allocation once it has grown to the longest one.
  std::string line_;
};

using FileSink = sinks::synchronous_sink<LogFileBackend>;

std::mutex g_sinkMutex;
boost::shared_ptr<FileSink> g_sink;
std::wstring g_logDirectory;
uint64_t g_rotationSize = 10ULL * 1024 * 1024;
uint64_t g_maxTotalSize = 50ULL * 1024 * 1024;

}  // namespace

namespace Logger {

std::atomic<int32_t> DebugLevel{0};

void AppendText(std::string& out, std::wstring_view text) {
  const wchar_t* p = text.data();
  const wchar_t* const end = p + text.size();
  while (p != end) {
    // Most of a record is printable ASCII, copied as it is.
    for (; p != end && *p >= 0x20 && *p < 0x7F; ++p) out += static_cast<char>(*p);
    if (p == end) break;
    const wchar_t wc = *p++;
    const auto c = static_cast<uint32_t>(wc);
    char escaped[8];
    // Tested before the escapes, since this is the one character that starts a new line in the
    // file. A '\n' in the text becomes a backslash and an n, so logged data cannot pass for
    // further records.
    if (wc == kLineBreak) {
      out += "\r\n";
    } else if (c == '\t') {
      out += '\t';
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
      out += escaped;
    } else {
      AppendUtf8(out, c);
    }
  }
}

void SetFileLimits(uint64_t rotationSize, uint64_t maxTotalSize) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_rotationSize = rotationSize;
  g_maxTotalSize = maxTotalSize;
}

void Init(const std::wstring& logDirectory, const std::wstring& logName) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_logDirectory = logDirectory;
  g_fileOpenHandler = nullptr;
  CreatePrivateDirectories(logDirectory);

  // Opens no file yet, only at the first record, so a handler set after Init and before that
  // record still writes the head of the first file.
  auto backend = boost::make_shared<LogFileBackend>(boost::filesystem::path(ToUtf8(logDirectory)), ToUtf8(logName),
                                                    g_rotationSize, g_maxTotalSize);
  auto sink = boost::make_shared<FileSink>(backend);

  auto core = logging::core::get();
  // The old sink leaves the core only after the new one has been built, so an exception on the way
  // leaves the old one at work.
  if (g_sink) core->remove_sink(g_sink);
  core->add_sink(sink);
  // AppendRecord extracts these by name and exact type (ptime and uint32_t). At a second Init the
  // names exist already and Boost.Log keeps the first attributes.
  core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
  core->add_global_attribute("ThreadID", logging::attributes::make_function(&GetCurrentThreadId));
  g_sink = sink;
}

void Shutdown() {
  boost::shared_ptr<FileSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    // Swapped out under the lock, so of two calls at once only one gets the sink. The backend's
    // destructor closes the file when the last pointer to the sink goes.
    sink.swap(g_sink);
  }
  if (!sink) return;
  logging::core::get()->remove_sink(sink);
  sink->flush();
}

void SetFileOpenHandler(FileOpenHandler handler) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  // Without a sink the handler is dropped, not kept for a later Init, and null does not clear one
  // that is set.
  if (!handler || !g_sink) return;
  g_fileOpenHandler = handler;
}

std::wstring GetLogDirectory() {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  return g_logDirectory;
}

// Gives 21 characters for any line number: the name up to its first dot, cut or padded to fit.
// "ConfigurationManager.cpp" at 1234 keeps 14 letters: "ConfigurationM:1234| ". After AppendHead's
// 46 characters the message begins at column 67, HintedMessage::kMessageColumn, so these widths
// must change together.
std::string SourcePrefix(const char* file, int line) {
  std::string name(file);
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const size_t dot = name.find('.');
  if (dot != std::string::npos) name.erase(dot);
  const std::string number = std::to_string(line);
  const size_t keep = number.size() >= 18 ? 0 : 18 - number.size();
  if (name.size() > keep) name.resize(keep);
  std::string out = name + ":" + number;
  if (out.size() < 19) out.append(19 - out.size(), ' ');
  out += "| ";
  return out;
}

void Write(int severity, const std::wstring& message, const std::wstring& suffix) {
  auto& logger = sTqaLogger::get();
  logging::record rec = logger.open_record(logging::keywords::severity = static_cast<SeverityLevel>(severity));
  // An empty record means that Boost.Log's filtering turned the statement down.
  if (!rec) return;
  if (!suffix.empty()) {
    // Kept apart from the message, so that AppendRecord can put it after the text, whatever that
    // ends with.
    rec.attribute_values().insert("Suffix", logging::attributes::make_attribute_value(suffix));
  }
  logging::wrecord_ostream strm(rec);
  strm << message;
  // Text still in the stream's buffer would be missing from the record once it is pushed.
  strm.flush();
  logger.push_record(std::move(rec));
}

}  // namespace Logger

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// From the steady clock, so setting the system time neither stretches nor cuts the periods of
// HostNameCache and LogLimiter.
int64_t MonotonicNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {
std::wostringstream& StreamIn(unsigned char* room) {
  // The room is raw bytes in which placement new made the stream; launder turns their address into
  // a valid pointer to that object.
  return *std::launder(reinterpret_cast<std::wostringstream*>(room));
}
}  // namespace

LogRecord::LogRecord(int severity, const char* file, int line, std::wstring suffix)
    : severity_(severity), suffix_(std::move(suffix)) {
  static_assert(
      sizeof(std::wostringstream) <= kStreamBytes && alignof(std::wostringstream) <= alignof(std::max_align_t),
      "LogRecord's room does not hold its stream");
  new (stream_) std::wostringstream();
  StreamIn(stream_) << FromUtf8(Logger::SourcePrefix(file, line));
}

LogRecord::~LogRecord() {
  try {
    Logger::Write(severity_, StreamIn(stream_).str(), suffix_);
  } catch (...) {
    // A log statement never throws into its caller.
  }
  // Placement new leaves the end of the object to its owner, so the stream is destroyed by hand,
  // after its text was taken and also when logging threw.
  StreamIn(stream_).~basic_ostringstream();
}

std::wostream& LogRecord::stream() { return StreamIn(stream_); }

namespace {
constexpr int64_t kLimiterWindowNs = 30LL * 1000 * 1000 * 1000;

std::atomic<int64_t (*)()> g_limiterClock{nullptr};

int64_t LimiterNowNs() {
  const auto clock = g_limiterClock.load(std::memory_order_relaxed);
  return clock ? clock() : MonotonicNowNs();
}
}  // namespace

void SetLogLimiterClockForTests(int64_t (*now)()) { g_limiterClock = now; }

LogLimiter::LogLimiter() : LogLimiter(LimiterNowNs()) {}
LogLimiter::LogLimiter(int64_t nowNs) : deadline_(nowNs + kLimiterWindowNs) {}

bool LogLimiter::Check(std::wstring& suffix) { return Check(suffix, LimiterNowNs()); }

// Lets two messages through per window, then only one report per window. Say a message at 0 s
// opens a window: it is logged, one at 5 s is logged with the notice, those at 10 and 20 s are
// only counted, and one at 40 s is logged with "2 messages like this suppressed" and moves the
// deadline to 70 s. One at 80 s finds nothing counted, ends the suppression and is logged plainly.
bool LogLimiter::Check(std::wstring& suffix, int64_t now) {
  // Any debug level but 0 turns the limiting off, and such messages are not counted.
  if (Logger::DebugLevel.load(std::memory_order_relaxed) != 0) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!suppressing_) {
    if (deadline_ < now) {
      count_ = 0;
      deadline_ = now + kLimiterWindowNs;
    }
    if (++count_ >= 2) {
      count_ = 0;
      suffix += L" \t[Suppressing further messages like this]";
      suppressing_ = true;
    }
    return true;
  }
  if (now <= deadline_) {
    ++count_;
    return false;
  }
  if (count_ > 0) {
    suffix = L" \t[" + std::to_wstring(count_) + L" messages like this suppressed since last output]";
    count_ = 0;
  } else {
    suppressing_ = false;
    // This message is the first of the new window, so the next one within it starts the
    // suppression again.
    count_ = 1;
  }
  deadline_ = now + kLimiterWindowNs;
  return true;
}

// The name is set only when a thread reports itself; for another thread's id just the log line is
// written. A longer name is cut because pthread_setname_np would refuse it.
void LogThreadStart(const std::string& name, uint32_t threadId) {
  // Named for top -H, perf and gdb; the kernel keeps 15 bytes.
  if (threadId == GetCurrentThreadId()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  char id[16];
  std::snprintf(id, sizeof id, "%08x", threadId);
  TQ_LOG(trace) << L"Thread \"" << FromUtf8(name) << L"\" has id 0x" << id;
}

}  // namespace tqagent
