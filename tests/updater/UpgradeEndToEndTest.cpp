// A whole upgrade with the real agent and the real updater, both services under the service registry in a
// temporary root without root rights: the fake central server offers a newer package, the agent downloads it
// with its signature and hands it over, the updater stops the agent by the channel handshake, backs up,
// verifies the package and runs a stand-in installer script. Either the installation takes over and the new
// programs run, or everything is rolled back byte for byte and the agent black-lists the version.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "common/storage/DbStorage.h"
#include "common/utils/Utf8.h"
#include "tests/support/FakeCentralServer.h"
#include "tests/support/PackageOffer.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdaterRig.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tqtest::FakeCentralServer;
using tqtest::UpdaterRig;
using tqtest::WaitFor;

const std::string kNextVersion = std::string("4.0.0.") + TQ_NEXT_BUILD_NUMBER;
const std::string kPackageName = "tessaro-agent_" + kNextVersion + ".deb";
// What the agent rewrites on every start, and the channel with its lock.
const std::set<std::string> kVolatileData = {"log", "storage", "tqagent-effective.ini", "update.dat",
                                             "update.dat.lock"};

class UpgradeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = tqtest::InstallUpdatingAgent(rig_, server_, TQWINSVC_PATH);
    updater_ = rig_.InstallProgram(TQUPDATER_PATH, "tqupdater");
    rig_.RegisterService(UpdaterRig::kUpdaterService, {updater_.string()});
    // Signed by the authority that the updater trusts; the agent downloads its own copy from the server.
    const fs::path made = rig_.MakePackage(kPackageName);
    tqtest::ServePackage(
        server_, {kNextVersion, kPackageName, tqtest::ReadFile(made), tqtest::ReadFile(made.string() + ".p7s")});
    fs::remove_all(made.parent_path());
    server_.SetReplies(tqtest::kStatusPath,
                       {tqtest::StatusOffering(kNextVersion), FakeCentralServer::Answer(200, "{}")});
  }

  void Start(const std::string& service) {
    std::string out;
    ASSERT_EQ(rig_.Ctl("start", service, out), 0) << out;
    ASSERT_TRUE(rig_.WaitForState(service, "RUNNING")) << rig_.Logs();
  }
  void Stop(const std::string& service) {
    std::string out;
    ASSERT_EQ(rig_.Ctl("stop", service, out), 0) << out;
    ASSERT_TRUE(rig_.WaitForState(service, "STOPPED")) << rig_.Logs();
  }
  bool Logged(const std::string& text, size_t times = 1, std::chrono::milliseconds timeout = 60s) const {
    return WaitFor([&] { return tqtest::CountOf(rig_.Logs(), text) >= times; }, timeout, 20ms);
  }
  size_t RequestsTo(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.path.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // Download folders and backups left in the temporary folder.
  std::set<std::string> TempEntries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(rig_.Temp())) names.insert(entry.path().filename().string());
    return names;
  }

  FakeCentralServer server_;
  UpdaterRig rig_{TQSVCCTL_PATH};
  fs::path agent_;
  fs::path updater_;
};

