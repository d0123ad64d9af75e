// The upgrade procedure in-process, against a temporary root: message validation, backup refusals,
// and whole procedures driven through the channel with a stand-in agent under the service registry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "common/ipc/UpdateChannel.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdaterRig.h"
#include "tests/support/Wait.h"
#include "updater/UpdaterDaemon.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tqagent::UpdaterDaemon;
using tqagent::UpdaterOptions;
using tqtest::ReadFile;
using tqtest::UpdaterRig;
using tqtest::WaitFor;
using tqtest::WriteFile;

// The macro has to expand to a string literal, since it is appended to a std::string. The result
// has four dotted parts; the validation test shows that a version of three, 4.1.0, is refused.
const std::string kNextVersion = std::string("4.0.0.") + TQ_NEXT_BUILD_NUMBER;
// Lower case matters: the validation test turns these letters into capitals to get a folder name
// that must be refused.
const std::string kUuid = "0123abcd-0000-4000-8000-00000000abcd";

// Sets access and modification time to one fixed past instant, so that a file copied or rewritten
// during a test without its times being kept no longer carries them. Flags of 0 make the call
// follow a link.
void SetOldTime(const fs::path& path) {
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.ApplyEnv();
    fs::create_directories(rig_.DataDir() / "storage");
    WriteFile(rig_.DataDir() / "tqagent.ini", "[update]\nauto_update = yes\n");
    WriteFile(rig_.DataDir() / "storage" / "tqagent.db", "database pages");
    WriteFile(rig_.Install() / "agent.bin", "agent of today");
    // The times are set only after all three files are written, because writing a file gives it a
    // fresh modification time.
    for (const auto& file :
         {rig_.DataDir() / "tqagent.ini", rig_.DataDir() / "storage" / "tqagent.db", rig_.Install() / "agent.bin"}) {
      SetOldTime(file);
    }
    const fs::path agent = rig_.InstallProgram(FAKE_AGENT_PATH, "tq_fake_agent");
    rig_.RegisterService(UpdaterRig::kAgentService, {agent.string()});
    // Lies beside the temporary folder, not in it. Tests aim links and crafted paths at it and
    // compare snapshots to show that nothing was deleted or written there.
    fs::create_directories(Victim());
    WriteFile(Victim() / "keep.txt", "keep me");
  }

  // Points the daemon at the rig's folders. Fields not set here keep their defaults, so a test
  // that needs other waits changes its own copy before making the daemon, which receives the
  // options on construction.
  UpdaterOptions Options() const {
    UpdaterOptions options;
    options.installFolder = rig_.Install().wstring();
    options.tempFolder = rig_.Temp().wstring();
    // The agent's answer is awaited as long as in the service (a loaded machine may delay it); the
    // installer's stop request, which never comes in these tests, only 5 s.
    options.installerWait = 5s;
    return options;
  }
  // Daemons live as long as the test: ending one ends the process's logging.
  UpdaterDaemon* MakeDaemon(const UpdaterOptions& options) {
    // The vector may move its unique_ptrs when it grows, but not the daemons they own, so pointers
    // returned earlier stay valid.
    daemons_.push_back(std::make_unique<UpdaterDaemon>(rig_.DataDir().wstring(), rig_.LogDir().wstring(),
                                                       rig_.ChannelPath().string(), options));
    return daemons_.back().get();
  }
  // Builds the message as the agent would send it. Type 2 is the default because the validation
  // test sees types 0 and 1 refused. For what the updater writes after a rollback, tests pass
  // status 3 and change the sender.
  static std::shared_ptr<IPC::UpdateMessage> Message(const std::string& version, const fs::path& path, int status,
                                                     int type = 2) {
    auto message = std::make_shared<IPC::UpdateMessage>(version, path.wstring(), type);
    message->SetStatus(status);
    message->SetSender("agent");
    return message;
  }
  fs::path Victim() const { return rig_.Root() / "victim"; }
  void StartAgent() {
    std::string out;
    ASSERT_EQ(rig_.Ctl("start", UpdaterRig::kAgentService, out), 0) << out;
    // Waits for exactly one start line, so the logs must hold none from before; a test that calls
    // this in a loop has to empty the log folder between rounds.
    ASSERT_TRUE(WaitFor([&] { return tqtest::CountOf(rig_.Logs(), "FakeAgent started") == 1; }, 20s)) << rig_.Logs();
  }

  // Members are destroyed in reverse order: the daemons go first, then the log capture, and the
  // rig with its folders last, so no daemon outlives the folders it works in.
  UpdaterRig rig_{TQSVCCTL_PATH};
  tqtest::LogCapture log_;
  std::vector<std::unique_ptr<UpdaterDaemon>> daemons_;
};

