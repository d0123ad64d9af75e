/*
 * Keeps the script sessions in step with the configuration and ends them in escalating steps. Each
 * configuration is read into a map of wanted channels, from which sessions are updated in place,
 * removed or created, all under `mutex_`. OnStart hands the sessions their queue and then launches
 * the workers that run their handlers on one shared I/O context. Stopping goes the other way:
 * sessions end while the workers still serve them, then the workers are joined and the context is
 * made ready for another start. A non-null `queue_` marks the started state.
 */
#include "common/scriptlog/ScriptLogCollector.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/core/Config.h"
#include "common/core/MarkerLimit.h"
#include "common/scriptlog/ScriptLogSession.h"
#include "common/scriptlog/ScriptTrust.h"
#include "common/storage/DbStorage.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

constexpr const wchar_t* kKind = L"scriptlog";
constexpr ConfigBoolKey kEnabled{L"scriptlog", L"enabled", true, ConfigKeyMode::Quiet};

// One step of stopping a session; a failure is logged and the next session goes on.
template <class Step>
void Guarded(const ScriptLogSession& session, const wchar_t* action, const wchar_t* after, const Step& step) {
  try {
    step();
  } catch (const std::exception& e) {
    // `after` joins the script's name to the reason: action "get" with " script state: " reads as
    // "get", the script, "script state:" and the exception's text.
    TQ_LOG(error) << L"Caught exception while trying to " << action << L" " << Quoted(session.GetScript()) << after
                  << FromUtf8(e.what());
  }
}

// The server may set `script`: only a name inside the scripts folder is taken. "\" separates
// elements as "/" does, so that a name written for another system cannot climb out either.
void CheckScriptName(const std::wstring& script, const std::wstring& scriptsFolder) {
  // A drive letter is refused even without a separator after it, so "C:run.cmd" fails like
  // "C:\run.cmd".
  const bool drive = script.size() >= 2 && script[1] == L':' &&
                     ((script[0] >= L'A' && script[0] <= L'Z') || (script[0] >= L'a' && script[0] <= L'z'));
  if (script[0] == L'/' || script[0] == L'\\' || drive) {
    throw std::runtime_error("'script' option should specify path relative to \"" + ToUtf8(scriptsFolder) +
                             "\" directory.");
  }
  size_t begin = 0;
  // Compares whole elements, so "..x" passes while "a/../b" fails at its second element (begin 2,
  // end 4). After the last element `begin` becomes size + 1, which ends the loop; a trailing
  // separator leaves one empty element at `begin` == size, where compare is still valid.
  while (begin <= script.size()) {
    size_t end = script.find_first_of(L"/\\", begin);
    if (end == std::wstring::npos) end = script.size();
    if (script.compare(begin, end - begin, L"..") == 0) {
      throw std::runtime_error("'script' options could not contain traverse to parent directory elements (\"..\").");
    }
    begin = end + 1;
  }
}

}  // namespace

// Keeps the Asio types out of the header. The context comes first because the strand and the work
// guard refer to it and must be destroyed before it.
struct ScriptLogCollector::Io {
  boost::asio::io_context context;
  // Serialises the launch timers of all sessions.
  ScriptLogSession::Strand strand{context.get_executor()};
  // Keeps the workers in the run loop between start and stop.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
};

// hardware_concurrency may return 0 when the count is unknown; at least one worker is needed to
// run any handler.
ScriptLogCollector::ScriptLogCollector(const std::wstring& baseFolder, const std::wstring& dataFolder,
                                       ScriptLogTimings timings, unsigned workers)
    : scriptsFolder_(FromUtf8((boost::filesystem::path(ToUtf8(baseFolder)) / "scripts").string())),
      timings_(std::move(timings)),
      workers_(workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency())),
      trust_(std::make_shared<ScriptTrust>(
          dataFolder.empty() ? std::string()
                             : (boost::filesystem::path(ToUtf8(dataFolder)) / ScriptTrust::kMemoryFileName).string())),
      io_(std::make_unique<Io>()) {}

