// The updater program under the service registry: started by hand, stopped while it waits for the
// installer, an agent that answers late, stale records in the channel, and an installation completed
// by the updater that the package brings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <filesystem>
#include <memory>

#include "common/ipc/Message.h"
#include "common/ipc/UpdateChannel.h"
#include "eventlog/EventLogStore.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Fifo.h"
#include "tests/support/UpdaterRig.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tqtest::UpdaterRig;
using tqtest::WaitFor;

const std::string kNextVersion = std::string("4.0.0.") + TQ_NEXT_BUILD_NUMBER;

class UpdaterProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    updater_ = rig_.InstallProgram(TQUPDATER_PATH, "tqupdater");
    rig_.RegisterService(UpdaterRig::kUpdaterService, {updater_.string()});
    const fs::path agent = rig_.InstallProgram(FAKE_AGENT_PATH, "tq_fake_agent");
    rig_.RegisterService(UpdaterRig::kAgentService, {agent.string()});
  }
  void Start(const std::string& service) {
    std::string out;
    ASSERT_EQ(rig_.Ctl("start", service, out), 0) << out;
    ASSERT_TRUE(rig_.WaitForState(service, "RUNNING")) << rig_.Logs();
  }
  bool Logged(const std::string& text, size_t times = 1, std::chrono::milliseconds timeout = 30s) {
    return WaitFor([&] { return tqtest::CountOf(rig_.Logs(), text) >= times; }, timeout);
  }
  // The name at which the updater once kept the backup of the next version, in the temporary folder
  // that every account may write.
  fs::path OldBackupName() const { return rig_.Temp() / ("tqagent_backup_" + kNextVersion + ".deb"); }
  // Starts the agent and the updater and hands the updater a package of the next version.
  void StartBothAndOffer(fs::path& package) {
    Start(UpdaterRig::kAgentService);
    ASSERT_TRUE(Logged("FakeAgent started"));
    Start(UpdaterRig::kUpdaterService);
    package = rig_.MakePackage("tessaro-agent_" + kNextVersion + ".deb");
    rig_.WriteUpdateMessage(kNextVersion, package);
  }
  std::string Record(const fs::path& package, int status) const {
    IPC::UpdateMessage message(kNextVersion, package.wstring(), IPC::kPackageDeb);
    message.SetSender("updater");
    message.SetStatus(status);
    return "UpdateMessage|" + message.Serialize() + '\0';
  }

  UpdaterRig rig_{TQSVCCTL_PATH};
  fs::path updater_;
};

TEST_F(UpdaterProgram, StartedByHandItSaysItIsAServiceAndEnds) {
  std::string output;
  EXPECT_EQ(tqtest::RunProgram({updater_.string()}, output, rig_.Env()), 1063 & 0xff);
  EXPECT_EQ(output, "This is a service application. Please use Service Control Manager to run.\n");

  auto env = rig_.Env();
  env["TQ_SERVICE_NAME"] = UpdaterRig::kUpdaterService;
  fs::permissions(rig_.Services(), fs::perms(0777));
  EXPECT_EQ(tqtest::RunProgram({updater_.string()}, output, env), 13);
  EXPECT_EQ(output, "TessaroAgentUpdater failed with error 13: Error Code: 13. Permission denied\n");
  fs::permissions(rig_.Services(), fs::perms(0755));

  // While the service runs, a second instance ends at once.
  Start(UpdaterRig::kUpdaterService);
  EXPECT_EQ(tqtest::RunProgram({updater_.string()}, output, env), 1056 & 0xff);
  EXPECT_EQ(output,
            "TessaroAgentUpdater failed with error 1056: Error Code: 1056. An instance of the service is already "
            "running.\n");
  ASSERT_EQ(rig_.Ctl("stop", UpdaterRig::kUpdaterService, output), 0) << output;
  ASSERT_TRUE(rig_.WaitForState(UpdaterRig::kUpdaterService, "STOPPED"));
}