TEST_F(UpgradeEndToEnd, AFailedInstallationIsRolledBackByteForByteAndItsVersionBlackListed) {
  const fs::path marker = rig_.Root() / "installer-ran";
  rig_.WriteFailingInstaller({agent_, rig_.DataDir() / "tqagent.ini"}, marker);
  const std::string install = UpdaterRig::Snapshot(rig_.Install());
  const std::string data = UpdaterRig::Snapshot(rig_.DataDir(), kVolatileData);
  Start(UpdaterRig::kUpdaterService);
  Start(UpdaterRig::kAgentService);

  ASSERT_TRUE(Logged("Rollback completed successfully", 1, 90s)) << rig_.Logs();
  ASSERT_TRUE(Logged("Adding the package with version " + kNextVersion + " to black list")) << rig_.Logs();
  EXPECT_TRUE(WaitFor([&] { return rig_.ChannelBytes().empty(); })) << "the agent took the failure";
  EXPECT_TRUE(TempEntries().empty()) << "the package went with the rollback";
  EXPECT_TRUE(fs::exists(marker)) << "the signed package reached the installer";
  EXPECT_EQ(UpdaterRig::Snapshot(rig_.Install()), install);
  EXPECT_EQ(UpdaterRig::Snapshot(rig_.DataDir(), kVolatileData), data);
  EXPECT_TRUE(rig_.WaitForState(UpdaterRig::kAgentService, "RUNNING")) << "restarted from the restored program";
  const std::string log = rig_.Logs();
  for (const char* line : {"Notifying updater about new available version...",
                           "Shutdown message received from updater.", "Stopping notification received from agent",
                           "Install params: ", "Timed out, no stop request received, rolling back"}) {
    EXPECT_EQ(tqtest::CountOf(log, line), 1u) << line;
  }
  EXPECT_EQ(tqtest::CountOf(log, "Upgrade failed"), 0u) << log;

  // Offered again, the version is no longer downloaded.
  server_.SetReply(tqtest::kStatusPath, tqtest::StatusOffering(kNextVersion));
  Stop(UpdaterRig::kAgentService);
  Start(UpdaterRig::kAgentService);
  EXPECT_TRUE(Logged("Skipping: Upgrade with this package previously has been failed on this computer.")) << log;
  EXPECT_EQ(RequestsTo(tqtest::kPackageInfoPath), 1u);
  Stop(UpdaterRig::kAgentService);
  tqagent::DbStorage storage((rig_.DataDir() / "storage").wstring());
  storage.Init();
  EXPECT_EQ(storage.GetProperty(L"BadPackages"), L"[" + tqagent::FromUtf8(kNextVersion) + L"]");
}

TEST_F(UpgradeEndToEnd, AnInstallationThatTakesOverCompletesWithTheNewProgramsRunning) {
  const fs::path next = rig_.Root() / "next";
  fs::create_directories(next);
  fs::copy_file(TQWINSVC_NEXT_PATH, next / "tqwinsvc");
  fs::copy_file(TQUPDATER_NEXT_PATH, next / "tqupdater");
  std::string replace;
  for (const fs::path& program : {agent_, updater_}) {
    const std::string target = program.string();
    replace += "cp '" + (next / program.filename()).string() + "' '" + target + ".new'\nchmod 755 '" + target +
               ".new'\nmv '" + target + ".new' '" + target + "'\n";
  }
  // As a package's own scripts would: stop the updater, put the new programs in place, start both.
  rig_.WriteInstaller("ctl='" + rig_.SvcCtl() +
                      "'\n"
                      "\"$ctl\" stop TessaroAgentUpdater\n"
                      "while ! \"$ctl\" status TessaroAgentUpdater | grep -q '^STOPPED'; do sleep 0.1; done\n" +
                      replace +
                      "\"$ctl\" start TessaroAgentUpdater\n"
                      "\"$ctl\" start TessaroAgentService\n");
  Start(UpdaterRig::kUpdaterService);
  Start(UpdaterRig::kAgentService);

  ASSERT_TRUE(Logged("Upgrade completed successfully", 1, 90s)) << rig_.Logs();
  EXPECT_TRUE(rig_.WaitForState(UpdaterRig::kUpdaterService, "RUNNING"));
  EXPECT_TRUE(rig_.WaitForState(UpdaterRig::kAgentService, "RUNNING"));
  // The agent that runs now reports the new version.
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& r : server_.Requests()) {
          if (r.body.find(R"("version":")" + kNextVersion + R"(")") != std::string::npos) return true;
        }
        return false;
      },
      60s))
      << rig_.Logs();
  EXPECT_TRUE(WaitFor([&] { return rig_.ChannelBytes().empty(); }));
  EXPECT_TRUE(TempEntries().empty()) << "package and backup removed";
  const std::string log = rig_.Logs();
  EXPECT_EQ(tqtest::CountOf(log, "Stop requested"), 1u) << log;
  EXPECT_EQ(tqtest::CountOf(log, "Rolling back"), 0u) << log;
  EXPECT_EQ(tqtest::CountOf(log, "to black list"), 0u) << log;
  EXPECT_EQ(RequestsTo(tqtest::kPackageInfoPath), 1u);
}

}  // namespace