ScriptLogCollector::~ScriptLogCollector() {
  MutexLock lock(&mutex_);
  try {
    // Either sign of a started collector calls for the full stop, since the workers must be joined
    // before `io_` goes. Otherwise the sessions were never started here and are just released.
    if (!threads_.empty() || queue_) {
      StopRunning();
    } else {
      for (const SessionPtr& session : sessions_) session->Release();
      sessions_.clear();
    }
  } catch (const std::exception& e) {
    TQ_LOG(error) << FromUtf8(e.what());
  }
}

std::vector<ScriptLogCollector::SessionPtr> ScriptLogCollector::Sessions() {
  MutexLock lock(&mutex_);
  // A copy that shares ownership: the sessions in it stay alive after the collector drops them,
  // but the list does not follow later changes.
  return std::vector<SessionPtr>(sessions_.begin(), sessions_.end());
}

ScriptChannelConfig ScriptLogCollector::ReadChannelConfig(const Config& config, const std::wstring& name,
                                                          const EventAssemblerFactory::Tree& section) {
  ScriptChannelConfig channel;
  channel.script = config.GetString(name, ConfigKeys::ScriptlogScript);
  if (channel.script.empty()) throw std::runtime_error("'script' key is unspecified or empty.");
  CheckScriptName(channel.script, scriptsFolder_);
  // The folder that is to hold the script must exist; the script itself may come later.
  std::string relative = ToUtf8(channel.script);
  // Only this copy is rewritten, for the folder check; the channel keeps the name as configured.
  std::replace(relative.begin(), relative.end(), '\\', '/');
  // Called for its exception: canonical throws when the path does not exist. For "db/poll.sh" it
  // looks up the "db" folder under the scripts folder.
  boost::filesystem::canonical((boost::filesystem::path(ToUtf8(scriptsFolder_)) / relative).parent_path());
  channel.scriptsFolder = scriptsFolder_;

  channel.eventMarker = ToUtf8(config.GetString(name, ConfigKeys::ScriptlogEventMarker));
  // The result is dropped; a malformed marker has to fail here, while the section can still be
  // rejected alone.
  CompileMarker(channel.eventMarker);
  channel.launchInterval = std::chrono::seconds(config.GetInt(name, ConfigKeys::ScriptlogLaunchInterval));

  channel.assembler = CreateAssembler(section, Config::SectionName(kKind, name));
  return channel;
}