// The updater keeps the data folder for itself: one that others may read is made private at the start,
// with a line in the log; one of another account is refused, and the updater ends with exit code 1.
TEST_F(UpdaterProgram, ItsDataFolderIsMadePrivateOrRefused) {
  fs::permissions(rig_.DataDir(), fs::perms(0755));
  Start(UpdaterRig::kUpdaterService);
  struct stat st {};
  ASSERT_EQ(stat(rig_.DataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(
      Logged("The folder " + rig_.DataDir().string() + " was open to other accounts (mode 0755); it is now 0700."))
      << rig_.Logs();
  std::string out;
  ASSERT_EQ(rig_.Ctl("stop", UpdaterRig::kUpdaterService, out), 0) << out;
  ASSERT_TRUE(rig_.WaitForState(UpdaterRig::kUpdaterService, "STOPPED"));

  if (geteuid() != 0) GTEST_SKIP() << "needs a second account";
  const fs::path store = rig_.Root() / "eventlog";
  tqagent::EventLogStore::Open(store.string(), true)->Init();
  ASSERT_EQ(chown(rig_.DataDir().c_str(), 65534, 65534), 0);
  auto env = rig_.Env();
  env["TQ_SERVICE_NAME"] = UpdaterRig::kUpdaterService;
  EXPECT_EQ(tqtest::RunProgram({updater_.string()}, out, env), 1) << out;
  const std::vector<std::string> texts = tqtest::AgentEventLogTexts(store);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Cannot initialize logging. The folder " + rig_.DataDir().string() +
                              " belongs to uid 65534, not to this program's account (uid 0); it is not used.");
}

// Every level of the data folder's path is judged from "/": below a folder that another account made
// in the shared temporary folder, that account links the product's folder to root's data folder. The
// updater refuses it, and root's folder stays as it was.
TEST_F(UpdaterProgram, ItRefusesADataFolderThatAnotherAccountCouldLeadElsewhere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second account";
  const fs::path store = rig_.Root() / "eventlog";
  tqagent::EventLogStore::Open(store.string(), true)->Init();
  fs::permissions(rig_.DataDir(), fs::perms(0755));
  const std::string before = UpdaterRig::Snapshot(rig_.DataDir(), {});
  std::string out;
  ASSERT_EQ(rig_.RunAsOtherAccount(
                "mkdir -p pd/Ostwin && ln -s '" + rig_.DataDir().string() + "' 'pd/Ostwin/Tessaro Agent'", out),
            0)
      << out;
  const fs::path programData = rig_.Temp() / "pd";
  auto env = rig_.Env();
  env["TQ_PROGRAMDATA_DIR"] = programData.string();
  env["TQ_SERVICE_NAME"] = UpdaterRig::kUpdaterService;
  EXPECT_EQ(tqtest::RunProgram({updater_.string()}, out, env), 1) << out;
  const std::vector<std::string> texts = tqtest::AgentEventLogTexts(store);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Cannot initialize logging. The folder " + programData.string() + " in the path of " +
                              (programData / "Ostwin" / "Tessaro Agent").string() +
                              " belongs to uid 65534, not to root or this program's account (uid 0); it is not used.");
  struct stat st {};
  ASSERT_EQ(stat(rig_.DataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(UpdaterRig::Snapshot(rig_.DataDir(), {}), before);
}

// Another account keeps a folder, a file of its own and a link to one of root's at the name where the
// backup used to be: none of it is deleted.
TEST_F(UpdaterProgram, StopDuringTheInstallerWaitEndsPromptlyAndTheNextRunRollsBack) {
  // Only the stop can end this wait in the time the test takes.
  rig_.SetEnv("TQ_UPDATER_INSTALLER_WAIT_MS", "3600000");
  const fs::path outside = rig_.Root() / "outside";
  fs::create_directory(outside);
  tqtest::WriteFile(outside / "shadow", "root's own");
  const fs::path planted = OldBackupName();
  if (geteuid() == 0) {
    std::string out;
    ASSERT_EQ(rig_.RunAsOtherAccount("mkdir '" + planted.string() + "' && echo mine > '" + (planted / "mine").string() +
                                         "' && ln -s '" + (outside / "shadow").string() + "' '" +
                                         (planted / "shadow").string() + "'",
                                     out),
              0)
        << out;
  }
  const std::string plantedFiles = fs::exists(planted) ? UpdaterRig::Snapshot(planted) : "";
  rig_.WriteInstaller("touch '" + (rig_.Root() / "installer-ran").string() + "'\n");
  fs::path package;
  ASSERT_NO_FATAL_FAILURE(StartBothAndOffer(package));
  ASSERT_TRUE(Logged("Waiting for installer to request a stop...")) << rig_.Logs();
  EXPECT_TRUE(WaitFor([&] { return fs::exists(rig_.Root() / "installer-ran"); }));
  EXPECT_TRUE(rig_.WaitForState(UpdaterRig::kAgentService, "STOPPED")) << "stopped by the handshake";

  std::string out;
  ASSERT_EQ(rig_.Ctl("stop", UpdaterRig::kUpdaterService, out), 0) << out;
  ASSERT_TRUE(rig_.WaitForState(UpdaterRig::kUpdaterService, "STOPPED"));
  const std::string log = rig_.Logs();
  EXPECT_EQ(tqtest::CountOf(log, "Stop requested"), 1u) << log;
  EXPECT_EQ(tqtest::CountOf(log, "Timed out"), 0u);
  EXPECT_EQ(tqtest::CountOf(log, "UpdaterDaemon stopped successfully."), 1u);
  EXPECT_EQ(rig_.ChannelBytes(), Record(package, 2)) << "the installing record is left for the next run";

  // An updater started again finds its installation unfinished and rolls back, and the package goes.
  Start(UpdaterRig::kUpdaterService);
  ASSERT_TRUE(Logged("Rollback completed successfully")) << rig_.Logs();
  EXPECT_EQ(rig_.ChannelBytes(), Record(package, 3));
  EXPECT_FALSE(fs::exists(package.parent_path()));
  EXPECT_FALSE(fs::exists(rig_.Backups()));
  EXPECT_EQ(fs::exists(planted) ? UpdaterRig::Snapshot(planted) : "", plantedFiles);
  EXPECT_EQ(tqtest::ReadFile(outside / "shadow"), "root's own");
  EXPECT_TRUE(rig_.WaitForState(UpdaterRig::kAgentService, "RUNNING"));
  EXPECT_TRUE(Logged("FakeAgent started", 2));
}

// The agent may answer the stop request only after the updater stopped waiting (its stop ending an
// ingestion in flight, say): it is started again, and its answer leaves the channel.
TEST_F(UpdaterProgram, AnAgentThatAnswersAfterTheUpdaterGaveUpIsStartedAgain) {
  const fs::path leave = rig_.Root() / "answer-now";
  rig_.RegisterService(UpdaterRig::kAgentService,
                       {(rig_.Install() / "tq_fake_agent").string(), "--answer-after", leave.string()});
  rig_.SetEnv("TQ_UPDATER_AGENT_STOP_WAIT_MS", "1000");
  fs::path package;
  ASSERT_NO_FATAL_FAILURE(StartBothAndOffer(package));
  ASSERT_TRUE(Logged("Upgrade failed: Unable to stop the agent.")) << rig_.Logs();
  ASSERT_TRUE(Logged("FakeAgent holds its answer")) << rig_.Logs();

  tqtest::WriteFile(leave, "");
  ASSERT_TRUE(Logged("FakeAgent started", 2)) << rig_.Logs();
  EXPECT_TRUE(rig_.WaitForState(UpdaterRig::kAgentService, "RUNNING"));
  EXPECT_TRUE(WaitFor([&] { return rig_.ChannelBytes().empty(); })) << rig_.ChannelBytes();
  const std::string log = rig_.Logs();
  EXPECT_EQ(tqtest::CountOf(log,
                            "The agent stopped after the upgrade had stopped waiting for it; its report is "
                            "removed from the update channel and the agent is started again."),
            1u)
      << log;
  EXPECT_EQ(tqtest::CountOf(log, "Backing up"), 0u) << log;
}

// A first record that nobody waits for any more is removed with a log line, and the update behind it
// is handled.
TEST_F(UpdaterProgram, AStaleFirstRecordIsRemovedAndTheUpdateBehindItHandled) {
  struct Case {
    const char* name;
    std::shared_ptr<IPC::Message> stale;
    bool agentRunning;
  };
  const Case cases[] = {
      // The updater that asked for this stop has gone.
      {"an answer that no updater waits for", std::make_shared<IPC::AgentStoppedMessage>(), false},
      // Taken away by whichever program sees it first.
      {"an expired stop request",
       std::make_shared<IPC::AgentStopMessage>(boost::posix_time::second_clock::local_time() -
                                               boost::posix_time::minutes(1)),
       true},
  };
  size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    if (c.agentRunning) {
      Start(UpdaterRig::kAgentService);
      ASSERT_TRUE(Logged("FakeAgent started", ++started));
    }
    const size_t removals = tqtest::CountOf(rig_.Logs(), "removed from the update channel");
    const size_t completions = tqtest::CountOf(rig_.Logs(), "Upgrade completed successfully");
    {
      IPC::UpdateChannel channel;
      channel.Open(rig_.ChannelPath().string(), IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kTimedLock);
      channel.Write(*c.stale);
    }
    // An update that the updater only tidies away: the version is not newer.
    const fs::path package = rig_.MakePackage("tessaro-agent_1.0.0.1.deb");
    rig_.WriteUpdateMessage("1.0.0.1", package);
    Start(UpdaterRig::kUpdaterService);

    ASSERT_TRUE(Logged("Upgrade completed successfully", completions + 1)) << rig_.Logs();
    EXPECT_FALSE(fs::exists(package.parent_path()));
    EXPECT_EQ(rig_.ChannelBytes(), "");
    EXPECT_TRUE(Logged("removed from the update channel", removals + 1)) << rig_.Logs();
    if (!c.agentRunning) ASSERT_TRUE(Logged("FakeAgent started", ++started)) << "started by the updater";
    EXPECT_TRUE(rig_.WaitForState(UpdaterRig::kAgentService, "RUNNING"));

    for (const char* service : {UpdaterRig::kUpdaterService, UpdaterRig::kAgentService}) {
      ASSERT_EQ(rig_.Ctl("stop", service, out), 0) << out;
      ASSERT_TRUE(rig_.WaitForState(service, "STOPPED"));
    }
  }
}

// The installation failed and its backup is gone (the temporary folder is emptied at boot, say), while
// another account put an agent and a configuration of its own where the backup used to be.
TEST_F(UpdaterProgram, ARollbackRestoresNothingButItsOwnBackupAndStartsTheAgentAsInstalled) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second account";
  const fs::path marker = rig_.Root() / "planted-agent-ran";
  const fs::path planted = OldBackupName();
  std::string out;
  ASSERT_EQ(rig_.RunAsOtherAccount("mkdir -p '" + (planted / "exe").string() + "' '" + (planted / "data").string() +
                                       "' && printf '#!/bin/sh\ntouch %s\n' '" + marker.string() + "' > '" +
                                       (planted / "exe" / "tq_fake_agent").string() + "' && chmod 755 '" +
                                       (planted / "exe" / "tq_fake_agent").string() + "' && echo planted > '" +
                                       (planted / "data" / "tqagent.ini").string() + "'",
                                   out),
            0)
      << out;
  const fs::path package = rig_.MakePackage("tessaro-agent_" + kNextVersion + ".deb");
  rig_.WriteUpdateMessage(kNextVersion, package, 2);
  const std::string install = UpdaterRig::Snapshot(rig_.Install());
  const std::string data = UpdaterRig::Snapshot(rig_.DataDir(), {"log", "update.dat", "update.dat.lock"});
  const std::string plantedFiles = UpdaterRig::Snapshot(planted);

  Start(UpdaterRig::kUpdaterService);
  ASSERT_TRUE(WaitFor([&] { return rig_.ChannelBytes() == Record(package, 3); }, 30s)) << rig_.Logs();
  EXPECT_EQ(UpdaterRig::Snapshot(rig_.Install()), install);
  EXPECT_EQ(UpdaterRig::Snapshot(rig_.DataDir(), {"log", "update.dat", "update.dat.lock"}), data);
  EXPECT_TRUE(rig_.WaitForState(UpdaterRig::kAgentService, "RUNNING")) << "the agent as it is installed";
  EXPECT_TRUE(Logged("FakeAgent started")) << rig_.Logs();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(UpdaterRig::Snapshot(planted), plantedFiles);
  EXPECT_FALSE(fs::exists(package.parent_path()));
  const std::string log = rig_.Logs();
  EXPECT_EQ(tqtest::CountOf(log, "Rollback failed: No backup of the updater's own at " + rig_.Backups().string() +
                                     ": No such file or directory; the agent is started as installed."),
            1u)
      << log;
  EXPECT_EQ(tqtest::CountOf(log, "Rollback completed successfully"), 0u);
}

