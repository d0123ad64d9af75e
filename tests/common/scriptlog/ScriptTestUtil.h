// Helpers of the script-output tests: scripts in a temporary folder, process checks, a real event
// database with its queue, and I/O threads for sessions driven without their collector.
#pragma once

#include <sys/types.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/core/Event.h"
#include "common/core/EventStats.h"
#include "common/scriptlog/ScriptChannelConfig.h"
#include "common/storage/DbStorage.h"
#include "common/storage/EventQueue.h"
#include "common/utils/CollectionGate.h"

namespace tqtest {

// An executable shell script: "#!/bin/sh" and the body.
void WriteScript(const std::filesystem::path& path, const std::string& body);
// The process exists and has not ended (a zombie counts as ended).
bool ProcessAlive(pid_t pid);
// Waits until none of the processes is alive.
bool AllGone(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Numbers written one a line by scripts (echo $$ > file); empty until the file holds a whole line.
std::vector<pid_t> PidsIn(const std::filesystem::path& file);
std::wstring W(const std::filesystem::path& p);

// Short periods, so that stopping a script that ignores SIGTERM takes well under a second.
tqagent::ScriptLogTimings FastTimings();

// A real event database in a folder, its queue and the collection gate.
class EventSink {
 public:
  explicit EventSink(const std::filesystem::path& folder);
  ~EventSink();

  tqagent::EventQueue& Queue() { return *queue_; }
  tqagent::DbStorage& Storage() { return *storage_; }
  tqagent::CollectionGate& Gate() { return gate_; }
  // Every event delivered so far, in order (read from the queue, which keeps them).
  const std::vector<tqagent::Event::Ptr>& Events();
  std::vector<std::string> Texts();
  bool WaitForTexts(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  std::string LastLaunch(const std::string& section);

 private:
  tqagent::CollectionGate gate_;
  std::shared_ptr<tqagent::DbStorage> storage_;
  std::shared_ptr<tqagent::EventStats> stats_;
  std::unique_ptr<tqagent::EventQueue> queue_;
  std::vector<tqagent::Event::Ptr> events_;
};

// The collector's I/O service, strand and worker threads, for sessions tested on their own.
class IoThreads {
 public:
  explicit IoThreads(unsigned count = 2);
  ~IoThreads();
  void Start();
  // Joins the workers once nothing is pending any more.
  void Join();

  boost::asio::io_context io;
  boost::asio::strand<boost::asio::io_context::executor_type> strand{io.get_executor()};

 private:
  unsigned count_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Runs fn on a thread of its own; a call that does not return in time ends the test program with
// the message (a hang would otherwise stall the whole suite).
void FinishesWithin(std::chrono::milliseconds timeout, const char* what, const std::function<void()>& fn);

}  // namespace tqtest
