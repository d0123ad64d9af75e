/*
 * Runs a real AgentDaemon on a temporary folder and judges it by its pass counters, its log, the
 * files it writes and the requests that local fake servers receive. TestDaemon overrides the
 * daemon's hooks to count passes and inject failures, and JournalCollector logs the calls made on
 * it. The daemon works on its own thread, so a test calls Init, then Start, and waits for a
 * counter or a log line before it checks results. Later passes are triggered by rewriting
 * tqagent.ini and calling OnConfigFileChanged. Order is proved by searching the accumulated log,
 * which makes the wording of the daemon's log lines part of what these tests pin down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/core/Config.h"
#include "common/parsers/ParserManager.h"
#include "common/storage/DbStorage.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "daemon/AgentDaemon.h"
#include "daemon/AgentParts.h"
#include "tests/support/FakeCentralServer.h"
#include "tests/support/Fifo.h"
#include "tests/support/ServerPaths.h"
#include "tests/support/SyslogSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace tqagent;
namespace fs = std::filesystem;

using tqtest::WaitFor;

using tqtest::AllLogs;

namespace {

// Positions of the texts in the log, in the order given; fails when one is missing or out of order.
::testing::AssertionResult InOrder(const std::string& log, const std::vector<std::string>& texts) {
  size_t pos = 0;
  for (const auto& text : texts) {
    const size_t found = log.find(text, pos);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "'" << text << "' missing after " << pos;
    // Going on behind the match makes a text listed twice need two occurrences: in "ab ab" the
    // texts {"ab", "ab"} are found at 0 and 3, and a third "ab" would fail.
    pos = found + text.size();
  }
  return ::testing::AssertionSuccess();
}

// Records what the daemon asks of it into the log, so that its calls can be ordered against the
// daemon's own lines.
class JournalCollector : public EventCollector {
 public:
  explicit JournalCollector(std::wstring name) : name_(std::move(name)) {}
  std::wstring GetName() const override { return name_; }
  void CleanupBookmarks(const Config&, DbStorage&) override { TQ_LOG(trace) << L"journal cleanup " << name_; }

  // Written by the daemon's calls and read by the test's thread while the daemon runs, hence
  // atomic.
  std::atomic<int> configures{0};
  std::atomic<bool> parserKnown{false};
  std::atomic<EventQueue*> queue{nullptr};

 protected:
  void OnStart(EventQueue* q) override { queue = q; }
  void OnStop() override { TQ_LOG(trace) << L"journal stop " << name_; }
  void OnConfigure(const Config&) override {
    // The lookup has to happen inside this call: asked later from the test, it would not show that
    // the parser existed before the collector was configured.
    parserKnown = ParserManager::GetParser(L"mine", L"") != nullptr;
    ++configures;
  }

 private:
  std::wstring name_;
};

class TestDaemon : public AgentDaemon {
 public:
  // The default factory adds no collectors. The log goes to "log" below the data folder, which is
  // where the fixture's Log() reads it.
  explicit TestDaemon(
      const fs::path& dir, CollectorFactory factory = [](AgentDaemon&) {})
      : AgentDaemon(FromUtf8(dir.string()), FromUtf8((dir / "log").string()), std::move(factory)) {
    // A stop request is only counted and stops nothing, so the test or the destructor still has to
    // call Stop.
    SetStopRequester([this] { ++stopRequests; });
    // A fixed UUID makes the agent UID predictable; AgentUidTest::Run replaces this source before
    // Init.
    SetMachineIdSource([] { return std::wstring(L"11111111-2222-3333-4444-555555555555"); });
  }
  // The daemon's thread calls the overrides below and uses this class's members, so it must end
  // before they are destroyed; the base destructor would be too late. Tests that have already
  // stopped the daemon stop it a second time here, which Stop has to accept.
  ~TestDaemon() override { Stop(); }

  std::atomic<int> stopRequests{0};
  std::atomic<int> loads{0};
  std::atomic<int> configures{0};
  // Plain flags, not atomics: set them before Start, while no other thread reads them.
  bool failStartUp = false;
  bool failLoad = false;
  // Runs on the daemon's thread at the start of each configuration pass.
  std::function<void()> onLoad;
  // Null leaves the choice to the base class; set it before Start, as the first pass may already
  // ask for it.
  std::shared_ptr<CFApiTransport::UpdateHandler> updateHandler;

 protected:
  std::shared_ptr<CFApiTransport::UpdateHandler> GetUpdateHandler() override REQUIRES(StateMutex()) {
    return updateHandler ? updateHandler : AgentDaemon::GetUpdateHandler();
  }
  void StartUpMainThread() override {
    // Thrown before the base start-up runs, so none of that work happens. The "%s" shows whether
    // the message is logged as text or taken for a format.
    if (failStartUp) throw std::runtime_error("database is locked %s");
    AgentDaemon::StartUpMainThread();
  }
  std::optional<Config> LoadConfiguration() override {
    // Counted before the callback and the throw: onLoad sees the number of the pass it runs in,
    // and failing passes count too.
    ++loads;
    if (onLoad) onLoad();
    if (failLoad) throw std::runtime_error("cannot read");
    return AgentDaemon::LoadConfiguration();
  }
  void Configure(const Config& config) override {
    AgentDaemon::Configure(config);
    // Counted only after the base has returned, so a test that sees the new value can check what
    // Configure did. A pass that throws earlier shows up in loads alone.
    ++configures;
  }
};

}  // namespace

class AgentDaemonTest : public ::testing::Test {
 protected:
  // As the program does before it builds its daemon.
  static void SetUpTestSuite() { RegisterAgentParts(); }
  // The level is static and outlives the daemon; without the reset, a level set by one test's
  // configuration would carry over into the next.
  void TearDown() override { Logger::DebugLevel = 0; }
  std::string Log() const { return AllLogs(dir_ / "log"); }

  // Declared in the fixture, so it outlives the daemons local to a test body, and two daemons run
  // one after the other share the same database and log.
  tqtest::TempDir dir_;
};

TEST_F(AgentDaemonTest, ConfiguresInOrderAndStopsInOrder) {
  // Each setting is checked below by its effect: the level in Logger, the period in
  // TimeToNextStats, and the parser by the lookup in JournalCollector::OnConfigure.
  tqtest::WriteFile(dir_ / "tqagent.ini",
                    "[logging]\ndebug_level = 2\nstats_period = 1\n[parser|mine]\nbase_parser = ltsv\n");
  auto first = std::make_shared<JournalCollector>(L"first");
  auto second = std::make_shared<JournalCollector>(L"second");
  int factoryCalls = 0;
  {
    TestDaemon daemon(dir_.path(), [&](AgentDaemon& d) {
      ++factoryCalls;
      d.AddCollector(first);
      d.AddCollector(second);
    });
    daemon.Init({L"svc"});
    // A repeated Init must not build the collectors again, which would add both of them twice.
    daemon.Init({L"svc"});
    EXPECT_EQ(factoryCalls, 1);
    daemon.Start();
    ASSERT_TRUE(WaitFor([&] { return daemon.configures == 1; }));
    EXPECT_EQ(Logger::DebugLevel.load(), 2);
    EXPECT_GT(daemon.TimeToNextStats(), 0);
    // With a period of 1 the next statistics are at most 60 * 10^9 away, one minute in
    // nanoseconds.
    EXPECT_LE(daemon.TimeToNextStats(), 60LL * 1000 * 1000 * 1000) << "stats_period applied";
    EXPECT_TRUE(first->IsStarted());
    EXPECT_TRUE(second->parserKnown) << "parsers are rebuilt before the collectors configure";
    EXPECT_NE(first->queue.load(), nullptr);
    EXPECT_EQ(daemon.GetCollectionState(), L"Collecting");
    EXPECT_TRUE(fs::exists(dir_ / "tqagent-effective.ini"));
    // Position 0 means that the file begins with a comment line.
    EXPECT_EQ(tqtest::ReadFile(dir_ / "tqagent-effective.ini").find(";"), 0u);

    daemon.OnConfigFileChanged();
    ASSERT_TRUE(WaitFor([&] { return daemon.configures == 2; }));
    EXPECT_EQ(first->configures, 2) << "the base refuses reconfiguration: restarted";
    daemon.Stop();
    // A stop that comes from outside does not pass through the requester; only a failed start-up
    // is expected to use it.
    EXPECT_EQ(daemon.stopRequests, 0);
    EXPECT_FALSE(daemon.StartUpFailed());
  }
  const std::string log = Log();
  // The last text asks for a second "Configuring..." after the successful start, which only the
  // pass from OnConfigFileChanged can supply.
  EXPECT_TRUE(InOrder(
      log, {"AgentDaemon main thread started", "Agent UID:11111111-2222-3333-4444-555555555555",
            "There's no config received from the server", "AgentDaemon Configuring...", "Configuring queue...",
            "journal cleanup first", "journal cleanup second", "Configuring collectors...",
            "ConfigureAndStart invoked for collector: first", "Started first",
            "ConfigureAndStart invoked for collector: second", "Started second", "Configuring transport...",
            "AgentDaemon configured successfully", "AgentDaemon started successfully", "AgentDaemon Configuring..."}))
      << log;
  // Equal first and last positions mean one occurrence, as the check above has shown that there is
  // at least one: two passes, but a single start.
  EXPECT_EQ(log.find("AgentDaemon started successfully"), log.rfind("AgentDaemon started successfully"));
  // The configuration thread ends first because a pass starts collectors: none can be started
  // again once they have been stopped. Transport and storage follow after the collectors.
  EXPECT_TRUE(InOrder(
      log, {"AgentDaemon stop requested. Stopping configuration thread...", "AgentDaemon main thread exited.",
            "Stopping collectors...", "journal stop first", "journal stop second",
            "All collectors stopped. Stopping transport...", "Transport stopped.", "Connection      : no connection",
            "Closing storage...", "DbStorage maintenance thread interrupted.", "AgentDaemon stopped successfully"}))
      << log;
}

TEST_F(AgentDaemonTest, ServerConfigurationIsSavedAndAppliedAtOnce) {
  {
    // The inner scope destroys this daemon before the second one opens the same database.
    TestDaemon daemon(dir_.path());
    daemon.Init({L"svc"});
    daemon.Start();
    ASSERT_TRUE(WaitFor([&] { return daemon.configures == 1; }));
    EXPECT_EQ(daemon.GetConfigHash(), "");
    // No OnConfigFileChanged follows: applying the server's text has to trigger the pass by
    // itself.
    daemon.ApplyServerConfig("abc123", "[logging]\ndebug_level = 1\n");
    ASSERT_TRUE(WaitFor([&] { return daemon.configures == 2; }));
    EXPECT_EQ(daemon.GetConfigHash(), "abc123");
    EXPECT_EQ(Logger::DebugLevel.load(), 1);
  }
  EXPECT_NE(Log().find("Reading configuration received from server. Hash = abc123"), std::string::npos);

  // Kept in the database: the next start reads it before any server contact.
  TestDaemon again(dir_.path());
  again.Init({L"svc"});
  again.Start();
  ASSERT_TRUE(WaitFor([&] { return again.configures == 1; }));
  EXPECT_EQ(again.GetConfigHash(), "abc123");
}

TEST_F(AgentDaemonTest, StartUpFailureOnMainThreadRequestsTheStop) {
  {
    TestDaemon daemon(dir_.path());
    daemon.failStartUp = true;
    daemon.Init({L"svc"});
    daemon.Start();
    // Waits on the stop request, since configures never rises when start-up fails.
    ASSERT_TRUE(WaitFor([&] { return daemon.stopRequests == 1; }));
    EXPECT_TRUE(daemon.StartUpFailed());
    // The orderly stop still has to work after a failed start-up, down to its last log line
    // checked below.
    daemon.Stop();
    EXPECT_EQ(daemon.loads, 0) << "never configures";
  }
  const std::string log = Log();
  EXPECT_NE(log.find("<error> AgentDaemon:"), std::string::npos);
  // The "%s" must come through unchanged.
  EXPECT_NE(log.find("AgentDaemon - EXCEPTION: database is locked %s"), std::string::npos) << log;
  EXPECT_EQ(log.find("AgentDaemon started successfully"), std::string::npos);
  EXPECT_NE(log.find("AgentDaemon stopped successfully"), std::string::npos);
}

TEST_F(AgentDaemonTest, FailingConfigurationPassPausesAndStopInterruptsThePause) {
  TestDaemon daemon(dir_.path());
  daemon.failLoad = true;
  // Short, so that the three passes the test waits for come quickly.
  daemon.SetRetryPause(std::chrono::milliseconds(100));
  // The third pass sets a pause of ten minutes on the daemon's own thread: the stop comes within it.
  daemon.onLoad = [&daemon] {
    // The comparison works because loads is raised before onLoad is called.
    if (daemon.loads == 3) daemon.SetRetryPause(std::chrono::minutes(10));
  };
  daemon.Init({L"svc"});
  const auto started = std::chrono::steady_clock::now();
  daemon.Start();
  ASSERT_TRUE(WaitFor([&] { return daemon.loads >= 3; })) << "the pass is retried";
  // However slow the machine, each retry comes after a pause: no more passes than pauses fit in the time.
  EXPECT_LE(daemon.loads.load(), 2 + (std::chrono::steady_clock::now() - started) / std::chrono::milliseconds(100))
      << "the pass must not spin";

  const auto start = std::chrono::steady_clock::now();
  daemon.Stop();
  // Far below the ten minutes of the pause, yet wide enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(2)) << "the pause is interrupted";
  // The throw in LoadConfiguration ends the pass before Configure is reached.
  EXPECT_EQ(daemon.configures, 0);
  EXPECT_NE(Log().find("EXCEPTION caught on agent configure: cannot read"), std::string::npos);
}

// The configuration file replaced by a FIFO: the pass refuses it at once, and the agent goes on with
// what it runs instead of falling back to defaults; a regular file again is applied.
TEST_F(AgentDaemonTest, UnreadableConfigurationFileKeepsTheLastGoodConfiguration) {
  const fs::path ini = dir_ / "tqagent.ini";
  tqtest::WriteFile(ini, "[logging]\ndebug_level = 2\n");
  auto collector = std::make_shared<JournalCollector>(L"first");
  TestDaemon daemon(dir_.path(), [&](AgentDaemon& d) { d.AddCollector(collector); });
  daemon.Init({L"svc"});
  daemon.Start();
  ASSERT_TRUE(WaitFor([&] { return daemon.configures == 1; }));
  const std::string effective = tqtest::ReadFile(dir_ / "tqagent-effective.ini");
  {
    // The regular file has to go first, as a FIFO cannot be created under a name that exists.
    fs::remove(ini);
    tqtest::BlockingFifo fifo(ini);
    daemon.OnConfigFileChanged();
    // A refused pass raises neither configures nor the collector's counter, so the log line is the
    // only sign to wait for.
    EXPECT_TRUE(WaitFor([&] { return Log().find("Keeping the current configuration") != std::string::npos; }));
    EXPECT_FALSE(fifo.Released());
  }
  EXPECT_NE(Log().find("Cannot open config file: " + ini.string() + ". Not a regular file"), std::string::npos);
  EXPECT_EQ(daemon.configures, 1);
  EXPECT_EQ(collector->configures, 1);
  EXPECT_EQ(Logger::DebugLevel.load(), 2);
  // The effective file must be the same text as before, neither rewritten with defaults nor
  // emptied.
  EXPECT_EQ(tqtest::ReadFile(dir_ / "tqagent-effective.ini"), effective);

  tqtest::WriteFile(dir_ / "next.ini", "[logging]\ndebug_level = 1\n");
  // Renaming puts the complete file in place in one step, so the daemon cannot read it half
  // written.
  fs::rename(dir_ / "next.ini", ini);
  daemon.OnConfigFileChanged();
  EXPECT_TRUE(WaitFor([&] { return collector->configures >= 2; }));
  // The collector's counter rises while the pass is still running, so this check relies on the log
  // level being applied before the collectors are configured.
  EXPECT_EQ(Logger::DebugLevel.load(), 1);
  daemon.Stop();
}

// At the first start there is nothing to keep: a file that does not parse gives the empty configuration.
TEST_F(AgentDaemonTest, FileThatDoesNotParseAtFirstStartGivesTheEmptyConfiguration) {
  // A lone 0xE9 byte is not valid UTF-8. It stands in a comment, yet the whole file is refused, so
  // the level stays 0 instead of becoming 2.
  tqtest::WriteFile(dir_ / "tqagent.ini", "[logging]\ndebug_level = 2\n; caf\xE9\n");
  TestDaemon daemon(dir_.path());
  daemon.Init({L"svc"});
  daemon.Start();
  ASSERT_TRUE(WaitFor([&] { return daemon.configures == 1; }));
  EXPECT_EQ(Logger::DebugLevel.load(), 0);
  EXPECT_EQ(tqtest::ReadFile(dir_ / "tqagent-effective.ini").find("[logging]"), std::string::npos);
  EXPECT_NE(Log().find("Cannot parse config from " + (dir_ / "tqagent.ini").string()), std::string::npos);
  daemon.Stop();
}

// The agent UID: stored, else the machine's UUID, else a random one that is stored.
class AgentUidTest : public AgentDaemonTest {
 protected:
  // Runs a daemon through its start-up with the given machine UUIDs (one per query, the last
  // repeated) and hands it to `body` while it runs.
  void Run(std::vector<std::wstring> machineIds, const std::function<void(TestDaemon&)>& body) {
    // The daemon lives only as long as this call, so the database is free again when Run returns.
    TestDaemon daemon(dir_.path());
    // Shared, because the lambda is handed over by value and its copies must advance one position;
    // atomic, because several threads may ask for the UID.
    auto index = std::make_shared<std::atomic<size_t>>(0);
    daemon.SetMachineIdSource([machineIds, index, this] {
      // Counts over all runs of a test, whereas the index starts at 0 in each run.
      ++machineQueries;
      const size_t i = (*index)++;
      // With {"machine-a", ""} query 0 gives "machine-a" and every later one the empty string. An
      // empty list stands for a machine without a UUID and must be caught first, as size() - 1
      // would wrap around.
      return machineIds.empty() ? std::wstring() : machineIds[std::min(i, machineIds.size() - 1)];
    });
    daemon.Init({L"svc"});
    daemon.Start();
    // A failure here leaves only Run: the body is skipped, but the calling test goes on.
    ASSERT_TRUE(WaitFor([&] { return daemon.configures == 1; }));
    body(daemon);
  }
  // Opens the daemon's database itself, so call it only after the daemon has stopped. An empty
  // result means that no UID is stored.
  std::wstring StoredUid() {
    DbStorage storage(FromUtf8((dir_ / "storage").string()));
    storage.Init();
    return storage.GetProperty(L"uid");
  }
  static bool IsRandomV4(const std::wstring& uid) {
    static const std::wstring hex = L"0123456789abcdef";
    // The size is tested first, which keeps the indexes in range. Position 14 holds the version
    // digit and 19 the variant: "11111111-2222-3333-4444-555555555555" is refused for the '3' at
    // 14.
    if (uid.size() != 36 || uid[14] != L'4' || std::wstring(L"89ab").find(uid[19]) == std::wstring::npos) return false;
    for (size_t i = 0; i < uid.size(); ++i) {
      // The dashes part the groups of 8, 4, 4, 4 and 12 digits; only lower-case digits are
      // accepted.
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? uid[i] != L'-' : hex.find(uid[i]) == std::wstring::npos) return false;
    }
    return true;
  }

  std::atomic<int> machineQueries{0};
};

TEST_F(AgentUidTest, MachineUuidIsUsedButNeverStored) {
  Run({L"machine-a"}, [](TestDaemon& d) {
    EXPECT_EQ(d.GetAgentUid(), L"machine-a");
    EXPECT_EQ(d.GetAgentUid(), L"machine-a");
  });
  // Two queries come from the calls in the body and at least one from the start-up.
  EXPECT_GE(machineQueries, 3) << "asked again each time";
  EXPECT_EQ(StoredUid(), L"");
}

TEST_F(AgentUidTest, WithoutMachineUuidOneRandomUidIsGeneratedStoredAndReadBack) {
  std::wstring generated;
  Run({}, [&](TestDaemon& d) {
    generated = d.GetAgentUid();
    std::vector<std::thread> threads;
    std::vector<std::wstring> seen(4);
    // The index is captured by value because the loop changes it. Each thread writes its own
    // element of a vector that no longer grows, so no lock is needed.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = d.GetAgentUid(); });
    for (auto& t : threads) t.join();
    for (const auto& uid : seen) EXPECT_EQ(uid, generated);
  });
  EXPECT_TRUE(IsRandomV4(generated)) << ToUtf8(generated);
  const std::string log = Log();
  EXPECT_NE(log.find("Generated new UID: " + ToUtf8(generated)), std::string::npos);
  // Generated once, although the start-up, the first call and four threads at the same time all
  // asked for it.
  EXPECT_EQ(log.find("Generated new UID: "), log.rfind("Generated new UID: "));
  EXPECT_EQ(StoredUid(), generated);

  // Cleared so that only the second run's queries count.
  machineQueries = 0;
  Run({L"machine-a"}, [&](TestDaemon& d) { EXPECT_EQ(d.GetAgentUid(), generated); });
  // A stored UID is used without asking the machine at all.
  EXPECT_EQ(machineQueries, 0);
  EXPECT_NE(Log().find("Read from storage Agent UID: " + ToUtf8(generated)), std::string::npos);
}

TEST_F(AgentUidTest, MachineUuidSeenOnceOutlivesALaterFailure) {
  // The start-up uses up the only good answer, so both calls in the body depend on the daemon
  // remembering it.
  Run({L"machine-a", L""}, [](TestDaemon& d) {
    EXPECT_EQ(d.GetAgentUid(), L"machine-a");
    EXPECT_EQ(d.GetAgentUid(), L"machine-a");
  });
  // The remembered UUID stays in memory; losing the source must not cause it to be stored.
  EXPECT_EQ(StoredUid(), L"");
}

TEST_F(AgentUidTest, RegeneratedUidWinsOverTheMachineUuidAlsoAfterRestart) {
  std::wstring regenerated;
  Run({L"machine-a"}, [&](TestDaemon& d) {
    d.RegenerateAgentUid();
    regenerated = d.GetAgentUid();
    EXPECT_TRUE(IsRandomV4(regenerated));
    d.RegenerateAgentUid();
    EXPECT_NE(d.GetAgentUid(), regenerated) << "each request makes a new one";
    regenerated = d.GetAgentUid();
  });
  // The second regeneration replaced the first in the database.
  EXPECT_EQ(StoredUid(), regenerated);
  Run({L"machine-a"}, [&](TestDaemon& d) { EXPECT_EQ(d.GetAgentUid(), regenerated); });
}

// The transport follows [server]: created for a kind that exists, kept when only the reconnect
// period changes, replaced (and the statistics reset) when the host or the kind changes.
TEST_F(AgentDaemonTest, TransportIsCreatedKeptAndReplacedByTheServerSection) {
  tqtest::SyslogSink sinkA;
  tqtest::SyslogSink sinkB;
  auto server = [](const std::string& host, uint16_t port, int reconnect) {
    return "[server]\nproto = syslog\nssl = no\nhostname = " + host + "\nport = " + std::to_string(port) +
           "\nreconnect = " + std::to_string(reconnect) + "\n";
  };
  tqtest::WriteFile(dir_ / "tqagent.ini", "[server]\nproto = tcp\n");
  TestDaemon daemon(dir_.path());
  daemon.Init({L"svc"});
  daemon.Start();
  ASSERT_TRUE(WaitFor([&] { return daemon.configures == 1; }));
  EXPECT_NE(Log().find("Config [server].proto has unknown value: tcp"), std::string::npos);

  auto reconfigure = [&](const std::string& ini) {
    // Read before the file is written, so the new pass cannot be missed.
    const int before = daemon.configures;
    tqtest::WriteFile(dir_ / "tqagent.ini", ini);
    daemon.OnConfigFileChanged();
    ASSERT_TRUE(WaitFor([&] { return daemon.configures == before + 1; }));
  };
  EXPECT_TRUE(InOrder(Log(), {"Creating cfapi transport", "Starting transport..."})) << "an unknown kind: HTTP";

  reconfigure(server("127.0.0.1", sinkA.port(), 30));
  EXPECT_TRUE(sinkA.WaitForConnections(1, std::chrono::seconds(30)));
  std::string log = Log();
  EXPECT_TRUE(InOrder(log, {"Creating syslog transport", "Restarting transport..."})) << log;

  // The log keeps the lines of earlier passes, so an unchanged count is what shows that nothing
  // was restarted.
  const size_t restarts = tqtest::CountOf(Log(), "Restarting transport...");
  reconfigure(server("127.0.0.1", sinkA.port(), 5));
  EXPECT_EQ(tqtest::CountOf(Log(), "Restarting transport..."), restarts) << "only the period changed: kept";

  // Host name and port both change, and a connection at the second sink proves that the new
  // address is in use.
  reconfigure(server("localhost", sinkB.port(), 5));
  EXPECT_TRUE(sinkB.WaitForConnections(1, std::chrono::seconds(30)));
  log = Log();
  EXPECT_TRUE(
      InOrder(log, {"Creating syslog transport", "Server changed. Resetting all stats.", "Restarting transport..."}))
      << log;
  daemon.Stop();
  EXPECT_TRUE(InOrder(Log(), {"All collectors stopped. Stopping transport...", "Transport stopped."}));
}

namespace {

class PackageTypeHandler : public CFApiTransport::UpdateHandler {
 public:
  // The value the test looks for in the status request, to show that this handler reached the
  // transport.
  std::string GetPackageType() override { return "DEB"; }
  bool OnNewVersion(const std::string&, bool) override { return false; }
};

}  // namespace

// The default transport is the HTTP one, and it works for the daemon: requests carry the agent UID, the
// configuration hash and the update client's package type; the server renews the UID and hands over
// configuration; a changed connection setting brings a new transport.
TEST_F(AgentUidTest, HttpTransportCarriesTheDaemonsIdentityAndTakesTheServersConfiguration) {
  tqtest::FakeCentralServer server;
  // The first answer both asks for a new UID and delivers a configuration; the second asks for
  // nothing.
  server.SetReplies(tqtest::kStatusPath,
                    {tqtest::FakeCentralServer::Answer(
                         200, R"({"hint":"reuid","config_hash":"s1","config":"[logging]\ndebug_level = 1\n"})"),
                     tqtest::FakeCentralServer::Answer(200, "{}")});
  server.SetReply(tqtest::kConfigPath, tqtest::FakeCentralServer::Answer(304));
  const std::string serverSection =
      "[server]\nhostname = 127.0.0.1\nport = " + std::to_string(server.port()) + "\nssl = no\n";
  tqtest::WriteFile(dir_ / "tqagent.ini", serverSection);
  TestDaemon daemon(dir_.path());
  daemon.updateHandler = std::make_shared<PackageTypeHandler>();
  daemon.Init({L"svc"});
  daemon.Start();
  // One pass comes from the start and another from the server's configuration; the hash shows that
  // the latter was taken over.
  ASSERT_TRUE(WaitFor([&] { return daemon.configures >= 2 && daemon.GetConfigHash() == "s1"; })) << Log();
  EXPECT_EQ(Logger::DebugLevel.load(), 1);

  const int passes = daemon.configures;
  // ssl_cn is a connection setting even with ssl = no, so a new transport is made, and its status
  // request is the second one examined below.
  tqtest::WriteFile(dir_ / "tqagent.ini", serverSection + "ssl_cn = other\n");
  daemon.OnConfigFileChanged();
  ASSERT_TRUE(WaitFor([&] { return daemon.configures > passes; }));
  ASSERT_TRUE(server.WaitForRequests(2)) << Log();
  daemon.Stop();

  const auto requests = server.Requests();
  const std::string statusPath = tqtest::kStatusPath;
  EXPECT_EQ(requests[0].path, statusPath + "11111111-2222-3333-4444-555555555555");
  // No server configuration had been received when the first request was sent, so its hash is
  // empty.
  EXPECT_NE(requests[0].body.find(R"("config_hash":"")"), std::string::npos) << requests[0].body;
  EXPECT_NE(requests[0].body.find(R"("packageType":"DEB")"), std::string::npos) << requests[0].body;
  const std::wstring renewed = StoredUid();
  EXPECT_TRUE(IsRandomV4(renewed)) << ToUtf8(renewed);
  // The new transport must report the renewed UID and the new hash, not those the first one began
  // with.
  EXPECT_EQ(requests[1].path, statusPath + ToUtf8(renewed));
  EXPECT_NE(requests[1].body.find(R"("config_hash":"s1")"), std::string::npos) << requests[1].body;
  EXPECT_TRUE(InOrder(Log(), {"Creating cfapi transport", "Starting transport...",
                              "Generated new UID: ", "Reading configuration received from server. Hash = s1",
                              "Creating cfapi transport", "Restarting transport..."}))
      << Log();
}

// [update] auto_update is read at every configuration pass: the update client is created and started before the
// collectors and the HTTP transport is made again with its handler (the server then hears the package type); it is
// kept while automatic update stays on and dropped when it goes off, which takes the handler from the transport
// again. A client that cannot start is logged and tried again at the next pass; the daemon's stop stops it last.
TEST_F(AgentDaemonTest, UpdateClientFollowsAutoUpdateAndTheTransportCarriesItsHandler) {
  tqtest::FakeCentralServer server;
  server.SetReply(tqtest::kStatusPath, tqtest::FakeCentralServer::Answer(200, "{}"));
  server.SetReply(tqtest::kConfigPath, tqtest::FakeCentralServer::Answer(304));
  const std::string serverSection =
      "[server]\nhostname = 127.0.0.1\nport = " + std::to_string(server.port()) + "\nssl = no\n";
  const std::string autoUpdate = "[update]\nauto_update = yes\npackage_type = RPM\n";
  const auto statuses = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : server.Requests()) {
      // Other requests reach the server too, so only paths that begin with the status path are
      // kept; rfind from position 0 tests just the beginning.
      if (r.path.rfind(tqtest::kStatusPath, 0) == 0) bodies.push_back(r.body);
    }
    return bodies;
  };
  const auto carriesPackageType = [](const std::string& body) {
    return body.find(R"("packageType":"RPM")") != std::string::npos;
  };
  // A link in place of the channel file: the channel is never opened through a link.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "update.dat");
  tqtest::WriteFile(dir_ / "tqagent.ini", serverSection + autoUpdate);
  TestDaemon daemon(dir_.path());
  daemon.Init({L"svc"});
  daemon.Start();
  // The pass can be complete before the transport has sent its first status, so both are awaited.
  ASSERT_TRUE(WaitFor([&] { return daemon.configures == 1 && !statuses().empty(); })) << Log();
  // The failed client does not end the pass: collectors and transport are still set up after it.
  EXPECT_TRUE(InOrder(Log(), {"Auto update enabled...", "Cannot start auto-updater: ", "Configuring collectors...",
                              "Creating cfapi transport"}))
      << Log();
  EXPECT_EQ(tqtest::CountOf(Log(), "Reconfiguring update helper..."), 0u);
  EXPECT_FALSE(carriesPackageType(statuses().back()));

  auto reconfigure = [&](const std::string& ini) {
    const int before = daemon.configures;
    // Counted before the change and returned, so that the caller can wait for a status sent later
    // than this point.
    const size_t reports = statuses().size();
    tqtest::WriteFile(dir_ / "tqagent.ini", ini);
    daemon.OnConfigFileChanged();
    EXPECT_TRUE(WaitFor([&] { return daemon.configures == before + 1; }));
    return reports;
  };
  fs::remove(dir_ / "update.dat");
  // The extra newline alters the file but no setting, so the new attempt comes from the pass
  // itself and not from a changed [update] section.
  size_t reports = reconfigure(serverSection + autoUpdate + "\n");
  ASSERT_TRUE(WaitFor([&] { return statuses().size() > reports; })) << Log();
  EXPECT_TRUE(carriesPackageType(statuses().back())) << statuses().back();
  EXPECT_TRUE(InOrder(Log(), {"Cannot start auto-updater: ", "Auto update enabled...", "Starting Update helper",
                              "Update helper started successfully", "Reconfiguring update helper...",
                              "Configuring collectors...", "Creating cfapi transport", "Restarting transport..."}))
      << Log();

  const size_t restarts = tqtest::CountOf(Log(), "Restarting transport...");
  reconfigure(serverSection + autoUpdate + "\n\n");
  EXPECT_EQ(tqtest::CountOf(Log(), "Update helper started successfully"), 1u) << "kept";
  // One for the pass that started the client and one for this pass; the failed attempt added none.
  EXPECT_EQ(tqtest::CountOf(Log(), "Reconfiguring update helper..."), 2u);
  EXPECT_EQ(tqtest::CountOf(Log(), "Restarting transport..."), restarts) << "the same handler: the transport stays";

  // Without the [update] section automatic update is off.
  reports = reconfigure(serverSection);
  ASSERT_TRUE(WaitFor([&] { return statuses().size() > reports; })) << Log();
  EXPECT_FALSE(carriesPackageType(statuses().back())) << statuses().back();
  EXPECT_TRUE(InOrder(Log(), {"Auto update disabled...", "Stopping Update helper...",
                              "Update helper has been successfully stopped.", "Restarting transport..."}))
      << Log();

  // Switched on again so that the daemon's stop has a running client to end.
  reconfigure(serverSection + autoUpdate);
  daemon.Stop();
  EXPECT_TRUE(InOrder(Log(), {"Closing storage...", "Stopping auto-updater...", "Stopping Update helper...",
                              "Update helper has been successfully stopped.", "AgentDaemon stopped successfully"}))
      << Log();
}
