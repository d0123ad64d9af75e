// The agent's update client with the real server API transport against the fake central server, a real event
// database and a real update channel: which offered versions it takes, the package and its signature
// downloaded into a private folder and handed to the updater as exactly one record, the tries, the black list
// "BadPackages", and the updater's stop request.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/cfapi/CFApiTransport.h"
#include "common/core/Config.h"
#include "common/core/EventStats.h"
#include "common/ipc/UpdateChannel.h"
#include "common/storage/DbStorage.h"
#include "common/storage/EventQueue.h"
#include "common/update/UpdateHandler.h"
#include "common/update/UpdateHelper.h"
#include "common/update/linux/PackageManager.h"
#include "common/utils/CollectionGate.h"
#include "common/utils/Logger.h"
#include "tests/support/FakeCentralServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PackageOffer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace tqagent;
using namespace std::chrono_literals;
using tqtest::FakeCentralServer;
using tqtest::WaitFor;

const std::string kVersion = "4.1.0.9";
const std::string kPackageName = "tessaro-agent_4.1.0.9.deb";
const std::string kPackagePath = std::string(tqtest::kFilesPath) + kPackageName;
const tqtest::OfferedPackage kPackage{kVersion, kPackageName, "!<arch>\ndebian-binary   2.0\n", "signature bytes"};

class UpdateClient : public ::testing::Test {
 protected:
  // The tests assert on lines logged as trace and debug, so the level is raised here and put back
  // in TearDown; it is a static of the logger and would otherwise carry over into other tests. The
  // default replies offer no version and no new configuration, so a test must set its own offer.
  void SetUp() override {
    Logger::DebugLevel = 1;
    for (const auto& folder : {Data(), Temp(), dir / "storage"}) fs::create_directories(folder);
    storage = std::make_shared<DbStorage>((dir / "storage").wstring());
    storage->Init();
    queue = std::make_unique<EventQueue>(storage, stats, &gate);
    server.SetReply(tqtest::kStatusPath, FakeCentralServer::Answer(200, "{}"));
    server.SetReply(tqtest::kConfigPath, FakeCentralServer::Answer(304));
  }
  // The order matters. A server thread may be waiting without a time limit inside the request
  // hook, so downloads are released before anything is stopped. The transport was given a plain
  // pointer to the queue, so it goes before the queue, and the queue goes before the storage it
  // was built on.
  void TearDown() override {
    HoldDownloads(false);
    StopAll();
    queue.reset();
    storage.reset();
    Logger::DebugLevel = 0;
  }

  fs::path Data() const { return dir / "data"; }
  fs::path Temp() const { return dir / "tmp"; }
  std::string ChannelPath() const { return (Data() / "update.dat").string(); }
  std::string ChannelBytes() const { return tqtest::ReadFile(ChannelPath()); }
  void WriteRecord(const IPC::Message& message) const {
    IPC::UpdateChannel writer;
    writer.Open(ChannelPath(), IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kTimedLock);
    writer.Write(message);
  }
  // The bytes of one record as they lie in the channel file: type name, a bar, the serialized
  // fields and a closing zero byte. Comparing the whole file with this string proves that nothing
  // stands before or behind the record.
  static std::string Record(const IPC::Message& message) {
    return message.GetTypeName() + "|" + message.Serialize() + '\0';
  }

  // The default ini names DEB so that the tests do not depend on the package manager of the
  // machine they run on. Called again, the assignment destroys the previous helper before the new
  // one is started, so a test can use it as a restart on the same database.
  void StartHelper(const std::string& ini = "[update]\nauto_update = yes\npackage_type = DEB\n") {
    UpdateHelper::Options options;
    options.tempFolder = Temp().wstring();
    // The hook replaces the real stop of the agent: it counts the call and returns the error code
    // that the test has chosen. It is called off the test's thread, which is why both values are
    // atomic.
    options.stopAgent = [this] {
      ++stops;
      return stopResult.load();
    };
    helper = std::make_unique<UpdateHelper>(ChannelPath(), options);
    helper->Start(Config(ini), storage);
  }
  // Needs StartHelper first, because the handler is taken from the helper. The default period of
  // 30 s keeps status reports rare, so a test with one offer sees one download; tests about
  // repeated tries pass 100 ms instead. An ASSERT in here returns from this method alone, so the
  // caller goes on unless it checks for fatal failures.
  void StartTransport(std::chrono::milliseconds statusPeriod = 30s) {
    CFApiTiming timing;
    // Backoff is cut to milliseconds and its random part to zero, so repeated tries end well
    // within the waits. The free space is fixed at 2 to the power of 40 bytes, which keeps the
    // disk of the test machine from deciding whether a download runs.
    timing.backoffSecond = 5ms;
    timing.random = [] { return 0u; };
    timing.statusPeriod = statusPeriod;
    timing.limits.freeSpace = [](const fs::path&) { return std::optional<uint64_t>(uint64_t{1} << 40); };
    transport = std::make_unique<CFApiTransport>(stats, (dir / "cert").wstring(), helper->GetUpdateHandler(),
                                                 CFApiAgentHooks(), timing);
    ASSERT_TRUE(transport->Configure(
        Config("[server]\nhostname = 127.0.0.1\nport = " + std::to_string(server.port()) + "\nssl = no\n")));
    ASSERT_TRUE(transport->Start(queue.get()));
  }
  // The transport is stopped and destroyed first, so no download can finish and call the handler
  // while the helper is being torn down. Either pointer may be null, which lets TearDown call this
  // after a test has already done so.
  void StopAll() {
    if (transport) transport->Stop();
    transport.reset();
    helper.reset();
  }

