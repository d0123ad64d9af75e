/*
 * Drives EventCollector's ConfigureAndStart and Stop through a scripted subclass and checks which
 * hooks ran and in what order, whether the collector counts as started, and what was logged. The
 * fixture holds one collector and one log capture, so state carries over between the calls of a
 * test. StartOnce brings the collector to the started state and then empties both records, so
 * later expectations cover only what follows. A throw flag has to be set before the call whose
 * hook should fail.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/assembly/EventCollector.h"
#include "common/core/Config.h"
#include "tests/support/LogCapture.h"

using namespace tqagent;

namespace {

// Each hook records its call and throws when asked to.
class ScriptedCollector : public EventCollector {
 public:
  std::wstring GetName() const override { return L"testlog"; }

  std::vector<std::string> calls;
  // False refuses an in-place change, so a second ConfigureAndStart restarts the collector unless
  // a test sets this to true.
  bool reconfigureAnswer = false;
  bool throwOnReconfigure = false;
  bool throwOnConfigure = false;
  bool throwOnStart = false;
  bool throwOnStop = false;
  EventQueue* startedWith = nullptr;

 protected:
  void OnStart(EventQueue* queue) override {
    // Recorded before the throw, so a hook that fails still appears in calls.
    calls.push_back("start");
    if (throwOnStart) throw std::runtime_error("start failed");
    startedWith = queue;
  }
  void OnStop() override {
    calls.push_back("stop");
    if (throwOnStop) throw std::runtime_error("stop failed");
  }
  void OnConfigure(const Config&) override {
    calls.push_back("configure");
    if (throwOnConfigure) throw std::runtime_error("configure failed");
  }
  bool OnReconfigure(const Config&) override {
    calls.push_back("reconfigure");
    if (throwOnReconfigure) throw std::runtime_error("reconfigure failed");
    return reconfigureAnswer;
  }
};

using Calls = std::vector<std::string>;

// The scripted hook only stores this pointer and the test only compares it, so no queue is needed;
// a hook that used it would access an invalid address.
EventQueue* FakeQueue() { return reinterpret_cast<EventQueue*>(0x1000); }

}  // namespace

class EventCollectorTest : public ::testing::Test {
 protected:
  // Declared before the collector, so it is built first and destroyed last.
  tqtest::LogCapture log;
  Config config{std::string_view("")};
  ScriptedCollector collector;

  void StartOnce() {
    collector.ConfigureAndStart(config, FakeQueue());
    // A failed ASSERT here returns from this helper only; the calling test runs on.
    ASSERT_TRUE(collector.IsStarted());
    collector.calls.clear();
    log.Clear();
  }
};

TEST_F(EventCollectorTest, FirstConfigurationConfiguresAndStarts) {
  collector.ConfigureAndStart(config, FakeQueue());
  EXPECT_TRUE(collector.IsStarted());
  EXPECT_EQ(collector.calls, (Calls{"configure", "start"}));
  EXPECT_EQ(collector.startedWith, FakeQueue());
  EXPECT_EQ(log.Records(),
            (Calls{"trace ConfigureAndStart invoked for collector: testlog", "trace Configuring testlog",
                   "trace Configuration of testlog is done", "trace Starting testlog", "trace Started testlog"}));
}

TEST_F(EventCollectorTest, ReconfigureInPlaceKeepsTheCollectorRunning) {
  StartOnce();
  collector.reconfigureAnswer = true;
  collector.ConfigureAndStart(config, FakeQueue());
  EXPECT_TRUE(collector.IsStarted());
  EXPECT_EQ(collector.calls, (Calls{"reconfigure"}));
  EXPECT_EQ(log.Records(), (Calls{"trace ConfigureAndStart invoked for collector: testlog",
                                  "trace Collector testlog already started, trying to reconfigure",
                                  "trace Reconfiguration of testlog is done"}));
}

TEST_F(EventCollectorTest, RefusedOrFailedReconfigureRestarts) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    // The second pass begins with the collector still running, so its StartOnce goes through a
    // refused reconfigure and a restart. Clearing the log there keeps the counts below at one per
    // pass.
    StartOnce();
    collector.throwOnReconfigure = throws;
    collector.ConfigureAndStart(config, FakeQueue());
    EXPECT_TRUE(collector.IsStarted());
    EXPECT_EQ(collector.calls, (Calls{"reconfigure", "stop", "configure", "start"}));
    EXPECT_EQ(log.Matching("Stopping testlog").size(), 1u);
    EXPECT_EQ(log.Matching("Stopped testlog").size(), 1u);
    EXPECT_EQ(
        log.Matching("error EXCEPTION on collector reconfigure: reconfigure failed Try to stop collector.").size(),
        throws ? 1u : 0u);
  }
}

TEST_F(EventCollectorTest, FailedStopDuringRestartLeavesItStoppedAndUnconfigured) {
  StartOnce();
  collector.throwOnStop = true;
  collector.ConfigureAndStart(config, FakeQueue());
  EXPECT_FALSE(collector.IsStarted());
  // No configure or start follows the failed stop, so the restart ends there.
  EXPECT_EQ(collector.calls, (Calls{"reconfigure", "stop"}));
  EXPECT_EQ(log.Matching("error EXCEPTION on collector stop: stop failed").size(), 1u);
  // Treated as stopped: the next configuration configures and starts it afresh.
  collector.throwOnStop = false;
  collector.calls.clear();
  collector.ConfigureAndStart(config, FakeQueue());
  EXPECT_EQ(collector.calls, (Calls{"configure", "start"}));
  EXPECT_TRUE(collector.IsStarted());
}

TEST_F(EventCollectorTest, FailedConfigureOrStartLeavesItStopped) {
  for (bool configureFails : {true, false}) {
    SCOPED_TRACE(configureFails);
    // A new collector for each pass keeps flags and calls separate, while the fixture's log
    // collects both passes for the counts after the loop.
    ScriptedCollector c;
    c.throwOnConfigure = configureFails;
    c.throwOnStart = !configureFails;
    c.ConfigureAndStart(config, FakeQueue());
    EXPECT_FALSE(c.IsStarted());
    EXPECT_EQ(c.calls, configureFails ? Calls{"configure"} : (Calls{"configure", "start"}));
    c.Stop();
    // Had the stop hook run, "stop" would be the last entry.
    EXPECT_EQ(c.calls.back(), configureFails ? "configure" : "start") << "Stop of a stopped collector does nothing";
  }
  EXPECT_EQ(log.Matching("error EXCEPTION on collector configure: configure failed").size(), 1u);
  EXPECT_EQ(log.Matching("error EXCEPTION on collector start: start failed").size(), 1u);
  EXPECT_TRUE(log.Matching("Started testlog").empty());
}

TEST_F(EventCollectorTest, StopStopsOnceAndSwallowsAFailure) {
  StartOnce();
  collector.Stop();
  collector.Stop();
  EXPECT_EQ(collector.calls, (Calls{"stop"}));
  EXPECT_EQ(log.Records(), (Calls{"trace Stopping testlog", "trace Stopped testlog"}));

  StartOnce();
  // Set only after StartOnce, so that just the Stop below fails; the collector must still end up
  // stopped.
  collector.throwOnStop = true;
  EXPECT_NO_THROW(collector.Stop());
  EXPECT_FALSE(collector.IsStarted());
  EXPECT_EQ(log.Matching("error EXCEPTION on collector stop: stop failed").size(), 1u);
}