// Compares the wanted channels with the existing sessions in three passes: read and check the
// sections, sort out the sessions, create what is left. Removed scripts are stopped before new
// ones are created, so a channel whose script changed does not start its new session until the old
// one has been through the stop sequence.
void ScriptLogCollector::ApplyConfig(const Config& config) {
  const Config::Tree* kind = config.FindKind(kKind);
  if (!kind) {
    // A session that would not stop stays in `sessions_`, where the next stop tries it again.
    StopSessions(sessions_);
    TQ_LOG(warng) << L"Cannot find any section <" << kKind << L"> in the configuration. "
                  << L"The scriptlog collector will stay dormant.";
    return;
  }
  GetAssemblerFactory().Configure(config.GetCommonSections(kKind));

  std::map<std::wstring, ScriptChannelConfig> wanted;
  for (const auto& [name, section] : *kind) {
    const std::wstring sectionName = Config::SectionName(kKind, name);
    if (!Config::GetSectionBool(kEnabled, section, sectionName, true)) continue;
    // Counts accepted channels only: disabled sections and ones that failed their check take no
    // place, so with 100 accepted the next enabled section is ignored.
    if (wanted.size() >= kMaxSections) {
      TQ_LOG(warng) << L"Scriptlog sections count reached max supported limit " << kMaxSections
                    << L". Ignoring section [" << sectionName << L"].";
      continue;
    }
    try {
      wanted.emplace(name, ReadChannelConfig(config, name, section));
    } catch (const std::exception& e) {
      TQ_LOG(error) << L"Failed to initialize channel [" << sectionName << L"] because of improper configuration. "
                    << FromUtf8(e.what());
    }
  }

  SessionList removed;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const SessionPtr& session = *it;
    const std::wstring& name = session->GetName();
    const auto entry = wanted.find(name);
    // Reached for every session without an accepted channel: its section is gone, disabled, over
    // the limit or failed its check. A mistake in a running channel's section therefore ends its
    // script.
    if (entry == wanted.end()) {
      TQ_LOG(trace) << L"Scriptlog <" << name << L"> deleted, removing.";
      // `it++` steps to the next node before splice moves this one to the other list; without it
      // the loop would continue in `removed`.
      removed.splice(removed.end(), sessions_, it++);
    } else if (entry->second.script != session->GetScript()) {
      TQ_LOG(trace) << L"Channel [" << name << L"].script command changed. Removing old script instance.";
      TQ_LOG(debug) << L"Previous [" << name << L"].script command was " << Quoted(session->GetScript())
                    << L" changed to " << Quoted(entry->second.script);
      // The entry stays in `wanted`, so the last loop builds a fresh session under the same name.
      removed.splice(removed.end(), sessions_, it++);
    } else {
      TQ_LOG(trace) << L"Applying scriptlog channel <" << name << L"> changes.";
      session->Update(std::move(entry->second));
      // Taking the entry out leaves in `wanted` only the channels that still need a session.
      wanted.erase(entry);
      ++it;
    }
  }
  StopSessions(removed);
  // StopSessions has already released and erased the idle ones; these are the sessions that
  // outlasted it.
  for (const SessionPtr& session : removed) session->Release();
  removed.clear();

  for (auto& [name, channel] : wanted) {
    try {
      auto session =
          std::make_shared<ScriptLogSession>(io_->context, io_->strand, name, std::move(channel), timings_, trust_);
      // Listed before it is started, so a session whose start throws is still stopped with the
      // others.
      sessions_.push_back(session);
      TQ_LOG(trace) << L"Subscribed to channel <" << name << L">.";
      // Before OnStart there is no queue, and OnStart will start the stored sessions itself.
      if (queue_) session->Start(queue_);
    } catch (const std::exception& e) {
      TQ_LOG(error) << L"Failed to initialize channel <" << Config::SectionName(kKind, name) << L">" << L". "
                    << FromUtf8(e.what());
    }
  }
}

void ScriptLogCollector::StopSessions(SessionList& sessions) {
  // All sessions are told to end before any waiting, so that they share one reaping budget instead
  // of using one each.
  for (const SessionPtr& session : sessions) {
    Guarded(*session, L"stop", L": ", [&] { session->Terminate(); });
  }
  if (ReapIdleSessions(sessions)) return;
  for (const SessionPtr& session : sessions) {
    Guarded(*session, L"kill", L": ", [&] {
      // The script may have ended since the last look.
      if (!session->IsBusy()) return;
      TQ_LOG(debug) << L"Killing script " << Quoted(session->GetScript()) << L".";
      session->Kill();
    });
  }
  if (ReapIdleSessions(sessions)) return;
  for (const SessionPtr& session : sessions) {
    Guarded(*session, L"get", L" script state: ", [&] {
      if (!session->IsBusy()) return;
      TQ_LOG(error) << L"Can't terminate the script " << Quoted(session->GetScript()) << L".";
    });
  }
}

