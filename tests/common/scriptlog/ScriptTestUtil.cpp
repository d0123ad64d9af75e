/*
 * Supports the script-output tests with shell scripts, process checks, an event database and I/O
 * threads. Scripts leave their process numbers in files that PidsIn parses, and AllGone polls
 * those processes through /proc until none is left. EventSink moves what its queue delivers into a
 * list of its own, so each look at the results also takes in what has arrived since. IoThreads
 * works between Start and Join, and can be started again after a Join.
 */
#include "tests/common/scriptlog/ScriptTestUtil.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/core/Event.h"
#include "common/utils/Utf8.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace fs = std::filesystem;

namespace tqtest {

void WriteScript(const fs::path& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

bool ProcessAlive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the one that ends it. The state letter is two characters on: in "12 (a) b) Z 1" that is Z.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool AllGone(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        for (pid_t pid : pids) {
          if (ProcessAlive(pid)) return false;
        }
        return true;
      },
      timeout);
}

std::vector<pid_t> PidsIn(const fs::path& file) {
  std::vector<pid_t> pids;
  std::istringstream in(ReadFile(file));
  std::string line;
  while (std::getline(in, line)) {
    // A line that was read up to the end of the file has no line feed. From "123\n45" only 123 is
    // returned, since 45 may be the start of a longer number.
    if (in.eof()) break;  // not ended by a line feed yet
    if (!line.empty()) pids.push_back(static_cast<pid_t>(std::stol(line)));
  }
  return pids;
}

std::wstring W(const fs::path& p) { return tqagent::FromUtf8(p.string()); }

tqagent::ScriptLogTimings FastTimings() {
  tqagent::ScriptLogTimings t;
  t.readDeadline = std::chrono::milliseconds(100);
  t.exitWait = std::chrono::milliseconds(500);
  t.releaseBudget = std::chrono::milliseconds(300);
  t.releasePoll = std::chrono::milliseconds(5);
  t.reapFirstPause = std::chrono::milliseconds(5);
  t.reapLongestPause = std::chrono::milliseconds(50);
  t.reapBudget = std::chrono::milliseconds(300);
  t.gateStep = std::chrono::milliseconds(20);
  return t;
}

namespace {
const fs::path& Created(const fs::path& folder) {
  fs::create_directories(folder);
  return folder;
}
}  // namespace

EventSink::EventSink(const fs::path& folder)
    : storage_(std::make_shared<tqagent::DbStorage>(W(Created(folder)))),
      stats_(std::make_shared<tqagent::EventStats>(60000, 5000)) {
  storage_->Init();
  queue_ = std::make_unique<tqagent::EventQueue>(storage_, stats_, &gate_);
}

EventSink::~EventSink() = default;

const std::vector<tqagent::Event::Ptr>& EventSink::Events() {
  while (tqagent::Event::Ptr event = queue_->GetEvent()) events_.push_back(std::move(event));
  return events_;
}

std::vector<std::string> EventSink::Texts() {
  std::vector<std::string> out;
  for (const auto& e : Events()) out.push_back(e->GetText());
  return out;
}

bool EventSink::WaitForTexts(size_t count, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return Events().size() >= count; }, timeout);
}

std::string EventSink::LastLaunch(const std::string& section) {
  return queue_->GetBookmark(tqagent::BookmarkKey("scriptlog", section, "last_launch_time"));
}

IoThreads::IoThreads(unsigned count) : count_(count) {}

IoThreads::~IoThreads() { Join(); }

void IoThreads::Start() {
  // Without this guard run() would return at once while the context has no work, and the threads
  // would end before a session posts any.
  work_.emplace(io.get_executor());
  for (unsigned i = 0; i < count_; ++i) threads_.emplace_back([this] { io.run(); });
}

void IoThreads::Join() {
  work_.reset();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // run() leaves the context stopped when it runs out of work; a later Start() needs this reset to
  // run handlers again.
  io.restart();
}

void FinishesWithin(std::chrono::milliseconds timeout, const char* what, const std::function<void()>& fn) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread runner([&] {
    fn();
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    done.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  if (!done.wait_for(lock, timeout, [&] { return finished; })) {
    std::fprintf(stderr, "%s did not finish in time\n", what);
    std::fflush(stderr);
    // The thread still uses the locals of this frame and cannot be stopped, so the function must
    // not return; _exit ends the process without running destructors.
    _exit(1);
  }
  lock.unlock();
  runner.join();
}

}  // namespace tqtest
