// Process-wide logger. Kept free of Boost.Log and string-stream headers: every file includes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace tqagent {

namespace Logger {

enum SeverityLevel { debg2 = 0, debug = 1, trace = 2, warng = 3, error = 4, fatal = 5 };

// 0, 1 or 2; set from [logging] debug_level each time the configuration is applied.
extern std::atomic<int32_t> DebugLevel;

inline bool IsEnabled(int severity) {
  if (severity >= trace) return true;
  const int32_t level = DebugLevel.load(std::memory_order_relaxed);
  return severity == debug ? level != 0 : level > 1;
}

// The program's own line break inside a record (the status report's lines, a hint under a value): it
// ends a line of the log file. Every other control character that a record carries is escaped, as
// AppendText says, so that no text from outside (a file name, a server's reply, a configuration
// value) can start a line of its own. Beyond every Unicode code point: no decoded text holds it.
constexpr wchar_t kLineBreak = static_cast<wchar_t>(0x7FFF000A);

// Appends `text` as the log file holds it: UTF-8, kLineBreak as CR LF, a line feed as \n, the other
// C0 controls and DEL as \xNN, the C1 controls and the Unicode line and paragraph separators as \uNNNN
// (all readers' line ends among them); a tab stays a tab.
void AppendText(std::string& out, std::wstring_view text);

// Writes a new log file's first lines.
using FileOpenHandler = void (*)(std::ostream&);

// Makes the folder (mode 0700) when missing; log files are made 0600, and only where the name is free
// or holds a plain file of the program's own with one name: a link, a FIFO or another account's file
// at a log file's name is left alone and the log goes on in the next name, with a warning. Throws
// when the folder cannot be created or the sink cannot be built.
void Init(const std::wstring& logDirectory, const std::wstring& logName);
void Shutdown();

// Rotation size and total size kept of the files that the next Init opens
// (10 MiB and 50 MiB unless a test changes them).
void SetFileLimits(uint64_t rotationSize, uint64_t maxTotalSize);
void SetFileOpenHandler(FileOpenHandler handler);
std::wstring GetLogDirectory();

// "Name:123" padded to 19 characters, then "| ".
std::string SourcePrefix(const char* file, int line);

// Writes one finished record (message already carries its prefix).
void Write(int severity, const std::wstring& message, const std::wstring& suffix = std::wstring());

}  // namespace Logger

// Identifier of the calling thread as the logs show it.
uint32_t GetCurrentThreadId();

// One logging statement: collects the message, writes it when destroyed.
class LogRecord {
 public:
  LogRecord(int severity, const char* file, int line, std::wstring suffix = std::wstring());
  ~LogRecord();
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;
  std::wostream& stream();

 private:
  // Room for the std::wostringstream that collects the message, made in place (Logger.cpp checks
  // that it fits): no allocation for it, and no <sstream> in every file.
  static constexpr size_t kStreamBytes = 512;

  int severity_;
  std::wstring suffix_;
  alignas(std::max_align_t) unsigned char stream_[kStreamBytes];
};

// Repeat suppressor of one logging statement (a function-local static).
class LogLimiter {
 public:
  LogLimiter();
  explicit LogLimiter(int64_t nowNs);
  bool Check(std::wstring& suffix);
  bool Check(std::wstring& suffix, int64_t nowNs);  // clock injected by tests

 private:
  std::mutex mutex_;
  bool suppressing_ = false;
  uint32_t count_ = 0;
  int64_t deadline_;
};

int64_t MonotonicNowNs();

// Tests: the clock of every LogLimiter that is not given one (nullptr: the monotonic clock).
void SetLogLimiterClockForTests(int64_t (*now)());

void LogThreadStart(const std::string& name, uint32_t threadId);

}  // namespace tqagent

#define TQ_LOG(sev)                                            \
  if (!::tqagent::Logger::IsEnabled(::tqagent::Logger::sev)) { \
  } else                                                       \
    ::tqagent::LogRecord(::tqagent::Logger::sev, __FILE__, __LINE__).stream()

// For statements that can repeat at a high rate: one limiter per statement.
#define TQ_LOG_LIMITED(sev)                                                         \
  if (!::tqagent::Logger::IsEnabled(::tqagent::Logger::sev)) {                      \
  } else if (static ::tqagent::LogLimiter tq_log_limiter_; false) {                 \
  } else if (std::wstring tq_log_suffix_; !tq_log_limiter_.Check(tq_log_suffix_)) { \
  } else                                                                            \
    ::tqagent::LogRecord(::tqagent::Logger::sev, __FILE__, __LINE__, std::move(tq_log_suffix_)).stream()
