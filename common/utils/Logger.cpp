#include "common/utils/Logger.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/locale/generator.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/function.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <new>
#include <sstream>

#include "common/utils/Utf8.h"
#include "common/utils/linux/KnownFolders.h"

namespace logging = boost::log;
namespace sinks = boost::log::sinks;

namespace tqagent {

namespace {

using FileSink = sinks::synchronous_sink<sinks::text_file_backend>;

const char* const kSeverityNames[] = {"debg2", "debug", "trace", "warng", "error", "fatal"};

std::mutex g_sinkMutex;
boost::shared_ptr<FileSink> g_sink;
// Called on the logging thread that opens a file.
std::atomic<Logger::FileOpenHandler> g_fileOpenHandler{nullptr};
std::wstring g_logDirectory;
uint64_t g_rotationSize = 10ULL * 1024 * 1024;
uint64_t g_maxTotalSize = 50ULL * 1024 * 1024;

BOOST_LOG_INLINE_GLOBAL_LOGGER_DEFAULT(sTqaLogger, logging::sources::wseverity_logger_mt<Logger::SeverityLevel>)

void AppendTimeStamp(std::string& out, const boost::posix_time::ptime& t) {
  const auto date = t.date();
  const auto time = t.time_of_day();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", static_cast<int>(date.year()),
                static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(time.hours()),
                static_cast<int>(time.minutes()), static_cast<int>(time.seconds()),
                static_cast<int>(time.fractional_seconds() * 1000000 / time.ticks_per_second()));
  out += buf;
}

void AppendUtf8(std::string& out, uint32_t c) {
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

void FormatRecord(const logging::record_view& rec, logging::formatting_ostream& strm) {
  std::string line;
  line.reserve(128);
  if (auto ts = logging::extract<boost::posix_time::ptime>("TimeStamp", rec)) AppendTimeStamp(line, *ts);
  char buf[48];
  const auto tid = logging::extract<uint32_t>("ThreadID", rec);
  const auto sev = logging::extract<Logger::SeverityLevel>("Severity", rec);
  const int severity = sev ? static_cast<int>(*sev) : Logger::trace;
  if (severity >= 0 && severity <= 5) {
    std::snprintf(buf, sizeof buf, " 0x%08x <%s> ", tid ? *tid : 0u, kSeverityNames[severity]);
  } else {
    std::snprintf(buf, sizeof buf, " 0x%08x <%d> ", tid ? *tid : 0u, severity);
  }
  line += buf;
  if (const auto message = logging::extract<std::wstring>("Message", rec)) Logger::AppendText(line, *message);
  if (const auto suffix = logging::extract<std::wstring>("Suffix", rec)) Logger::AppendText(line, *suffix);
  line += "\r\n";
  strm << line;
}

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
  const std::filesystem::path dir(ToUtf8(logDirectory));
  CreatePrivateDirectories(logDirectory);

  const boost::filesystem::path bdir(dir.string());
  auto backend = boost::make_shared<sinks::text_file_backend>(
      logging::keywords::file_name = bdir / (ToUtf8(logName) + "_%Y-%m-%d_%2N.log"),
      logging::keywords::rotation_size = g_rotationSize,
      logging::keywords::open_mode = std::ios_base::out | std::ios_base::trunc, logging::keywords::auto_flush = true,
      logging::keywords::auto_newline_mode = sinks::disabled_auto_newline);
  auto collector =
      sinks::file::make_collector(logging::keywords::target = bdir, logging::keywords::max_size = g_maxTotalSize);
  backend->set_file_collector(collector);
  const sinks::text_file_backend* files = backend.get();
  backend->set_open_handler([files](std::ostream& file) {
    // The program's own, whatever the umask.
    ::chmod(files->get_current_file_name().c_str(), 0600);
    if (const Logger::FileOpenHandler handler = g_fileOpenHandler) handler(file);
  });
  // Continues the counter after the highest one present, whatever the file's date.
  backend->scan_for_files(sinks::file::scan_matching, true);

  auto sink = boost::make_shared<FileSink>(backend);
  sink->set_formatter(&FormatRecord);
  sink->imbue(boost::locale::generator()("C.UTF-8"));

  auto core = logging::core::get();
  if (g_sink) core->remove_sink(g_sink);
  core->add_sink(sink);
  core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
  core->add_global_attribute("ThreadID", logging::attributes::make_function(&GetCurrentThreadId));
  g_sink = sink;
}

void Shutdown() {
  boost::shared_ptr<FileSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    sink.swap(g_sink);
  }
  if (!sink) return;
  logging::core::get()->remove_sink(sink);
  sink->flush();
}

void SetFileOpenHandler(FileOpenHandler handler) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  if (!handler || !g_sink) return;
  g_fileOpenHandler = handler;
}

std::wstring GetLogDirectory() {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  return g_logDirectory;
}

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
  if (!rec) return;
  if (!suffix.empty()) {
    rec.attribute_values().insert("Suffix", logging::attributes::make_attribute_value(suffix));
  }
  logging::wrecord_ostream strm(rec);
  strm << message;
  strm.flush();
  logger.push_record(std::move(rec));
}

}  // namespace Logger

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

int64_t MonotonicNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {
std::wostringstream& StreamIn(unsigned char* room) {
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
  StreamIn(stream_).~basic_ostringstream();
}

std::wostream& LogRecord::stream() { return StreamIn(stream_); }

namespace {
constexpr int64_t kLimiterWindowNs = 30LL * 1000 * 1000 * 1000;
}

LogLimiter::LogLimiter() : LogLimiter(MonotonicNowNs()) {}
LogLimiter::LogLimiter(int64_t nowNs) : deadline_(nowNs + kLimiterWindowNs) {}

bool LogLimiter::Check(std::wstring& suffix) { return Check(suffix, MonotonicNowNs()); }

bool LogLimiter::Check(std::wstring& suffix, int64_t now) {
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
    count_ = 1;
  }
  deadline_ = now + kLimiterWindowNs;
  return true;
}

void LogThreadStart(const std::string& name, uint32_t threadId) {
  // Named for top -H, perf and gdb; the kernel keeps 15 bytes.
  if (threadId == GetCurrentThreadId()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  char id[16];
  std::snprintf(id, sizeof id, "%08x", threadId);
  TQ_LOG(trace) << L"Thread \"" << FromUtf8(name) << L"\" has id 0x" << id;
}

}  // namespace tqagent
