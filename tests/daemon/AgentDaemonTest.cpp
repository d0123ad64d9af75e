#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "daemon/AgentDaemon.h"
#include "tests/support/TempDir.h"

using namespace tqagent;
namespace fs = std::filesystem;

namespace {

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string AllLogs(const fs::path& dir) {
  std::string text;
  for (const auto& e : fs::directory_iterator(dir)) text += tqtest::ReadFile(e.path());
  return text;
}

class TestDaemon : public AgentDaemon {
 public:
  TestDaemon(const fs::path& dir, CollectorFactory factory = [](AgentDaemon&, const std::vector<std::wstring>&) {})
      : AgentDaemon(FromUtf8(dir.string()), FromUtf8((dir / "log").string()), std::move(factory)) {
    SetStopRequester([this] { ++stopRequests; });
  }
  ~TestDaemon() override { Stop(); }

  std::atomic<int> stopRequests{0};
  std::atomic<int> loads{0};
  std::atomic<int> configures{0};
  bool failStartUp = false;
  bool failLoad = false;

 protected:
  void StartUpMainThread() override {
    if (failStartUp) throw std::runtime_error("database is locked %s");
  }
  AgentSettings LoadConfiguration() override {
    ++loads;
    if (failLoad) throw std::runtime_error("cannot read");
    AgentSettings s;
    s.debugLevel = 2;
    return s;
  }
  void Configure(const AgentSettings&) override { ++configures; }
};

}  // namespace

TEST(AgentDaemon, ConfiguresOnceAtStartAndAppliesDebugLevel) {
  tqtest::TempDir dir;
  int factoryCalls = 0;
  {
    TestDaemon daemon(dir.path(), [&](AgentDaemon&, const std::vector<std::wstring>&) { ++factoryCalls; });
    daemon.Init({L"svc"});
    daemon.Init({L"svc"});
    EXPECT_EQ(factoryCalls, 1);
    daemon.Start();
    ASSERT_TRUE(WaitFor([&] { return daemon.configures == 1; }));
    EXPECT_EQ(Logger::DebugLevel.load(), 2);
    daemon.RequestConfiguration();
    ASSERT_TRUE(WaitFor([&] { return daemon.configures == 2; }));
    daemon.Stop();
    EXPECT_EQ(daemon.stopRequests, 0);
    EXPECT_FALSE(daemon.StartUpFailed());
  }
  Logger::DebugLevel = 0;
  const std::string log = AllLogs(dir / "log");
  EXPECT_EQ(log.find("AgentDaemon started successfully"), log.rfind("AgentDaemon started successfully"));
  EXPECT_NE(log.find("AgentDaemon stopped successfully"), std::string::npos);
}

TEST(AgentDaemon, StartUpFailureOnMainThreadRequestsTheStop) {
  tqtest::TempDir dir;
  {
    TestDaemon daemon(dir.path());
    daemon.failStartUp = true;
    daemon.Init({L"svc"});
    daemon.Start();
    ASSERT_TRUE(WaitFor([&] { return daemon.stopRequests == 1; }));
    EXPECT_TRUE(daemon.StartUpFailed());
    daemon.Stop();
    EXPECT_EQ(daemon.loads, 0) << "never configures";
  }
  const std::string log = AllLogs(dir / "log");
  EXPECT_NE(log.find("<error> AgentDaemon:"), std::string::npos);
  EXPECT_NE(log.find("AgentDaemon - EXCEPTION: database is locked %s"), std::string::npos) << log;
  EXPECT_EQ(log.find("AgentDaemon started successfully"), std::string::npos);
}

TEST(AgentDaemon, FailingConfigurationPassPausesAndStopInterruptsThePause) {
  tqtest::TempDir dir;
  TestDaemon daemon(dir.path());
  daemon.failLoad = true;
  daemon.SetRetryPause(std::chrono::milliseconds(100));
  daemon.Init({L"svc"});
  daemon.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  EXPECT_GE(daemon.loads.load(), 2) << "the pass is retried";
  EXPECT_LE(daemon.loads.load(), 7) << "the pass must not spin";

  daemon.SetRetryPause(std::chrono::minutes(10));
  const int before = daemon.loads;
  ASSERT_TRUE(WaitFor([&] { return daemon.loads > before; }));
  const auto start = std::chrono::steady_clock::now();
  daemon.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(daemon.configures, 0);
  EXPECT_NE(AllLogs(dir / "log").find("EXCEPTION caught on agent configure: cannot read"), std::string::npos);
}