// Writes each message to the channel and also hands it to Upgrade directly, with no listener
// running. A refusal must log one error, take the message off the channel and leave the outside
// folder unchanged.
TEST_F(Upgrade, AMessageThatFailsValidationIsDroppedAndDeletesNothing) {
  const fs::path temp = rig_.Temp();
  const fs::path good = rig_.MakePackage("tessaro-agent_1.deb");
  // A well-formed download folder that stays empty. A path to a file in it passes the path check
  // and fails only because the file is missing.
  fs::create_directories(temp / ("tqagent_updates_" + kUuid));
  fs::create_directories(Victim() / ("tqagent_updates_" + kUuid));
  // The folder name is well formed and the file exists, so only the wrong parent folder can be the
  // reason for refusing it.
  WriteFile(Victim() / ("tqagent_updates_" + kUuid) / "p.deb", "x");
  // Here the text of the path looks right but the folder is a link. Cleaning up through it would
  // delete keep.txt.
  fs::create_symlink(Victim(), temp / "tqagent_updates_11111111-2222-4333-8444-555555555555");
  // The reverse of the link above: a real download folder in which the package itself is the link.
  fs::create_directories(temp / "tqagent_updates_66666666-2222-4333-8444-555555555555");
  fs::create_symlink(Victim() / "keep.txt", temp / "tqagent_updates_66666666-2222-4333-8444-555555555555" / "p.deb");
  // The file is created in the upper-case folder too, so the refusal is due to the spelling and
  // not to a missing file.
  std::string upper = kUuid;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  fs::create_directories(temp / ("tqagent_updates_" + upper));
  WriteFile(temp / ("tqagent_updates_" + upper) / "p.deb", "x");

  struct Case {
    std::string path;
    int status;
    int type;
    std::string version;
    std::string error;  // after "Upgrade failed: "
  };
  const std::string invalid = "Invalid package path: ";
  // The rows that use the good package differ from the accepted message at the end of the test in
  // one field only: status, type or version. The rows with "/./" and "//" lead to the same folder
  // as a plain path, where p.deb does not exist, yet they expect the invalid path error: the
  // spelling is judged before the file is looked for.
  const Case cases[] = {
      {good.string(), 0, 2, "1.0.0.1", "Unknown status for the update"},
      {good.string(), 2, 1, "1.0.0.1", "Unknown package type: 1, please check the agent configuration."},
      {good.string(), 2, 0, "1.0.0.1", "Unknown package type: 0, please check the agent configuration."},
      {(Victim() / "keep.txt").string(), 2, 2, "1.0.0.1", invalid},
      {"tqagent_updates_" + kUuid + "/p.deb", 2, 2, "1.0.0.1", invalid},
      {(temp / ("tqagent_updates_" + kUuid) / ".." / ".." / "victim" / "keep.txt").string(), 2, 2, "1.0.0.1", invalid},
      {temp.string() + "/./tqagent_updates_" + kUuid + "/p.deb", 2, 2, "1.0.0.1", invalid},
      {temp.string() + "//tqagent_updates_" + kUuid + "/p.deb", 2, 2, "1.0.0.1", invalid},
      {(temp / ("tqagent_updates_" + upper) / "p.deb").string(), 2, 2, "1.0.0.1", invalid},
      {(Victim() / ("tqagent_updates_" + kUuid) / "p.deb").string(), 2, 2, "1.0.0.1", invalid},
      {(temp / "sub" / ("tqagent_updates_" + kUuid) / "p.deb").string(), 2, 2, "1.0.0.1", invalid},
      {(temp / "tqagent_updates_11111111-2222-4333-8444-555555555555" / "keep.txt").string(), 2, 2, "1.0.0.1", invalid},
      {(temp / "tqagent_updates_66666666-2222-4333-8444-555555555555" / "p.deb").string(), 2, 2, "1.0.0.1", invalid},
      {(temp / ("tqagent_updates_" + kUuid) / "missing.deb").string(), 2, 2, "1.0.0.1", "Cannot find the file: "},
      {good.string(), 2, 2, "4.1.0", "Invalid version format: 4.1.0"},
      {good.string(), 2, 2, "v4.1.0.1", "Invalid version format: v4.1.0.1"},
  };
  const std::string victim = UpdaterRig::Snapshot(Victim());
  auto daemon = MakeDaemon(Options());
  for (const auto& c : cases) {
    log_.Clear();
    auto message = Message(c.version, c.path, c.status, c.type);
    // Without this write the empty channel checked below would prove nothing; with it, emptiness
    // means that Upgrade removed the message.
    rig_.WriteUpdateMessage(c.version, c.path, c.status, c.type);
    daemon->Upgrade(message);
    std::string expected = "error Upgrade failed: " + c.error;
    // These two errors end with the offending path; the others are complete as they stand in the
    // table.
    if (c.error == invalid || c.error == "Cannot find the file: ") expected += c.path;
    EXPECT_EQ(log_.Matching("Upgrade failed"), std::vector<std::string>{expected}) << c.path;
    EXPECT_EQ(rig_.ChannelBytes(), "") << "a refused message is dropped: " << c.path;
    EXPECT_EQ(UpdaterRig::Snapshot(Victim()), victim) << c.path;
  }
  // Five of the refused messages named this package. A refusal because of status, type or version
  // must not delete it either.
  EXPECT_TRUE(fs::exists(good));

  // The same clean-up for an acceptable path does delete its download folder.
  log_.Clear();
  rig_.WriteUpdateMessage("1.0.0.1", good, 2);
  daemon->Upgrade(Message("1.0.0.1", good, 2));
  EXPECT_EQ(log_.Matching("Upgrade completed successfully").size(), 1u);
  EXPECT_FALSE(fs::exists(good.parent_path()));
  EXPECT_EQ(rig_.ChannelBytes(), "");
  EXPECT_EQ(UpdaterRig::Snapshot(Victim()), victim);
}

