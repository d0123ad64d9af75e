/*
 * Checks what the support tool packs into its zip archive, what it refuses and what it reports.
 * The SupportTool tests lay out a Machine, run the real program in a chosen current folder with
 * that machine's environment, and read the archive back with unzip and zipinfo instead of the code
 * under test. The SupportCollector and ZipFile tests call the functions in this process, where
 * progress dots, error texts and the choice of a name can be checked directly. Tests about files
 * of a second account need root: one is skipped without it, another then plants its files under
 * the same account.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/utils/HostName.h"
#include "common/utils/Utf8.h"
#include "eventlog/EventLogStore.h"
#include "support/SupportCollector.h"
#include "support/ZipFile.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace fs = std::filesystem;
using namespace tqagent;
using tqtest::ReadFile;
using tqtest::TempDir;
using tqtest::WriteFile;

namespace {

std::wstring W(const fs::path& path) { return FromUtf8(path.string()); }

// A failing program is reported with its output, but the text is still returned, so the helper can
// stand inside an expression.
std::string Run(const std::vector<std::string>& argv) {
  std::string out;
  EXPECT_EQ(tqtest::RunProgram(argv, out), 0) << out;
  return out;
}

// Names of the archive's entries, one per line.
std::string ZipNames(const fs::path& zip) { return Run({"/usr/bin/unzip", "-Z1", zip.string()}); }
std::string ZipEntry(const fs::path& zip, const std::string& name) {
  return Run({"/usr/bin/unzip", "-p", zip.string(), name});
}
// "yyyymmdd.hhmmss" of one entry, as stored.
std::string ZipTime(const fs::path& zip, const std::string& name) {
  std::string listing = Run({"/usr/bin/zipinfo", "-T", "-l", zip.string(), name});
  std::smatch m;
  // Without a match the whole listing is returned, so the failed comparison shows what zipinfo
  // printed.
  return std::regex_search(listing, m, std::regex("(\\d{8}\\.\\d{6})")) ? m[1].str() : listing;
}

// Sets the access and the modification time, on a link itself and not on its target. The ASSERT
// leaves only this helper; the calling test goes on.
void SetModified(const fs::path& path, std::time_t utc) {
  struct timespec times[2] = {{utc, 0}, {utc, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Changes the time zone of the whole process and puts it back at the end of the scope. The tzset
// calls make the C library take up the new value.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    // Kept apart from the text because an unset TZ and an empty one are different: the first must
    // be removed again, not set to "".
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// A data folder as the agent leaves it, and a separate current folder for the tool.
struct Machine {
  // Declared first, since the paths below are built from it in order of declaration; it is also
  // destroyed last.
  TempDir root;
  fs::path programData = root / "programdata";
  fs::path data = programData / "Ostwin" / "Tessaro Agent";
  fs::path log = data / "log";
  fs::path work = root / "work";
  fs::path eventlog = root / "eventlog";
  fs::path bin = root / "bin";

  // The folders above log are created along with it. The event log folder is not made here, so a
  // test that opens no store gets an archive without winevt/Application.xml.
  Machine() {
    fs::create_directories(log);
    fs::create_directories(work);
    fs::create_directories(bin);
  }

  // TMPDIR is the machine's root, where a test can see whether a temporary export was left behind.
  // The empty display variables keep the tool from opening a viewer on the desktop of whoever runs
  // the tests.
  std::map<std::string, std::string> Env() const {
    return {{"TQ_PROGRAMDATA_DIR", programData.string()},
            {"TQ_EVENTLOG_DIR", eventlog.string()},
            {"TMPDIR", root.path().string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  }

  // Runs the tool in `cwd` and returns its exit code.
  int Tool(const fs::path& cwd, std::string& out, std::vector<std::string> args = {},
           std::map<std::string, std::string> env = {}) {
    // With sh -c the first argument after the script is $0, here the tool, and the next is $1, the
    // folder. The shift drops the folder, so "$@" holds just the tool's own arguments. exec makes
    // the tool take the shell's place, so the exit code is the tool's.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$0\" \"$@\"", SUPPORT_TOOL_PATH,
                                     cwd.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto all = Env();
    // Applied over Env(), so a test can replace one of the machine's own variables.
    for (auto& [k, v] : env) all[k] = v;
    return tqtest::RunProgram(argv, out, all);
  }

  // Gives an empty path when the folder holds no archive, and fails the test when it holds more
  // than one.
  fs::path OnlyZip(const fs::path& folder) {
    fs::path found;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".zip") {
        EXPECT_TRUE(found.empty()) << "two archives";
        found = e.path();
      }
    return found;
  }
};

TEST(SupportTool, PacksConfigurationLogsAndApplicationChannel) {
  Machine m;
  WriteFile(m.data / "tqagent.ini", "[server]\nhost=example\n");
  WriteFile(m.log / "empty.log", "");
  std::string big(2 * 1024 * 1024, '\0');
  // 7 and 26 share no factor, so the text runs through all 26 letters (a, h, o, v, c and so on)
  // before it repeats. A lost or swapped piece of the 2 MiB file would thus show in the comparison
  // below.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
  WriteFile(m.log / "tqagent_2026-01-02_00.log", big);
  // Two things that must stay out of the archive: a subfolder of the log folder, and a link there
  // to a file outside it.
  fs::create_directories(m.log / "old");
  WriteFile(m.log / "old" / "inner.log", "not packed");
  WriteFile(m.root / "secret", "outside");
  fs::create_symlink(m.root / "secret", m.log / "link.log");
  SetModified(m.data / "tqagent.ini", 1767355200);  // 2026-01-02 12:00:00 UTC
  {
    // The block ends this process's use of the store before the tool reads it.
    auto store = EventLogStore::Open(m.eventlog.string(), true);
    store->Init();
    EventLogRecord record;
    record.channel = "Application";
    record.provider = "Ostwin Tessaro Agent";
    record.eventId = 7;
    record.level = 2;
    EventLogItem item;
    item.text = "could not start";
    record.items.push_back(item);
    store->Write(record);
  }

  std::string out;
  // POSIX counts zone offsets westwards, so "UTC-1" is one hour ahead of UTC; the 12:00 set above
  // must therefore be stored as 13:00.
  ASSERT_EQ(m.Tool(m.work, out, {}, {{"TZ", "UTC-1"}}), 0) << out;
  const fs::path zip = m.OnlyZip(m.work);
  ASSERT_FALSE(zip.empty());

  EXPECT_TRUE(std::regex_match(zip.filename().string(),
                               std::regex("tessaro-agent-(.+-)?\\d{4}-\\d\\d-\\d\\d--\\d\\d\\.\\d\\d\\.\\d\\d\\.zip")))
      << zip.filename();
  struct stat st;
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  // The archive holds configuration and logs, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::istringstream names(ZipNames(zip));
  std::set<std::string> entries;
  for (std::string line; std::getline(names, line);) entries.insert(line);
  EXPECT_EQ(entries, (std::set<std::string>{"config/tqagent.ini", "log/empty.log", "log/tqagent_2026-01-02_00.log",
                                            "winevt/Application.xml"}));
  EXPECT_EQ(ZipEntry(zip, "config/tqagent.ini"), "[server]\nhost=example\n");
  EXPECT_EQ(ZipEntry(zip, "log/tqagent_2026-01-02_00.log"), big);
  EXPECT_EQ(ZipEntry(zip, "log/empty.log"), "");
  const std::string events = ZipEntry(zip, "winevt/Application.xml");
  EXPECT_NE(events.find("<EventID>7</EventID>"), std::string::npos) << events;
  EXPECT_NE(events.find("could not start"), std::string::npos) << events;
  // Stored in the machine's local time: one hour east of UTC.
  EXPECT_EQ(ZipTime(zip, "config/tqagent.ini"), "20260102.130000");

  // Only the start of the output is compared. The second dot after "information" is the progress
  // dot for tqagent.ini. No tqagent-effective.ini was made, so the tool reports it and still ends
  // with 0.
  const std::string expected =
      "\nOstwin Orvane Tessaro Agent Support\n\nCollecting support information..\nCannot access file : " +
      (m.data / "tqagent-effective.ini").string() + "\n";
  EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
  EXPECT_NE(out.find("\n\nDone, support data available in '" + zip.string() + "'\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos);
  // The temporary export is gone.
  for (const auto& e : fs::directory_iterator(m.root.path()))
    EXPECT_EQ(e.path().filename().string().rfind("tessaro-agent-support-", 0), std::string::npos) << e.path();
}

TEST(SupportTool, ArchiveMadeInTheLogFolderDoesNotPackItself) {
  Machine m;
  WriteFile(m.log / "a.log", "line\n");
  std::string out;
  // The current folder is the log folder, so the new archive appears among the very files being
  // packed. With no configuration and no event store, a.log must be the only entry.
  ASSERT_EQ(m.Tool(m.log, out), 0) << out;
  const fs::path zip = m.OnlyZip(m.log);
  EXPECT_EQ(ZipNames(zip), "log/a.log\n");
}

TEST(SupportTool, FailuresEndWithTheirExitCodes) {
  Machine m;
  std::string out;
  // A relative data directory is refused before anything is collected, so no archive is made.
  EXPECT_EQ(m.Tool(m.work, out, {}, {{"TQ_PROGRAMDATA_DIR", "relative/dir"}}), 255);
  EXPECT_EQ(out,
            "\nOstwin Orvane Tessaro Agent Support\n\nCollecting support information.\n"
            "Cannot get Application Data directory.\n");
  // OnlyZip returns an empty path here, for which exists is false.
  EXPECT_FALSE(fs::exists(m.OnlyZip(m.work)));

  // A current folder that no longer exists: the archive cannot be created.
  const fs::path gone = m.root / "gone";
  // The shell enters the folder, removes it and then becomes the tool, which so starts in a folder
  // that is no longer there. Creating a file in it fails with "No such file or directory".
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$0\"", SUPPORT_TOOL_PATH,
                                   gone.string()};
  fs::create_directories(gone);
  EXPECT_EQ(tqtest::RunProgram(argv, out, m.Env()), 1) << out;
  EXPECT_NE(out.find("Cannot create ./tessaro-agent-"), std::string::npos) << out;
  EXPECT_NE(out.find(". Error: No such file or directory\n"), std::string::npos) << out;
}

// Root's archive holds the configuration: it never goes into a file that another user made at
// its name in a folder both can write, and such a file does not stop the tool either: the archive
// takes the next free name.
TEST(SupportTool, AFilePlantedAtTheArchiveNameIsLeftAloneForTheNextFreeName) {
  Machine m;
  WriteFile(m.data / "tqagent.ini", "[server]\nhost=example\n");
  // Lets the second account pass through to the shared folder below.
  fs::permissions(m.root.path(), fs::perms(0755));
  // Not sticky, so that the kernel's own protection of such folders does not hide the fault.
  const fs::path shared = m.root / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0777));

  // Every name the tool may choose first over the next two minutes.
  constexpr int kSeconds = 120;
  const std::string host = GetHostName();
  // $0 is the shared folder, and "for n" without a list runs over the remaining arguments, the
  // names to plant.
  std::vector<std::string> planter = {"/bin/sh", "-c", "cd \"$0\" && for n; do printf planted > \"$n\"; done",
                                      shared.string()};
  // Without root the files are planted under the test's own account; the choice of the next name
  // is checked all the same.
  if (geteuid() == 0) {
    planter.insert(planter.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const std::time_t now = std::time(nullptr);
  // One name for each second from now on. The tool must start within these 120 seconds, or its
  // first choice would be free and the "-1" expected below would be missing.
  for (std::time_t t = now; t < now + kSeconds; ++t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d--%H.%M.%S", &local);
    // Must follow the tool's own naming: an empty host name leaves out its hyphen as well.
    planter.push_back("tessaro-agent-" + (host.empty() ? "" : host + "-") + stamp + ".zip");
  }
  std::string out;
  ASSERT_EQ(tqtest::RunProgram(planter, out), 0) << out;
  const auto files = [&] {
    std::map<std::string, std::string> found;  // name -> owner, mode and content
    for (const auto& e : fs::directory_iterator(shared)) {
      struct stat st;
      // lstat describes the entry itself, so a file replaced by a link would show up as a changed
      // mode.
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
      found[e.path().filename().string()] =
          std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " + ReadFile(e.path());
    }
    return found;
  };
  const auto before = files();
  ASSERT_EQ(before.size(), static_cast<size_t>(kSeconds));
  if (geteuid() == 0) EXPECT_EQ(before.begin()->second.rfind("65534 ", 0), 0u) << before.begin()->second;

  ASSERT_EQ(m.Tool(shared, out), 0) << out;
  auto after = files();
  std::vector<std::string> made;
  for (const auto& [name, file] : after) {
    if (!before.count(name)) made.push_back(name);
  }
  ASSERT_EQ(made.size(), 1u);
  const fs::path zip = shared / made[0];
  EXPECT_TRUE(std::regex_match(
      made[0], std::regex("tessaro-agent-(.+-)?\\d{4}-\\d\\d-\\d\\d--\\d\\d\\.\\d\\d\\.\\d\\d-1\\.zip")))
      << made[0];
  // The last six characters are "-1.zip"; with ".zip" put back this is the tool's first choice,
  // which must be one of the planted names.
  EXPECT_TRUE(before.count(made[0].substr(0, made[0].size() - 6) + ".zip")) << "the plain name was taken";
  EXPECT_NE(out.find("\n\nDone, support data available in '" + zip.string() + "'\n"), std::string::npos) << out;
  EXPECT_EQ(ZipEntry(zip, "config/tqagent.ini"), "[server]\nhost=example\n");
  struct stat st;
  ASSERT_EQ(::lstat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Without the new archive the folder must be as it was: same names, owners, modes and contents.
  after.erase(made[0]);
  EXPECT_EQ(after, before);
}

// A link where the log folder belongs (made by an administrator, say): the tool packs nothing of the folder
// it leads to, and says that it left the log folder out.
TEST(SupportTool, ALogFolderThatIsALinkIsLeftOut) {
  Machine m;
  WriteFile(m.data / "tqagent.ini", "[server]\nhost=example\n");
  const fs::path secrets = m.root / "secrets";
  fs::create_directories(secrets);
  fs::permissions(secrets, fs::perms(0700));
  WriteFile(secrets / "shadow", "root:secret:\n");
  // Machine has already made a real log folder, which has to go before the link can take its name.
  fs::remove_all(m.log);
  fs::create_directory_symlink(secrets, m.log);

  std::string out;
  ASSERT_EQ(m.Tool(m.work, out), 0) << out;
  const fs::path zip = m.OnlyZip(m.work);
  // The refused log folder does not stop the run: the configuration is still packed, and the exit
  // code is 0.
  EXPECT_EQ(ZipNames(zip), "config/tqagent.ini\n");
  EXPECT_NE(out.find("\nCannot open directory '" + m.log.string() + "'. Not a directory\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("shadow"), std::string::npos) << out;
}

// Root's tool reads nothing below a level of the data folder's path that another account could lead
// elsewhere: a data folder that others may write (where one of them put a link at the log folder's
// name), or a folder of theirs above it (where they linked the product's folder to root's secrets). It
// says why and packs the rest. The neighbour: root's own folders below a sticky level are packed.
TEST(SupportTool, NothingIsReadBelowALevelThatAnotherAccountCouldLeadElsewhere) {
  // Both chown to another uid and setpriv need root.
  if (geteuid() != 0) GTEST_SKIP() << "needs a second account";
  Machine m;
  // The store gives the archive an entry that does not depend on the data folder, so each case can
  // show that the rest is still packed.
  EventLogStore::Open(m.eventlog.string(), true)->Init();
  // The second account must be able to pass through the root to reach its targets, but need not
  // list it.
  fs::permissions(m.root.path(), fs::perms(0711));
  const fs::path secrets = m.root / "secrets";
  fs::create_directories(secrets / "log");
  fs::permissions(secrets, fs::perms(0700));
  WriteFile(secrets / "tqagent.ini", "[server]\npassword = root-only\n");
  WriteFile(secrets / "log" / "shadow", "root:secret:\n");
  const std::vector<std::string> otherAccount = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                 "--clear-groups",   "/bin/sh",       "-c"};
  // Runs a script as uid 65534. The ASSERT leaves only the lambda, so a failure is recorded while
  // the test goes on.
  const auto asOtherAccount = [&](const std::string& script) {
    std::vector<std::string> argv = otherAccount;
    argv.push_back(script);
    std::string out;
    ASSERT_EQ(tqtest::RunProgram(argv, out), 0) << out;
  };
  const std::string notTrusted =
      " belongs to uid 65534, not to root or this program's account (uid 0); it is not used.";

  // A data folder that others may write, and a link of theirs at the log folder's name.
  WriteFile(m.data / "tqagent.ini", "[server]\nhost=example\n");
  // Set explicitly, whatever the umask, so that the data folder is the only level here that others
  // may write.
  for (const fs::path& level : {m.programData, m.programData / "Ostwin"}) fs::permissions(level, fs::perms(0755));
  fs::remove_all(m.log);
  fs::permissions(m.data, fs::perms(0777));
  asOtherAccount("ln -s '" + (secrets / "log").string() + "' '" + m.log.string() + "'");
  // A folder of another account above the product's folder, which that account linked to root's secrets.
  const fs::path nobody = m.root / "nobody";
  fs::create_directories(nobody);
  // Handing over this one folder is enough: its owner can replace anything directly below it,
  // whoever owns the levels further down.
  ASSERT_EQ(chown(nobody.c_str(), 65534, 65534), 0);
  asOtherAccount("mkdir -p '" + (nobody / "pd" / "Ostwin").string() + "' && ln -s '" + secrets.string() + "' '" +
                 (nobody / "pd" / "Ostwin" / "Tessaro Agent").string() + "'");
  const fs::path linked = nobody / "pd" / "Ostwin" / "Tessaro Agent";
  // Root's own folders below a sticky level.
  const fs::path sticky = m.root / "tmp";
  const fs::path own = sticky / "pd" / "Ostwin" / "Tessaro Agent";
  fs::create_directories(own / "log");
  // Everyone may write here, but the sticky bit keeps other accounts from renaming or removing
  // root's pd folder. That is why this level is accepted while the data folder with mode 0777 is
  // not.
  fs::permissions(sticky, fs::perms(01777));
  WriteFile(own / "tqagent.ini", "[server]\nhost=example\n");
  WriteFile(own / "log" / "a.log", "line\n");

  const struct {
    const char* what;
    fs::path programData;
    // The data folder and the log folder are checked separately, so one bad level is reported
    // twice, each time in its own wording.
    std::vector<std::string> refusals;
    std::string entries;
  } cases[] = {
      {"a data folder that others may write",
       m.programData,
       {"The folder " + m.data.string() + " is writable by other accounts (mode 0777); it is not used.",
        "The folder " + m.data.string() + " in the path of " + m.log.string() +
            " is writable by other accounts (mode 0777); it is not used."},
       "winevt/Application.xml\n"},
      {"a folder of another account above the product's folder",
       nobody / "pd",
       {"The folder " + nobody.string() + " in the path of " + linked.string() + notTrusted,
        "The folder " + nobody.string() + " in the path of " + (linked / "log").string() + notTrusted},
       "winevt/Application.xml\n"},
      {"root's own folders below a sticky level",
       sticky / "pd",
       {},
       "config/tqagent.ini\nlog/a.log\nwinevt/Application.xml\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path work = m.root / c.what;
    // A folder for each case, so OnlyZip finds just that case's archive.
    fs::create_directories(work);
    std::string out;
    ASSERT_EQ(m.Tool(work, out, {}, {{"TQ_PROGRAMDATA_DIR", c.programData.string()}}), 0) << out;
    const fs::path zip = m.OnlyZip(work);
    EXPECT_EQ(ZipNames(zip), c.entries);
    for (const auto& refusal : c.refusals) {
      // The line breaks on both sides make this count whole lines, and each refusal must appear
      // exactly once.
      EXPECT_EQ(tqtest::CountOf(out, "\n" + refusal + "\n"), 1u) << refusal << "\n" << out;
    }
    if (c.refusals.empty()) EXPECT_EQ(out.find("it is not used"), std::string::npos) << out;
    EXPECT_EQ(out.find("shadow"), std::string::npos) << out;
  }
}

TEST(SupportTool, ShowFolderOpensTheArchiveFolderOnlyWhenAskedExactlyWithADisplay) {
  Machine m;
  const fs::path record = m.root / "opened";
  // Stands in for the desktop's opener and writes each argument followed by "|". A record of
  // "<folder>|" thus shows that it was called once, with the folder as its only argument.
  WriteFile(m.bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + record.string() + "'\n");
  fs::permissions(m.bin / "xdg-open", fs::perms::owner_all);
  const std::string path = m.bin.string() + ":/usr/bin:/bin";
  struct Case {
    std::vector<std::string> args;
    std::string display;
    bool opens;
  } cases[] = {
      {{"--showfolder"}, ":0", true},       {{"--ShowFolder"}, ":0", false},
      {{"--showfolder", "x"}, ":0", false}, {{}, ":0", false},
      {{"--showfolder"}, "", false},
  };
  for (const auto& c : cases) {
    fs::remove(record);
    std::string out;
    ASSERT_EQ(m.Tool(m.work, out, c.args, {{"DISPLAY", c.display}, {"PATH", path}}), 0) << out;
    if (c.opens) {
      // The viewer runs detached: wait for it.
      EXPECT_TRUE(tqtest::WaitFor([&] { return fs::exists(record); }));
      EXPECT_EQ(ReadFile(record), m.work.string() + "|");
    } else {
      // That nothing starts cannot be waited for, so a viewer started by mistake gets 100 ms to
      // leave its record.
      usleep(100000);
      EXPECT_FALSE(fs::exists(record)) << c.args.size() << " " << c.display;
    }
    // The next run may fall in the same second, and an archive is never written over.
    fs::remove(m.OnlyZip(m.work));
  }
}

TEST(SupportCollector, PrintsADotPer32ChunksAndOneAtTheEnd) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  // 32 chunks of 65536 bytes, the first size to earn a dot before the closing one, hence "..". The
  // empty file and the 3-byte file get just the closing dot.
  WriteFile(dir / "exact", std::string(32 * 65536, 'x'));
  WriteFile(dir / "small", "abc");
  ZipFile zip(W(dir / "out.zip"));
  struct Case {
    const char* file;
    const char* dots;
  } cases[] = {{"empty", "."}, {"exact", ".."}, {"small", "."}};
  for (const auto& c : cases) {
    std::ostringstream out;
    AddFileToZip(W(dir / c.file), FromUtf8(c.file), zip, out);
    EXPECT_EQ(out.str(), c.dots) << c.file;
  }
}

TEST(SupportCollector, MissingOrUnusableInputsAreReportedAndLeftOut) {
  TempDir dir;
  ZipFile zip(W(dir / "out.zip"));
  ::mkfifo((dir / "fifo").c_str(), 0600);
  fs::create_directories(dir / "folder");
  WriteFile(dir / "folder" / "file", "x");
  // The folder behind the link is real and holds a file, so following the link would add an entry
  // instead of the expected message.
  fs::create_directory_symlink(dir / "folder", dir / "folder-link");
  std::ostringstream out;
  AddFileToZip(W(dir / "missing"), L"x", zip, out);
  // A plain open of a pipe for reading waits for a writer, and there is none here; that the call
  // returns at all is part of the check.
  AddFileToZip(W(dir / "fifo"), L"y", zip, out);
  AddDirectoryToZip(W(dir / "nofolder"), L"log", L"", zip, out);
  AddDirectoryToZip(W(dir / "folder-link"), L"log", L"", zip, out);
  // Each message begins and ends with a line break, which leaves an empty line between two of
  // them. The output holds no dots, as none of the four inputs was packed.
  EXPECT_EQ(out.str(), "\nCannot access file : " + (dir / "missing").string() +
                           "\n\nCannot access file : " + (dir / "fifo").string() + "\n\nCannot open directory '" +
                           (dir / "nofolder").string() + "'. No such file or directory\n\nCannot open directory '" +
                           (dir / "folder-link").string() + "'. Not a directory\n");
}

TEST(SupportCollector, AnArchiveNameTakenByAnotherFileGivesWayToTheNextFreeNumber) {
  TempDir dir;
  const auto plant = [&](const std::string& name) { WriteFile(dir / name, "planted " + name); };
  for (const char* name : {"a.zip", "a-1.zip", "a-2.zip", "a-4.zip"}) plant(name);
  // The link leads nowhere. A check that follows links would take a-3.zip for free, and creating
  // the archive through it would make the file "victim".
  fs::create_symlink(dir / "victim", dir / "a-3.zip");
  std::wstring path;
  {
    const auto zip = CreateArchive(W(dir.path()), L"a.zip", path);
    // a.zip and the numbers 1 to 4 are taken, so 5 is the first free one.
    EXPECT_EQ(fs::path(path), dir / "a-5.zip") << "a link is a name taken as well";
  }
  EXPECT_FALSE(fs::exists(dir / "victim"));

  // All numbers up to 999 taken: a name with a random part, which nobody could plant ahead.
  for (int n = 6; n <= 999; ++n) plant("a-" + std::to_string(n) + ".zip");
  {
    // The same request again: a-5.zip now exists from the first call and 6 to 999 are planted, so
    // no number is left. The block ends before the checks so that they read a finished archive.
    const auto zip = CreateArchive(W(dir.path()), L"a.zip", path);
    zip->OpenEntry(L"x");
    zip->Write("y", 1);
  }
  const fs::path made(ToUtf8(path));
  EXPECT_EQ(made.parent_path(), dir.path());
  EXPECT_TRUE(std::regex_match(made.filename().string(), std::regex("a-[A-Za-z0-9]{6}\\.zip"))) << made;
  struct stat st {};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask includes the setuid, setgid and sticky bits, none of which may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(made).compare(0, 2, "PK"), 0);
  // Samples of the planted files must still hold their own text. 3 and 5 are left out, being the
  // link and the first archive.
  for (int n : {1, 2, 4, 6, 999}) {
    const std::string name = "a-" + std::to_string(n) + ".zip";
    EXPECT_EQ(ReadFile(dir / name), "planted " + name);
  }
  EXPECT_EQ(ReadFile(dir / "a.zip"), "planted a.zip");
  // The numbering stops at 999 and does not go on to 1000.
  EXPECT_FALSE(fs::exists(dir / "a-1000.zip"));
}

TEST(ZipFile, ErrorTextsAndCreationFailures) {
  EXPECT_EQ(ZipErrorText(0), "no error");
  EXPECT_EQ(ZipErrorText(-1), "zip error code -1");
  EXPECT_EQ(ZipErrorText(-100), "end of list");
  EXPECT_EQ(ZipErrorText(-102), "invalid argument");
  EXPECT_EQ(ZipErrorText(-103), "bad zip file");
  EXPECT_EQ(ZipErrorText(-104), "internal error");
  EXPECT_EQ(ZipErrorText(-105), "crc error");
  // Stands for the numbers without a text of their own in this range; -1 is reported with its
  // number instead.
  EXPECT_EQ(ZipErrorText(-101), "unknown error");

  TempDir dir;
  try {
    ZipFile zip(W(dir / "no" / "such.zip"));
    // Reached only when the constructor did not throw.
    FAIL();
  } catch (const ZipError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create " + (dir / "no" / "such.zip").string() + ". Error: No such file or directory");
  }
  // An archive name planted as a link is not followed.
  WriteFile(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "planted.zip");
  // The target exists this time, so opening it through the link would succeed; the constructor
  // must throw and leave its content as it was.
  EXPECT_THROW(ZipFile(W(dir / "planted.zip")), ZipError);
  EXPECT_EQ(ReadFile(dir / "victim"), "keep");
}

TEST(ZipFile, EntryTimesAreLocalAndClampedToTheZipRange) {
  // One hour ahead of UTC, for this process, because the entries are written here and not by the
  // tool.
  ScopedTz tz("UTC-1");
  TempDir dir;
  {
    // The inner block destroys the ZipFile, and with it finishes the archive, before zipinfo reads
    // it.
    ZipFile zip(W(dir / "t.zip"));
    const std::pair<const wchar_t*, int64_t> entries[] = {
        {L"noon", 1767355200},    // 2026-01-02 12:00:00 UTC
        {L"early", 86400},        // 1970: before zip dates begin
        {L"late", 5000000000LL},  // 2128: after they end
        {L"none", kNoZipTime},
    };
    for (const auto& [name, time] : entries) {
      zip.OpenEntry(name, time);
      zip.Write("x", 1);
      zip.CloseEntry();
    }
  }
  const fs::path zip = dir / "t.zip";
  EXPECT_EQ(ZipTime(zip, "noon"), "20260102.130000");
  // Zip dates begin with 1980, so a time in 1970 is raised to the first moment that can be stored.
  EXPECT_EQ(ZipTime(zip, "early"), "19800101.000000");
  // The year is stored in seven bits counted from 1980, which ends at 2107, and seconds go in
  // steps of two, so 23:59:58 is the last time of day.
  EXPECT_EQ(ZipTime(zip, "late"), "21071231.235958");
  // An entry without a time gets the same lowest date.
  EXPECT_EQ(ZipTime(zip, "none"), "19800101.000000");
}

}  // namespace