bool ScriptLogCollector::ReapIdleSessions(SessionList& sessions) {
  // A steady clock, so that setting the system time neither shortens nor stretches the budget.
  const auto start = std::chrono::steady_clock::now();
  auto pause = timings_.reapFirstPause;
  while (!sessions.empty()) {
    for (auto it = sessions.begin(); it != sessions.end();) {
      bool idle = false;
      // If the query throws, `idle` stays false and the session is kept as busy.
      Guarded(**it, L"get", L" script state: ", [&] { idle = !(*it)->IsBusy(); });
      if (idle) {
        (*it)->Release();
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
    // Checked after a pass, so even a spent budget gets one look. With the default periods the
    // pauses run 25, 50, 100, then 200 ms; the pass near 1975 ms still sleeps, and the last one
    // comes near 2175 ms.
    if (sessions.empty() || std::chrono::steady_clock::now() - start > timings_.reapBudget) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, timings_.reapLongestPause);
  }
  return sessions.empty();
}

void ScriptLogCollector::OnConfigure(const Config& config) {
  MutexLock lock(&mutex_);
  ApplyConfig(config);
}

bool ScriptLogCollector::OnReconfigure(const Config& config) {
  MutexLock lock(&mutex_);
  ApplyConfig(config);
  return true;
}

void ScriptLogCollector::OnStart(EventQueue* queue) {
  MutexLock lock(&mutex_);
  queue_ = queue;
  for (const SessionPtr& session : sessions_) {
    try {
      session->Start(queue);
    } catch (const std::exception& e) {
      TQ_LOG(error) << L"ScriptLogCollection start error: " << FromUtf8(e.what());
    }
  }
  // Must exist before the workers: run() returns at once when the context has no work, as with no
  // sessions configured.
  io_->work.emplace(io_->context.get_executor());
  for (unsigned i = 0; i < workers_; ++i) threads_.push_back(std::make_unique<boost::thread>([this] { ThreadRun(); }));
}

void ScriptLogCollector::OnStop() {
  MutexLock lock(&mutex_);
  StopRunning();
}

// Runs under the mutex, joins included; that cannot deadlock because the workers never take it. It
// leaves no sessions behind, so a later start has something to run only after a configuration has
// been applied again.
void ScriptLogCollector::StopRunning() {
  TQ_LOG(trace) << L"Terminating all scripts";
  StopSessions(sessions_);
  if (!sessions_.empty()) {
    TQ_LOG(error) << L"Some scripts still running. Destroying sessions.";
    for (const SessionPtr& session : sessions_) session->Release();
    sessions_.clear();
  }
  // Without this the workers would stay in run() and the joins below would never return.
  io_->work.reset();
  TQ_LOG(trace) << L"Waiting for script log threads join.";
  for (const auto& thread : threads_) thread->join();
  threads_.clear();
  // A context that ran out of work counts as stopped, and run() would return immediately on the
  // next start.
  io_->context.restart();
  queue_ = nullptr;
}

void ScriptLogCollector::ThreadRun() {
  LogThreadStart("ScriptLogCollector", GetCurrentThreadId());
  try {
    io_->context.run();
  } catch (const boost::thread_interrupted&) {
    TQ_LOG(warng) << L"ScriptLogCollector::ThreadRun interrupted";
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"ScriptLogCollector::ThreadRun caught exception: " << FromUtf8(e.what());
  }
  TQ_LOG(trace) << L"ScriptLogCollector thread exited.";
}

// Works from the configuration alone and needs no lock. An enabled section keeps its bookmark even
// if its channel was rejected or ignored over the limit; with no scriptlog sections, every row of
// this collector is selected.
void ScriptLogCollector::CleanupBookmarks(const Config& config, DbStorage& storage) {
  std::vector<std::string> kept;
  if (const Config::Tree* kind = config.FindKind(kKind)) {
    for (const auto& [name, section] : *kind) {
      if (Config::GetSectionBool(kEnabled, section, Config::SectionName(kKind, name), false))
        kept.push_back(ToUtf8(name));
    }
  }
  const std::string collectorId = ScriptLogSession::kCollectorId;
  storage.CleanupBookmarks([&](const Bookmark& row) {
    // The collector's id is tested too, because the storage may hold other collectors' rows under
    // the same section name.
    return row.collectorid == collectorId && std::find(kept.begin(), kept.end(), row.sectionid) == kept.end();
  });
}

}  // namespace tqagent