// An account that may write the log folder (opened to every account again after the updater made it
// private at its start) puts a FIFO at the installer log's name. The updater neither waits on it nor
// leaves the agent stopped: the installer's output goes to a new file of the updater's.
TEST_F(UpdaterProgram, AFifoAtTheInstallerLogHoldsNeitherTheUpdaterNorTheAgent) {
  rig_.SetEnv("TQ_UPDATER_INSTALLER_WAIT_MS", "2000");
  rig_.WriteInstaller("echo \"installing $1\"\n");
  Start(UpdaterRig::kAgentService);
  ASSERT_TRUE(Logged("FakeAgent started"));
  Start(UpdaterRig::kUpdaterService);
  const fs::path installerLog = rig_.LogDir() / "msi_update.log";
  fs::permissions(rig_.DataDir(), fs::perms(0711));
  fs::permissions(rig_.LogDir(), fs::perms(0777));
  std::string out;
  if (geteuid() == 0) {
    ASSERT_EQ(rig_.RunAsOtherAccount("mkfifo '" + installerLog.string() + "'", out), 0) << out;
  } else {
    ASSERT_EQ(mkfifo(installerLog.c_str(), 0600), 0);
  }
  // Should the updater open it after all, it is let go in time for the test to end.
  const tqtest::BlockingFifo fifo(installerLog, 60s, false);
  const fs::path package = rig_.MakePackage("tessaro-agent_" + kNextVersion + ".deb");
  rig_.WriteUpdateMessage(kNextVersion, package);

  ASSERT_TRUE(Logged("Rollback completed successfully")) << rig_.Logs();
  EXPECT_FALSE(fifo.Released()) << "the updater waited on the FIFO";
  EXPECT_TRUE(rig_.WaitForState(UpdaterRig::kAgentService, "RUNNING"));
  EXPECT_TRUE(Logged("FakeAgent started", 2));
  std::vector<fs::path> fresh;
  for (const auto& entry : fs::directory_iterator(rig_.LogDir())) {
    if (entry.path().filename().string().rfind("msi_update-", 0) == 0) fresh.push_back(entry.path());
  }
  ASSERT_EQ(fresh.size(), 1u);
  const fs::path copy = rig_.Backups() / ("tqagent_backup_" + kNextVersion + ".deb") / "package" / package.filename();
  EXPECT_TRUE(WaitFor([&] { return tqtest::ReadFile(fresh[0]) == "installing " + copy.string() + "\n"; }))
      << tqtest::ReadFile(fresh[0]);
  EXPECT_EQ(tqtest::CountOf(rig_.Logs(), "The installer log " + installerLog.string() +
                                             " is not used: it is not a plain file. The installer's output goes to " +
                                             fresh[0].string() + "."),
            1u)
      << rig_.Logs();
  // The agent that the rollback started made the log folder private again and removed the FIFO.
  EXPECT_TRUE(Logged("The entry " + installerLog.string() +
                     " in a folder that was open to other accounts is removed: it is not a plain file or folder."))
      << rig_.Logs();
  EXPECT_FALSE(fs::exists(fs::symlink_status(installerLog)));
}