  // Counts by prefix, so a path also covers longer ones: asking for the package path counts the
  // package and its .p7s signature, two requests for one complete download.
  size_t RequestsTo(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.path.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // Used as the count of download tries. The signature is asked for in each try, even when the
  // package itself was answered with 404, and its longer path does not match the package request.
  size_t SignatureRequests() const { return RequestsTo(kPackagePath + ".p7s"); }
  // Downloads that finished are followed by this many more status reports without another one.
  ::testing::AssertionResult NoFurtherDownloads(size_t statusReports = 3) const {
    const size_t downloads = SignatureRequests();
    const size_t statuses = RequestsTo(tqtest::kStatusPath);
    if (!WaitFor([&] { return RequestsTo(tqtest::kStatusPath) >= statuses + statusReports; })) {
      return ::testing::AssertionFailure() << "no further status reports";
    }
    if (SignatureRequests() != downloads) return ::testing::AssertionFailure() << "downloaded again";
    return ::testing::AssertionSuccess();
  }
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Temp())) names.push_back(entry.path().filename().string());
    return names;
  }

  tqtest::TempDir dir;
  tqtest::LogCapture log;
  std::shared_ptr<EventStats> stats = std::make_shared<EventStats>(60000, 5000);
  CollectionGate gate;
  std::shared_ptr<DbStorage> storage;
  std::unique_ptr<EventQueue> queue;
  // The server answers package downloads only while they are not held.
  void HoldDownloads(bool hold) {
    std::lock_guard<std::mutex> lock(holdMutex);
    holdDownloads = hold;
    holdChanged.notify_all();
  }
  // Waits up to 10 s until the package request has really reached the server and is blocked there.
  // Returns false on timeout instead of hanging.
  bool DownloadHeld() {
    std::unique_lock<std::mutex> lock(holdMutex);
    return holdChanged.wait_for(lock, 10s, [this] { return downloadHeld; });
  }
  // The helper and the transport, with the download of the offered package held at the server.
  void StartWithTheDownloadHeld() {
    StartHelper();
    tqtest::ServePackage(server, kPackage);
    server.SetReplies(tqtest::kStatusPath, {tqtest::StatusOffering(kVersion), FakeCentralServer::Answer(200, "{}")});
    HoldDownloads(true);
    StartTransport();
    ASSERT_TRUE(DownloadHeld());
  }
  FakeCentralServer::Options ServerOptions() {
    FakeCentralServer::Options options;
    options.onRequest = [this](const FakeCentralServer::Request& request) {
      // An exact comparison, so the signature request passes even while packages are held.
      if (request.path != kPackagePath) return;
      std::unique_lock<std::mutex> lock(holdMutex);
      // Records whether this request met a hold, then tells DownloadHeld. The wait gives the mutex
      // back, which is what lets HoldDownloads get in and release it; a request that meets no hold
      // passes straight through.
      downloadHeld = holdDownloads;
      holdChanged.notify_all();
      holdChanged.wait(lock, [this] { return !holdDownloads; });
    };
    return options;
  }

  std::mutex holdMutex;
  std::condition_variable holdChanged;
  bool holdDownloads = false;
  bool downloadHeld = false;
  // Declared after the mutex, the condition and the flags that its hook uses: members are
  // destroyed in reverse order, so the server is gone before they are.
  FakeCentralServer server{ServerOptions()};
  std::unique_ptr<UpdateHelper> helper;
  std::unique_ptr<CFApiTransport> transport;
  std::atomic<int> stops{0};
  std::atomic<uint32_t> stopResult{0};
};