// Calls Backup directly, first on a good setup to check the layout and modes of what it creates,
// then on places it must refuse before writing anything there.
TEST_F(Upgrade, BackupCopiesThePackageIntoAPrivateFolderAndRefusesSharedOrPreparedPlaces) {
  const fs::path package = rig_.MakePackage("tessaro-agent_" + kNextVersion + ".deb");
  const auto message = Message(kNextVersion, package, 1);
  auto daemon = MakeDaemon(Options());
  daemon->Backup(*message);
  // The folder takes its name from what follows the "_" in the package's file name, extension
  // included: tessaro-agent_X.deb gives tqagent_backup_X.deb.
  const fs::path backup = rig_.Backups() / ("tqagent_backup_" + kNextVersion + ".deb");
  EXPECT_EQ(fs::path(daemon->BackupFolderOf(*message)), backup);
  struct stat st {};
  for (const fs::path& folder : {rig_.Backups(), backup}) {
    // lstat does not follow links, so a link in place of the folder would be judged by itself and
    // not by the folder it leads to.
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  // Log and updater are left out on the source side only, so their contents turning up in the copy
  // would make the two snapshots differ.
  EXPECT_EQ(UpdaterRig::Snapshot(backup / "data"), UpdaterRig::Snapshot(rig_.DataDir(), {"log", "updater"}));
  EXPECT_FALSE(fs::exists(backup / "data" / "log"));
  EXPECT_FALSE(fs::exists(backup / "data" / "updater")) << "no backup holds the backups";
  EXPECT_EQ(UpdaterRig::Snapshot(backup / "exe"), UpdaterRig::Snapshot(rig_.Install()));
  const fs::path copy = daemon->PackageCopyOf(*message);
  EXPECT_EQ(copy, backup / "package" / package.filename());
  EXPECT_EQ(ReadFile(copy), ReadFile(package));
  // The signature is a separate file named after the package plus .p7s. It has to travel with the
  // copy, because the copy is what gets verified and installed.
  EXPECT_EQ(ReadFile(copy.string() + ".p7s"), ReadFile(package.string() + ".p7s"));
  ASSERT_EQ(lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A package name without "_" puts the backup one folder deeper, below a folder named after the
  // download folder's identifier. The updater's own folder is refused when it is not its own.
  const fs::path plain = rig_.MakePackage("package.deb");
  // 16 is the length of "tqagent_updates_", so what remains is the identifier of the download
  // folder.
  const std::string id = plain.parent_path().filename().string().substr(16);
  EXPECT_EQ(fs::path(daemon->BackupFolderOf(*Message(kNextVersion, plain, 1))),
            rig_.Backups() / ("tqagent_backup_" + id) / "package.deb");
  const fs::path prepared = rig_.Backups();
  struct Case {
    const char* name;
    std::wstring installFolder;
    std::function<void()> prepare;
    std::string detail;
  };
  // The second row expects the path without its final slash, so the folder is normalized before it
  // is compared and reported. The last row uses an acceptable install folder, which leaves the
  // link as the only reason to refuse.
  const Case cases[] = {
      {"shared folder", L"/usr/bin", [] {}, "install folder is shared: /usr/bin"},
      {"shared folder, written with a slash", L"/usr/local/sbin/", [] {}, "install folder is shared: /usr/local/sbin"},
      {"the root", L"/", [] {}, "install folder is shared: /"},
      {"link in place of the updater's own folder", rig_.Install().wstring(),
       [&] { fs::create_symlink(Victim(), prepared); }, "not a private folder of the updater: " + prepared.string()},
  };
  const std::string victim = UpdaterRig::Snapshot(Victim());
  for (const auto& c : cases) {
    // Clears the good backup or what the previous case prepared. remove_all deletes a link itself
    // and not its target, so the outside folder survives the case that links to it.
    fs::remove_all(prepared);
    c.prepare();
    UpdaterOptions options = Options();
    options.installFolder = c.installFolder;
    auto refusing = MakeDaemon(options);
    log_.Clear();
    try {
      refusing->Backup(*Message(kNextVersion, plain, 1));
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      // The exception carries only a fixed text; the reason is found in the log, which is why both
      // are checked.
      EXPECT_EQ(std::string(e.what()), "Backup failed.") << c.name;
    }
    EXPECT_EQ(log_.Matching("Unable to backup"),
              std::vector<std::string>{"error Unable to backup the files: " + c.detail})
        << c.name;
    EXPECT_EQ(UpdaterRig::Snapshot(Victim()), victim) << c.name;
  }
  // Giving a folder to another user needs root, so this part is skipped for ordinary accounts. The
  // folder must still be empty afterwards: ownership is checked before anything is copied.
  if (geteuid() == 0) {
    // A folder of another user at that place is refused as well.
    fs::remove_all(prepared);
    fs::create_directory(prepared);
    ASSERT_EQ(chown(prepared.c_str(), 65534, 65534), 0);
    EXPECT_THROW(daemon->Backup(*Message(kNextVersion, plain, 1)), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(prepared));
  }
}

// Drives the whole procedure through the channel twice. In one round the installer runs and
// damages files, in the other the missing signature keeps it from running; both reach the wait for
// the installer and must end in the same rollback.
TEST_F(Upgrade, AFailedInstallationIsRolledBackByteForByteAndTheAgentRestarted) {
  struct Case {
    const char* name;
    bool sign;
    std::string failure;  // the error line that precedes the wait
  };
  const Case cases[] = {
      {"installer fails", true, ""},
      {"package not signed", false, "error Unable to verify the package signature."},
  };
  // A name beyond ASCII is backed up and restored as well.
  const fs::path named = rig_.DataDir() / "caf\xC3\xA9.ini";
  WriteFile(named, "[server]\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path marker = rig_.Root() / "installer-ran";
    // The first round leaves the marker behind, and the second one asserts that it is absent.
    fs::remove(marker);
    rig_.WriteFailingInstaller({rig_.Install() / "agent.bin", rig_.DataDir() / "tqagent.ini", named}, marker);
    // Taken after the installer script is written, since that lies in the install folder, and
    // before the agent starts. The log folder, the channel and its lock change during any run and
    // are left out.
    const std::string data = UpdaterRig::Snapshot(rig_.DataDir(), {"log", "update.dat", "update.dat.lock"});
    const std::string install = UpdaterRig::Snapshot(rig_.Install());
    StartAgent();
    const fs::path package = rig_.MakePackage("tessaro-agent_" + kNextVersion + ".deb", c.sign);
    // The wait ends once the installer is done, however long a loaded machine takes to run it: what it
    // changed is then all there for the rollback to undo.
    UpdaterOptions options = Options();
    options.installerWait = 1h;
    auto daemon = MakeDaemon(options);
    log_.Clear();
    daemon->Start();
    rig_.WriteUpdateMessage(kNextVersion, package);
    ASSERT_TRUE(WaitFor([&] { return !log_.Matching("Waiting for installer to request a stop...").empty(); }, 60s))
        << rig_.Logs();
    // Only a signed package gets its installer started, so waiting for the marker in the other
    // round would run into the timeout.
    if (c.sign) ASSERT_TRUE(WaitFor([&] { return fs::exists(marker); }, 60s));
    // Stands in for the hour running out: the daemon logs "Timed out" as if no stop request had
    // come, and rolls back.
    daemon->EndInstallerWait();
    ASSERT_TRUE(WaitFor([&] { return !log_.Matching("Rollback").empty(); }, 30s));
    ASSERT_TRUE(WaitFor([&] { return !log_.Matching("Rollback completed successfully").empty(); }, 10s)) << rig_.Logs();
    daemon->Stop();

    const fs::path backup = rig_.Backups() / ("tqagent_backup_" + kNextVersion + ".deb");
    const fs::path copy = backup / "package" / package.filename();
    // These lines must appear in this order, but other records may lie between them.
    std::vector<std::string> expected = {
        "trace New available version detected. Starting the upgrade process...",
        "trace Sending stop signal to the agent...",
        "trace Stopping notification received from agent",
        "trace The agent has been successfully stopped.",
        "trace Successfully backed up.",
        "trace Trying to install the package",
    };
    if (c.failure.empty()) {
      expected.push_back("trace Install params: /bin/sh " + (rig_.Install() / "installer.sh").string() + " " +
                         copy.string());
    } else {
      expected.push_back(c.failure);
    }
    for (const char* line :
         {"trace Waiting for installer to request a stop...", "trace Timed out, no stop request received, rolling back",
          "error Upgrade was unsuccessful. Rolling back...", "trace Successfully rolled back.",
          "trace The agent has been started successfully.", "trace Rollback completed successfully"}) {
      expected.push_back(line);
    }
    const auto records = log_.Records();
    auto at = records.begin();
    for (const auto& line : expected) {
      // The search resumes at the match itself, not behind it, so a line listed twice would be
      // satisfied by one record. Keep the expected lines distinct.
      at = std::find(at, records.end(), line);
      ASSERT_NE(at, records.end()) << "missing or out of order: " << line;
    }
    // This wording belongs to procedures that end without a rollback; here the log says "Upgrade
    // was unsuccessful" instead.
    EXPECT_TRUE(log_.Matching("Upgrade failed").empty());

    EXPECT_EQ(fs::exists(marker), c.sign);
    if (c.sign) {
      EXPECT_EQ(ReadFile(rig_.LogDir() / "msi_update.log"), "installing " + copy.string() + "\n")
          << "the verified copy is what the installer gets";
    }
    EXPECT_EQ(UpdaterRig::Snapshot(rig_.DataDir(), {"log", "update.dat", "update.dat.lock"}), data);
    EXPECT_EQ(UpdaterRig::Snapshot(rig_.Install()), install);
    EXPECT_FALSE(fs::exists(rig_.Backups()));
    EXPECT_FALSE(fs::exists(package.parent_path())) << "the package goes with the rollback";
    auto failed = Message(kNextVersion, package, 3);
    failed->SetSender("updater");
    // After a rollback the channel keeps one record that reports the failure with status 3. The
    // terminator is added as a char, because appending the string literal "\0" would add nothing.
    EXPECT_EQ(rig_.ChannelBytes(), "UpdateMessage|" + failed->Serialize() + '\0');
    EXPECT_TRUE(rig_.WaitForState(UpdaterRig::kAgentService, "RUNNING"));
    // One start comes from StartAgent, the second from the rollback.
    EXPECT_TRUE(WaitFor([&] { return tqtest::CountOf(rig_.Logs(), "FakeAgent started") == 2; }, 20s));

    std::string out;
    // Prepares the next round: the agent must be down, the status 3 record must not reach the next
    // daemon, and StartAgent counts start lines from zero.
    rig_.Ctl("stop", UpdaterRig::kAgentService, out);
    ASSERT_TRUE(rig_.WaitForState(UpdaterRig::kAgentService, "STOPPED"));
    fs::remove(rig_.ChannelPath());
    fs::remove_all(rig_.LogDir());
    fs::create_directory(rig_.LogDir());
  }
}

// A backup is restored only when every level of it, from the updater's own folder down to the copies,
// is a folder of the updater that nobody else can write. Otherwise nothing of it is, the failure is
// recorded and the agent starts as it is installed.
TEST_F(Upgrade, ABackupThatAnotherAccountCouldHaveChangedIsNotRestored) {
  const fs::path backup = rig_.Backups() / ("tqagent_backup_" + kNextVersion + ".deb");
  // spoil alters a backup that was made correctly; level is the folder the error must name, and
  // why the reason it must give.
  struct Case {
    const char* name;
    std::function<void()> spoil;
    fs::path level;
    std::string why;
    bool rootOnly;
  };
  // The cases spoil the top folder, the install copy and the data copy in turn. The moved install
  // copy is intact, so the link alone is what gets refused.
  const Case cases[] = {
      {"the updater's own folder may be written by others", [&] { fs::permissions(rig_.Backups(), fs::perms(0777)); },
       rig_.Backups(), "group or others may write it", false},
      {"a link in place of the copy of the install folder",
       [&] {
         fs::rename(backup / "exe", rig_.Root() / "exe-elsewhere");
         fs::create_directory_symlink(rig_.Root() / "exe-elsewhere", backup / "exe");
       },
       backup / "exe", "it is a link", false},
      {"the copy of the data folder belongs to another account",
       [&] { ASSERT_EQ(chown((backup / "data").c_str(), 65534, 65534), 0); }, backup / "data",
       "it belongs to uid 65534", true},
  };
  auto daemon = MakeDaemon(Options());
  for (const auto& c : cases) {
    if (c.rootOnly && geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(rig_.Backups());
    // Renaming a folder onto one that is not empty fails, so a moved copy from an earlier run of
    // that case must not be in the way.
    fs::remove_all(rig_.Root() / "exe-elsewhere");
    const fs::path package = rig_.MakePackage("tessaro-agent_" + kNextVersion + ".deb");
    daemon->Backup(*Message(kNextVersion, package, 1));
    c.spoil();
    WriteFile(rig_.Install() / "agent.bin", "agent of the failed installation");
    rig_.WriteUpdateMessage(kNextVersion, package, 2);
    log_.Clear();
    // With status 2 and this version Upgrade goes straight to the rollback, with no installer
    // involved. The agent was not started beforehand, so finding it running below is the
    // rollback's work.
    daemon->Upgrade(Message(kNextVersion, package, 2));

    EXPECT_EQ(log_.Matching("Rollback failed"),
              std::vector<std::string>{"error Rollback failed: No backup of the updater's own at " + c.level.string() +
                                       ": " + c.why + "; the agent is started as installed."});
    EXPECT_TRUE(log_.Matching("Rollback completed successfully").empty());
    EXPECT_EQ(ReadFile(rig_.Install() / "agent.bin"), "agent of the failed installation");
    auto failed = Message(kNextVersion, package, 3);
    failed->SetSender("updater");
    EXPECT_EQ(rig_.ChannelBytes(), "UpdateMessage|" + failed->Serialize() + '\0');
    EXPECT_FALSE(fs::exists(package.parent_path()));
    EXPECT_TRUE(rig_.WaitForState(UpdaterRig::kAgentService, "RUNNING"));
    std::string out;
    // Stopped again so that the next round's RUNNING state can only come from that round.
    rig_.Ctl("stop", UpdaterRig::kAgentService, out);
    ASSERT_TRUE(rig_.WaitForState(UpdaterRig::kAgentService, "STOPPED"));
    fs::remove(rig_.ChannelPath());
  }
}

// A backup that fails leaves nothing installed: the agent that the procedure stopped runs again, and the
// package goes.
TEST_F(Upgrade, AFailedBackupStartsTheAgentAgainAndDropsThePackage) {
  StartAgent();
  const fs::path package = rig_.MakePackage("tessaro-agent_" + kNextVersion + ".deb");
  UpdaterOptions options = Options();
  options.installFolder = L"/usr/bin";  // a shared folder is never backed up
  auto daemon = MakeDaemon(options);
  daemon->Start();
  rig_.WriteUpdateMessage(kNextVersion, package);
  ASSERT_TRUE(WaitFor([&] { return !log_.Matching("Upgrade failed").empty(); }, 60s)) << rig_.Logs();
  EXPECT_EQ(log_.Matching("Upgrade failed"), std::vector<std::string>{"error Upgrade failed: Backup failed."});
  // The second start shows that the agent was started anew, and not merely left running.
  EXPECT_TRUE(WaitFor([&] { return tqtest::CountOf(rig_.Logs(), "FakeAgent started") == 2; }, 20s)) << rig_.Logs();
  EXPECT_TRUE(rig_.WaitForState(UpdaterRig::kAgentService, "RUNNING"));
  EXPECT_FALSE(fs::exists(package.parent_path()));
  // Unlike a rollback, this failure leaves no status 3 record behind.
  EXPECT_EQ(rig_.ChannelBytes(), "");
  daemon->Stop();
}

// No agent is started here, so nobody answers the stop request. The agent is stopped before the
// backup is made, which is why no backup folder may exist afterwards.
TEST_F(Upgrade, AnAgentThatDoesNotAnswerStopsTheProcedureBeforeAnythingIsTouched) {
  rig_.WriteInstaller("exit 0\n");
  const fs::path package = rig_.MakePackage("tessaro-agent_" + kNextVersion + ".deb");
  UpdaterOptions options = Options();
  // Short waits keep the test quick, and the request's life of 1 s lets it expire in time for the
  // second half.
  options.agentStopWait = 1s;
  options.stopRequestLife = 1s;
  options.pollPeriod = 200ms;
  auto daemon = MakeDaemon(options);
  rig_.WriteUpdateMessage(kNextVersion, package);
  daemon->Upgrade(Message(kNextVersion, package, 1));
  EXPECT_EQ(log_.Matching("Upgrade failed"),
            std::vector<std::string>{"error Upgrade failed: Unable to stop the agent."});
  EXPECT_FALSE(fs::exists(rig_.Backups() / ("tqagent_backup_" + kNextVersion + ".deb")));
  // rfind with position 0 tries only the start of the text, which makes this a test for the
  // prefix.
  EXPECT_EQ(rig_.ChannelBytes().rfind("AgentStopMessage|", 0), 0u) << "the stop request stays, to expire";

  // Once expired, nobody takes it up: the listener removes it, and what was written behind it is handled.
  const fs::path old = rig_.MakePackage("tessaro-agent_1.0.0.1.deb");
  // Queued behind the stale request, so it can be handled only after the listener has removed that
  // one. It completes although no agent is there to answer.
  rig_.WriteUpdateMessage("1.0.0.1", old);
  daemon->Start();
  ASSERT_TRUE(WaitFor([&] { return !log_.Matching("Upgrade completed successfully").empty(); }, 20s))
      << rig_.ChannelBytes();
  EXPECT_EQ(log_.Matching("An expired stop request that the agent did not take up is removed").size(), 1u);
  EXPECT_FALSE(fs::exists(old.parent_path()));
  EXPECT_EQ(rig_.ChannelBytes(), "");
  daemon->Stop();
}

// The agent answers at the end of its own stop, which may end an ingestion in flight for 10 s after it took
// the request: the updater waits that long by default.
TEST_F(Upgrade, TheAgentMayTakeAsLongAsItsOwnStopToAnswer) {
  // Options() keeps the default wait for the agent.
  auto daemon = MakeDaemon(Options());
  daemon->Start();
  IPC::UpdateChannel channel;
  channel.Open(rig_.ChannelPath().string(), IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kTimedLock);
  // Plays the agent: it takes the request off the channel, then answers late. It opens its own
  // channel object because StopAgent is using the other one at the same time.
  std::thread agent([&] {
    IPC::UpdateChannel own;
    own.Open(rig_.ChannelPath().string(), IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kTimedLock);
    ASSERT_TRUE(WaitFor([&] { return rig_.ChannelBytes().rfind("AgentStopMessage|", 0) == 0; }));
    own.Clear();
    // One second more than the 10 s an agent's stop may need, so a default wait of only 10 s would
    // make StopAgent give up.
    std::this_thread::sleep_for(11s);
    own.Write(IPC::AgentStoppedMessage());
  });
  // An EXPECT, so that join is reached even when StopAgent throws; destroying a thread that is
  // still joinable would terminate the whole test program.
  EXPECT_NO_THROW(daemon->StopAgent(channel));
  agent.join();
  EXPECT_EQ(log_.Matching("The agent has been successfully stopped.").size(), 1u);
  EXPECT_EQ(rig_.ChannelBytes(), "");
  daemon->Stop();
}

}  // namespace