TEST_F(UpdaterProgram, AnInstallationThatTakesOverIsCompletedByTheNewUpdater) {
  const std::string ctl = rig_.SvcCtl();
  const fs::path next = rig_.Install() / "tqupdater.next";
  fs::copy_file(TQUPDATER_NEXT_PATH, next);
  rig_.WriteInstaller("ctl='" + ctl +
                      "'\n"
                      "\"$ctl\" stop TessaroAgentUpdater\n"
                      "while ! \"$ctl\" status TessaroAgentUpdater | grep -q '^STOPPED'; do sleep 0.1; done\n"
                      "cp '" +
                      next.string() + "' '" + updater_.string() +
                      ".new'\n"
                      "chmod 755 '" +
                      updater_.string() +
                      ".new'\n"
                      "mv '" +
                      updater_.string() + ".new' '" + updater_.string() +
                      "'\n"
                      "\"$ctl\" start TessaroAgentUpdater\n"
                      "\"$ctl\" start TessaroAgentService\n");
  fs::path package;
  ASSERT_NO_FATAL_FAILURE(StartBothAndOffer(package));

  ASSERT_TRUE(Logged("Upgrade completed successfully", 1, 60s)) << rig_.Logs();
  const std::string log = rig_.Logs();
  EXPECT_EQ(tqtest::CountOf(log, "Stop requested"), 1u) << log;
  EXPECT_EQ(tqtest::CountOf(log, "Rolling back"), 0u) << log;
  EXPECT_EQ(rig_.ChannelBytes(), "");
  EXPECT_FALSE(fs::exists(package.parent_path()));
  EXPECT_FALSE(fs::exists(rig_.Backups() / ("tqagent_backup_" + kNextVersion + ".deb")));
  EXPECT_TRUE(rig_.WaitForState(UpdaterRig::kUpdaterService, "RUNNING"));
  EXPECT_TRUE(rig_.WaitForState(UpdaterRig::kAgentService, "RUNNING"));
  EXPECT_TRUE(Logged("FakeAgent started", 2));
}

}  // namespace
