// Provisional sink: plain file, exact line layout, no rotation yet.
#include "common/utils/Logger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/utils/Utf8.h"

namespace tqagent {

namespace {
const char* const kSeverityNames[] = {"debg2", "debug", "trace", "warng", "error", "fatal"};

std::mutex g_sinkMutex;
std::ofstream* g_sink = nullptr;
std::wstring g_logDirectory;
}  // namespace

namespace Logger {

std::atomic<int32_t> DebugLevel{0};

void Init(const std::wstring& logDirectory, const std::wstring& logName) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_logDirectory = logDirectory;
  std::filesystem::create_directories(std::filesystem::path(ToUtf8(logDirectory)));
  char date[32];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(date, sizeof date, "_%Y-%m-%d_00.log", &tm);
  delete g_sink;
  g_sink = new std::ofstream(ToUtf8(logDirectory) + "/" + ToUtf8(logName) + date, std::ios::binary | std::ios::app);
}

void Shutdown() {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  delete g_sink;
  g_sink = nullptr;
}

void SetFileOpenHandler(const FileOpenHandler&) {}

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
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  if (!g_sink) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const long micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char head[96];
  const size_t n = std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tm);
  std::string sev = severity >= 0 && severity <= 5 ? kSeverityNames[severity] : std::to_string(severity);
  char rest[64];
  std::snprintf(rest, sizeof rest, ".%06ld 0x%08x <%s> ", micros, GetCurrentThreadId(), sev.c_str());
  std::string line(head, n);
  line += rest;
  for (char c : ToUtf8(message + suffix)) {
    if (c == '\n') line += '\r';
    line += c;
  }
  line += "\r\n";
  *g_sink << line;
  g_sink->flush();
}

}  // namespace Logger

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

int64_t MonotonicNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

LogRecord::LogRecord(int severity, const char* file, int line, std::wstring suffix)
    : severity_(severity), suffix_(std::move(suffix)) {
  stream_ << FromUtf8(Logger::SourcePrefix(file, line));
}

LogRecord::~LogRecord() {
  try {
    Logger::Write(severity_, stream_.str(), suffix_);
  } catch (...) {
    // A log statement never throws into its caller.
  }
}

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
  char id[16];
  std::snprintf(id, sizeof id, "%08x", threadId);
  TQ_LOG(trace) << L"Thread \"" << FromUtf8(name) << L"\" has id 0x" << id;
}

}  // namespace tqagent