TEST_F(UpdateClient, TakesOnlyWellFormedVersionsThatItMayStillTry) {
  struct Case {
    const char* name;
    bool enabled;
    std::string packageType;
    std::string version;
    bool forced;
    bool taken;
    std::string line;  // the record that tells why; empty: nothing logged after "New version available"
  };
  const std::string invalid = "warng Invalid format for available new version is received: ";
  const std::string requesting = "trace Requesting package info for available update. version: ";
  const Case cases[] = {
      {"three parts", true, "DEB", "4.1.0", false, false, invalid + "4.1.0. Skipping upgrade."},
      {"five parts", true, "DEB", "4.1.0.1.2", false, false, invalid + "4.1.0.1.2. Skipping upgrade."},
      {"a letter in front", true, "DEB", "v4.1.0.1", false, false, invalid + "v4.1.0.1. Skipping upgrade."},
      {"newer", true, "DEB", "4.1.0.101", false, true, requesting + "4.1.0.101"},
      {"black-listed", true, "RPM", "4.1.0.100", false, false,
       "trace Skipping: Upgrade with this package previously has been failed on this computer."},
      {"black-listed but forced", true, "DEB", "4.1.0.100", true, true, requesting + "4.1.0.100"},
      {"disabled", false, "DEB", "4.1.0.101", false, false, ""},
      {"an MSI package on this system", true, "msi", "4.1.0.101", false, false,
       "warng Package type: MSI is not suitable for this OS. Skipping upgrade."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handler for each case, since a version taken earlier could make a handler refuse the
    // next one.
    auto handler = std::make_shared<UpdateHandler>(Temp().wstring());
    handler->SetOptions(c.enabled, c.packageType);
    handler->SetBadPackages(L"[4.1.0.99][4.1.0.100]");
    log.Clear();
    EXPECT_EQ(handler->OnNewVersion(c.version, c.forced), c.taken);
    // A disabled updater still logs that a version is available, and then stops before the lines
    // about being enabled or requesting the package.
    if (c.line.empty()) {
      EXPECT_EQ(log.Matching("New version available. version: " + c.version).size(), 1u);
      EXPECT_TRUE(log.Matching("Updater is enabled").empty());
      EXPECT_TRUE(log.Matching("Requesting package info").empty());
    } else {
      EXPECT_EQ(log.Matching(c.line).size(), 1u) << c.line;
    }
  }

  struct Code {
    std::string text;
    int code;
  };
  // The text is matched without regard to case; unknown and empty text both give 0 instead of an
  // error.
  for (const Code& c : {Code{"msi", 1}, Code{"Deb", 2}, Code{"RPM", 3}, Code{"UNKNOWN", 0}, Code{"", 0}}) {
    EXPECT_EQ(PackageTypeCode(c.text), c.code) << c.text;
  }
}

// The package information decides which version is downloaded, and under which name; a download whose
// transport goes away before it ran gives its folder up and lets the next version in.
TEST_F(UpdateClient, PackageInformationDecidesTheVersionAndItsFileName) {
  struct Case {
    const char* name;
    PackageInfo info;
    std::string downloaded;  // empty: nothing queued
    std::string line;
  };
  const auto offer = [](int32_t minor, int32_t revision, int32_t build, const std::string& file = "p.deb") {
    return PackageInfo{4, minor, revision, build, file, "/files/" + file};
  };
  const std::string invalidName = "error Invalid package file name: ";
  const Case cases[] = {
      {"older build", offer(1, 0, 99), "",
       "debug The version in update info 4.1.0.99is older than the one in status response 4.1.0.100. Skipping."},
      {"older minor, higher build", offer(0, 9, 200), "",
       "debug The version in update info 4.0.9.200is older than the one in status response 4.1.0.100. Skipping."},
      {"newer", offer(1, 0, 101), "4.1.0.101",
       "debug The version in update info 4.1.0.101is newer than the one in status response 4.1.0.100."},
      {"the same", offer(1, 0, 100), "4.1.0.100", "debug Trying to download the following version: 4.1.0.100"},
      {"a path", offer(1, 0, 100, "../p.deb"), "", invalidName + "../p.deb. Skipping."},
      {"a name in a folder", offer(1, 0, 100, "sub/p.deb"), "", invalidName + "sub/p.deb. Skipping."},
      {"no name", offer(1, 0, 100, ".."), "", invalidName + "... Skipping."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = std::make_shared<UpdateHandler>(Temp().wstring());
    handler->SetOptions(true, "DEB");
    ASSERT_TRUE(handler->OnNewVersion("4.1.0.100", false));
    log.Clear();
    {
      // This transport is neither configured nor started, so a queued download stays queued and
      // can be inspected. The enclosing braces matter: leaving them destroys the transport with
      // the download still waiting, which is the case checked after the block.
      CFApiTransport idle(stats, (dir / "cert").wstring(), handler);
      handler->OnPackageInfo(c.info, idle);
      EXPECT_FALSE(log.Matching(c.line).empty()) << c.line;
      EXPECT_EQ(idle.IsDownloadQueued(), !c.downloaded.empty());
      if (!c.downloaded.empty()) {
        EXPECT_FALSE(log.Matching("Trying to download the following version: " + c.downloaded).empty());
        const auto entries = TempEntries();
        ASSERT_EQ(entries.size(), 1u);
        struct stat st {};
        // lstat does not follow links, so a link to a folder would fail the check. The mode must
        // be exactly 0700, so no other account can read or exchange the package between download
        // and installation.
        ASSERT_EQ(lstat((Temp() / entries[0]).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_FALSE(handler->OnNewVersion("4.1.0.200", false)) << "a download is under way";
      }
    }
    // Holds for the refused cases as well: whether the download was dropped or not queued at all,
    // no folder remains and the handler takes a later version again. A handler left busy here
    // would block updates from then on.
    EXPECT_TRUE(TempEntries().empty());
    EXPECT_TRUE(handler->OnNewVersion("4.1.0.200", false));
  }

  // A download folder that cannot be made: nothing is queued and the next version is taken.
  auto handler = std::make_shared<UpdateHandler>((dir / "not-a-folder").wstring());
  // A plain file stands where the temporary folder should be, so making a folder below it fails
  // for root too, which a permission would not achieve.
  tqtest::WriteFile(dir / "not-a-folder", "");
  handler->SetOptions(true, "DEB");
  ASSERT_TRUE(handler->OnNewVersion("4.1.0.100", false));
  CFApiTransport idle(stats, (dir / "cert").wstring(), handler);
  // The error reaches the caller, yet the handler must have left its busy state on the way out;
  // the last check offers the same version again to prove it.
  EXPECT_ANY_THROW(handler->OnPackageInfo(offer(1, 0, 100), idle));
  EXPECT_FALSE(idle.IsDownloadQueued());
  EXPECT_TRUE(handler->OnNewVersion("4.1.0.100", false));
}

TEST_F(UpdateClient, ANewerVersionEndsAsExactlyOneUpdateMessageWithThePackageAndItsSignature) {
  StartHelper();
  tqtest::ServePackage(server, kPackage);
  server.SetReplies(tqtest::kStatusPath, {tqtest::StatusOffering("4.1.0.7"), FakeCentralServer::Answer(200, "{}")});
  StartTransport();
  ASSERT_TRUE(WaitFor([&] { return !ChannelBytes().empty(); })) << tqtest::AllLogs(dir.path());
  // Stopped before the channel is examined, so the record read below and the raw bytes compared
  // with it come from a file that the transport no longer writes.
  transport->Stop();

  IPC::UpdateChannel reader;
  reader.Open(ChannelPath(), IPC::UpdateChannel::kRead | IPC::UpdateChannel::kTimedLock);
  IPC::Message::Ptr message;
  ASSERT_TRUE(reader.Read(message));
  const auto update = std::dynamic_pointer_cast<IPC::UpdateMessage>(message);
  ASSERT_TRUE(update);
  // Reading left the record in place, so the raw file can still be compared. A second record or
  // any stray byte behind the first would make the two differ.
  EXPECT_EQ(ChannelBytes(), Record(*update)) << "exactly one record";
  EXPECT_EQ(update->GetSender(), "agent");
  EXPECT_EQ(update->GetVersion(), kVersion) << "the package information's newer version";
  EXPECT_EQ(update->GetStatus(), IPC::kStatusDownloaded);
  EXPECT_EQ(update->GetType(), IPC::kPackageDeb);
  const fs::path package(update->GetPath());
  EXPECT_EQ(package.filename(), kPackageName);
  EXPECT_EQ(package.parent_path().parent_path(), Temp());
  // The folder name ends in a random UUID of version 4: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(package.parent_path().filename().string(),
                               std::regex("tqagent_updates_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")))
      << package;
  EXPECT_EQ(tqtest::ReadFile(package), kPackage.bytes);
  EXPECT_EQ(tqtest::ReadFile(package.string() + ".p7s"), kPackage.signature);
  EXPECT_EQ(RequestsTo(std::string(tqtest::kPackageInfoPath) + "DEB"), 1u);
  // Two by prefix, the package and its signature; the next line counts the signature alone.
  EXPECT_EQ(RequestsTo(kPackagePath), 2u);
  EXPECT_EQ(SignatureRequests(), 1u);
  EXPECT_EQ(log.Matching("Notification sent successfully.").size(), 1u);
}

// The transport may outlive the update client that gave it the handler (automatic update switched off): a
// download that finishes then is not handed over, and its folder goes.
TEST_F(UpdateClient, ADownloadThatOutlivesItsClientIsNotHandedOver) {
  ASSERT_NO_FATAL_FAILURE(StartWithTheDownloadHeld());
  // The client goes while its download is still blocked at the server. The transport keeps its
  // shared handler, so the finishing download calls into a handler whose client is gone.
  helper.reset();
  HoldDownloads(false);
  // The folder exists while the download is held, so its disappearance, together with the
  // signature request, shows that the download has ended and the cleanup has run. Checking the
  // channel any earlier could pass before anything was decided.
  ASSERT_TRUE(WaitFor([&] { return SignatureRequests() == 1 && TempEntries().empty(); }));
  EXPECT_EQ(ChannelBytes(), "");
  EXPECT_EQ(log.Matching("The update client has stopped: the package is not handed over.").size(), 1u);
}

// Each download that did not end with the updater told costs one try and leaves no folder behind; without
// tries only a forced version is downloaded, and it gives the tries back, as does a failed installation.
TEST_F(UpdateClient, EveryDownloadThatWasNotHandedOverSpendsATryAndLeavesNothing) {
  struct Case {
    const char* name;
    bool package;
    bool signature;
    bool channelWritable;
  };
  const Case cases[] = {
      {"the package is missing", false, true, true},
      {"the signature is missing", true, false, true},
      {"the updater cannot be told", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are totals for one case, 5, then 10, then 15, so requests of the case
    // before must not be included. ServePackage comes next because it restores both files; the 404
    // replies then replace one of them.
    server.ClearRequests();
    tqtest::ServePackage(server, kPackage);
    if (!c.package) server.SetReply(kPackagePath, FakeCentralServer::Answer(404));
    if (!c.signature) server.SetReply(kPackagePath + ".p7s", FakeCentralServer::Answer(404));
    server.SetReply(tqtest::kStatusPath, tqtest::StatusOffering(kVersion));
    log.Clear();
    StartHelper();
    // The listener opens (and may create) the file on its own thread: only then can it be taken away.
    ASSERT_TRUE(WaitFor([&] { return !log.Matching("Start listening to the update channel").empty(); }));
    // A folder in place of the channel file makes opening it for writing fail, for root as well.
    // The download itself succeeds, so the failure lies in telling the updater alone.
    if (!c.channelWritable) {
      fs::remove(ChannelPath());
      fs::create_directory(ChannelPath());
    }
    StartTransport(100ms);
    // The offer is repeated with each status report, so the tries are used up quickly. Waiting for
    // at least five and then seeing none follow proves the limit from both sides.
    ASSERT_TRUE(WaitFor([&] { return SignatureRequests() >= 5; }, 30s)) << SignatureRequests();
    EXPECT_TRUE(NoFurtherDownloads());
    EXPECT_EQ(SignatureRequests(), 5u);
    // Equal to the number of downloads: once the tries are spent, an offer is dropped before the
    // package information is even requested.
    EXPECT_EQ(RequestsTo(tqtest::kPackageInfoPath), 5u);
    EXPECT_FALSE(log.Matching("debug Update download tries reached its limit...").empty());
    EXPECT_TRUE(TempEntries().empty());
    if (!c.channelWritable) {
      EXPECT_EQ(log.Matching("error Cannot notify the updater: ").size(), 5u);
    } else {
      EXPECT_EQ(ChannelBytes(), "");
    }

    // One forced offer, followed by ordinary ones. The forced one sets the tries back to five and
    // uses the first itself, so 5 + 1 + 4 gives the 10 expected below.
    server.SetReplies(tqtest::kStatusPath, {tqtest::StatusOffering(kVersion, true), tqtest::StatusOffering(kVersion)});
    ASSERT_TRUE(WaitFor([&] { return SignatureRequests() >= 10; }, 30s)) << SignatureRequests();
    EXPECT_TRUE(NoFurtherDownloads());
    EXPECT_EQ(SignatureRequests(), 10u) << "one forced and four more tries";

    if (c.channelWritable) {
      IPC::UpdateMessage failed("4.0.0.1", L"/tmp/x", IPC::kPackageDeb);
      failed.SetStatus(IPC::kStatusFailed);
      WriteRecord(failed);
      ASSERT_TRUE(WaitFor([&] { return SignatureRequests() >= 15; }, 30s)) << SignatureRequests();
      EXPECT_TRUE(NoFurtherDownloads());
      EXPECT_EQ(SignatureRequests(), 15u) << "five more tries after a failed installation";
    }
    EXPECT_TRUE(TempEntries().empty());
    // The helper has to let go of the channel before its path is removed. remove_all handles both
    // the file and the folder, and the next case starts with a free path.
    StopAll();
    fs::remove_all(ChannelPath());
  }
}

// What the updater writes is acted on at once: a failed installation puts its version on the black list in the
// event database, an installation that never finished counts as failed, everything else stays for the updater.
TEST_F(UpdateClient, FailedInstallationsKeepTheBlackListInTheDatabase) {
  StartHelper();
  const auto handler = helper->GetUpdateHandler();
  struct Case {
    const char* name;
    std::string version;
    int status;
    std::wstring list;  // the list afterwards
    bool stays;         // the record is left in the channel
  };
  const Case cases[] = {
      {"failed installation", "4.1.0.5", IPC::kStatusFailed, L"[4.1.0.5]", false},
      {"the same version failed again", "4.1.0.5", IPC::kStatusFailed, L"[4.1.0.5]", false},
      {"another one failed", "4.1.0.6", IPC::kStatusFailed, L"[4.1.0.5][4.1.0.6]", false},
      {"a newer version under way, found by this old agent", "99.0.0.0", IPC::kStatusInstalling,
       L"[4.1.0.5][4.1.0.6][99.0.0.0]", false},
      {"an older version under way", "1.0.0.0", IPC::kStatusInstalling, L"[4.1.0.5][4.1.0.6][99.0.0.0]", true},
      {"the agent's own record", "4.1.0.7", IPC::kStatusDownloaded, L"[4.1.0.5][4.1.0.6][99.0.0.0]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IPC::UpdateMessage message(c.version, L"/tmp/tqagent_updates_x/p.deb", IPC::kPackageDeb);
    message.SetStatus(c.status);
    // The sender is the same in all cases, so the outcome depends on the status and the version
    // alone.
    message.SetSender("updater");
    log.Clear();
    WriteRecord(message);
    if (c.stays) {
      // A record that stays leaves no change to wait for, so the log line is the sign that the
      // helper has looked at it. It is then cleared by hand, to give the next case an empty
      // channel.
      ASSERT_TRUE(WaitFor([&] { return !log.Matching("Received message: " + message.Serialize()).empty(); }));
      EXPECT_EQ(ChannelBytes(), Record(message));
      IPC::UpdateChannel writer;
      writer.Open(ChannelPath(), IPC::UpdateChannel::kWrite | IPC::UpdateChannel::kTimedLock);
      writer.Clear();
    } else {
      // The helper works on its own thread, so both signs are awaited. The property is read right
      // afterwards without a further wait, so the list must be stored by the time both hold.
      ASSERT_TRUE(WaitFor([&] {
        return !log.Matching("Adding the package with version " + c.version).empty() && ChannelBytes().empty();
      }));
    }
    EXPECT_EQ(storage->GetProperty(L"BadPackages"), c.list);
  }
  EXPECT_FALSE(handler->OnNewVersion("4.1.0.6", false));
  EXPECT_TRUE(handler->OnNewVersion("4.1.0.7", false));

  // A helper started again reads the list from the database.
  StartHelper();
  EXPECT_FALSE(helper->GetUpdateHandler()->OnNewVersion("4.1.0.5", false));
  EXPECT_TRUE(helper->GetUpdateHandler()->OnNewVersion("4.1.0.5", true));
}

// The updater may leave a failed package's download folder behind; the agent removes it when it hears of
// the failure, but only a folder of its own that nobody else can have made or changed.
TEST_F(UpdateClient, AFailedInstallationRemovesItsDownloadFolderWhenItIsTheAgentsOwn) {
  StartHelper();
  const fs::path other = dir / "other";
  fs::create_directories(other / "tqagent_updates_0123abcd-0000-4000-8000-000000000004");
  tqtest::WriteFile(other / "p.deb", "keep");
  // Takes a single digit, which completes the last group of the name to its 12 characters.
  const auto folder = [&](int n) {
    return Temp() / ("tqagent_updates_0123abcd-0000-4000-8000-00000000000" + std::to_string(n));
  };
  struct Case {
    const char* name;
    fs::path package;
    std::function<void()> make;
    std::string line;  // empty: the folder is removed
  };
  const std::string cannot = "error Cannot remove the download folder ";
  // The path in a record comes from a file, so removal has to be earned: the folder must lie
  // directly in the temporary folder and carry the agent's kind of name, be no link, belong to the
  // agent's account and be writable by nobody else. Each case breaks one of these conditions,
  // apart from the first.
  const Case cases[] = {
      {"its own", folder(1) / "p.deb",
       [&] {
         fs::create_directory(folder(1));
         // The mode is set separately because the umask is applied when a folder is created; it
         // could also take away the write bits that the next case depends on.
         fs::permissions(folder(1), fs::perms(0700));
       },
       ""},
      {"a folder that others may write", folder(2) / "p.deb",
       [&] {
         fs::create_directory(folder(2));
         fs::permissions(folder(2), fs::perms(0777));
       },
       cannot + folder(2).string() + ": group or others may write it"},
      {"a link to another folder", folder(3) / "p.deb", [&] { fs::create_directory_symlink(other, folder(3)); },
       cannot + folder(3).string() + ": it is a link"},
      {"outside the temporary folder", other / "tqagent_updates_0123abcd-0000-4000-8000-000000000004" / "p.deb", [] {},
       "warng Not a download folder of the agent: " + other.string() + "/tqagent_updates_"},
      {"another account's", folder(5) / "p.deb",
       [&] {
         fs::create_directory(folder(5));
         // Giving a folder to another account takes root. Without root the folder stays the
         // agent's own, so the expectation below switches to a normal removal.
         if (geteuid() == 0) ASSERT_EQ(chown(folder(5).c_str(), 65534, 65534), 0);
       },
       geteuid() == 0 ? cannot + folder(5).string() + ": it belongs to uid 65534" : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // symlink_status looks at the link itself, so nothing is written through the link in the third
    // case. Otherwise the file "keep" in the target would be overwritten and the last check of the
    // test would fail.
    if (fs::is_directory(fs::symlink_status(c.package.parent_path()))) tqtest::WriteFile(c.package, "package");
    IPC::UpdateMessage failed("4.1.0.5", c.package.wstring(), IPC::kPackageDeb);
    failed.SetStatus(IPC::kStatusFailed);
    failed.SetSender("updater");
    log.Clear();
    WriteRecord(failed);
    ASSERT_TRUE(WaitFor([&] {
      return ChannelBytes().empty() &&
             (c.line.empty() ? !fs::exists(c.package.parent_path()) : !log.Matching(c.line).empty());
    })) << c.line;
    // Looks at the entry itself again, so a link that was left alone counts as existing regardless
    // of its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.package.parent_path())), !c.line.empty());
  }
  // Neither the link nor the folder outside may lead to a deletion here.
  EXPECT_EQ(tqtest::ReadFile(other / "p.deb"), "keep");
}

TEST_F(UpdateClient, AStopRequestBeforeItsDeadlineStopsTheAgentAndTheStopAnswersIt) {
  struct Case {
    const char* name;
    int deadlineSeconds;  // from now
    uint32_t stopResult;
    bool stops;
    std::string error;
  };
  // An expired request must not stop the agent, because the updater is no longer waiting for the
  // answer. A stop that fails with 1062 is logged, but it is still answered: the service was not
  // running, which is what the updater asked for.
  const Case cases[] = {
      {"stale request", -5, 0, false, ""},
      {"request in time", 10, 0, true, ""},
      {"the service cannot be stopped", 10, 1062, true,
       "error Failed to shutdown agent service: Error Code: 1062. The service has not been started."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stops = 0;
    stopResult = c.stopResult;
    StartHelper();
    log.Clear();
    const IPC::AgentStopMessage request(boost::posix_time::second_clock::local_time() +
                                        boost::posix_time::seconds(c.deadlineSeconds));
    WriteRecord(request);
    // The request has to be taken out of the channel as well as logged, or the answer written
    // later would not stand alone. The stop and the error are awaited only in the cases that
    // expect them.
    ASSERT_TRUE(WaitFor([&] {
      return !log.Matching("Received message: " + request.Serialize()).empty() && ChannelBytes().empty() &&
             (!c.stops || stops == 1) && (c.error.empty() || !log.Matching(c.error).empty());
    }));
    EXPECT_EQ(stops.load(), c.stops ? 1 : 0);
    EXPECT_EQ(log.Matching("Shutdown message received from updater").size(), c.stops ? 1u : 0u);
    if (!c.error.empty()) {
      EXPECT_EQ(log.Matching("Failed to shutdown"), std::vector<std::string>{c.error});
    }
    // The answer is written when the helper stops, not when the request arrives; up to here the
    // channel was empty. The length 21 is given because a plain literal would end at its zero
    // byte: 19 letters, the bar and the zero.
    helper->Stop();
    EXPECT_EQ(ChannelBytes(), c.stops ? std::string("AgentStoppedMessage|\0", 21) : std::string());
    fs::remove(ChannelPath());
  }

  // A stale request goes alone, with a log line: what was written behind it stays for the updater.
  stops = 0;
  StartHelper();
  log.Clear();
  const IPC::AgentStopMessage stale(boost::posix_time::second_clock::local_time() - boost::posix_time::seconds(5));
  IPC::UpdateMessage behind("4.1.0.7", L"/tmp/tqagent_updates_x/p.deb", IPC::kPackageDeb);
  behind.SetSender("agent");
  // Both records are put into the file in one go, so the helper meets the expired request with
  // another one directly behind it. Emptying the whole channel would lose the second record, which
  // the comparison of the bytes would show.
  tqtest::AppendFile(ChannelPath(), Record(stale) + Record(behind));
  ASSERT_TRUE(WaitFor([&] {
    return !log.Matching("An expired stop request of the updater is removed from the update channel: " +
                         stale.Serialize())
                .empty();
  }));
  EXPECT_EQ(ChannelBytes(), Record(behind));
  EXPECT_EQ(stops.load(), 0);
}

// The server may offer the package again while the updater is at work, and the transport runs until the
// agent's stop reaches it: a download that finishes after the agent took up the stop request is not handed
// over, so that the answer is the only record the updater finds. The next start offers the package again.
TEST_F(UpdateClient, ADownloadThatFinishesAfterTheStopRequestWasTakenUpLeavesTheAnswerAlone) {
  ASSERT_NO_FATAL_FAILURE(StartWithTheDownloadHeld());
  WriteRecord(IPC::AgentStopMessage(boost::posix_time::second_clock::local_time() + boost::posix_time::seconds(10)));
  // The request has been taken up, but the helper still runs and has not answered yet. The
  // download is released in exactly this gap.
  ASSERT_TRUE(WaitFor([&] { return stops == 1; }));
  HoldDownloads(false);
  // The wait also ends if the package was handed over after all, so that a wrong outcome is
  // reported at once by the checks below instead of as a timeout.
  ASSERT_TRUE(WaitFor([&] { return SignatureRequests() == 1 && (TempEntries().empty() || !ChannelBytes().empty()); }))
      << tqtest::AllLogs(dir.path());
  EXPECT_EQ(ChannelBytes(), "");
  EXPECT_TRUE(TempEntries().empty());
  EXPECT_EQ(log.Matching("The agent is stopping for the updater: the package is not handed over.").size(), 1u);
  // With the transport stopped first, nothing can write behind the answer. The final comparison
  // then shows the answer as the sole content of the channel.
  transport->Stop();
  helper->Stop();
  EXPECT_EQ(ChannelBytes(), std::string("AgentStoppedMessage|\0", 21));
}

TEST(SystemPackageType, FollowsThePackageManagerOfTheSystem) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string type;
  };
  // For dpkg the status file decides, since the folder alone gives no type; for rpm either of two
  // folders is enough. Where both managers are present DEB wins.
  const Case cases[] = {
      {"dpkg", {"var/lib/dpkg/status"}, {}, "DEB"},
      {"rpm", {}, {"var/lib/rpm"}, "RPM"},
      {"rpm below /usr", {}, {"usr/lib/sysimage/rpm"}, "RPM"},
      {"both", {"var/lib/dpkg/status"}, {"var/lib/rpm"}, "DEB"},
      {"dpkg's folder without its status", {}, {"var/lib/dpkg"}, ""},
      {"neither", {}, {}, ""},
  };
  for (const auto& c : cases) {
    // A new root for each case, so files of one system do not remain for the next.
    tqtest::TempDir root;
    for (const auto& folder : c.folders) fs::create_directories(root / folder);
    for (const auto& file : c.files) {
      fs::create_directories((root / file).parent_path());
      tqtest::WriteFile(root / file, "");
    }
    EXPECT_EQ(SystemPackageType(root.path()), c.type) << c.name;
  }
  // A configured type is returned as written, neither put into capitals nor compared with the
  // system.
  EXPECT_EQ(UpdateHelper::PackageTypeOf(Config("[update]\npackage_type = rpm\n")), "rpm");
  // The result depends on the machine that runs the test, so it is compared with what the system
  // check finds there; an empty result must become UNKNOWN.
  const std::string system = SystemPackageType();
  EXPECT_EQ(UpdateHelper::PackageTypeOf(Config("")), system.empty() ? "UNKNOWN" : system);
}

}  // namespace
