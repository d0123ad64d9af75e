// Script sessions on their own I/O threads, with real scripts and a real event database; and the
// output reader over the pipes of real runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/assembly/EventAssemblerFactory.h"
#include "common/scriptlog/AsyncLogExtractor.h"
#include "common/scriptlog/ScriptLogEvent.h"
#include "common/scriptlog/ScriptLogSession.h"
#include "common/scriptlog/ScriptTrust.h"
#include "common/scriptlog/linux/ProcessImpl.h"
#include "common/utils/Logger.h"
#include "common/utils/UniqueFd.h"
#include "common/utils/Utf8.h"
#include "tests/common/scriptlog/ScriptTestUtil.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace tqagent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pt = boost::posix_time;
using std::chrono::microseconds;
using tqtest::W;
using tqtest::WaitFor;

namespace {

std::shared_ptr<const EventAssembler> Assembler(const std::vector<std::pair<std::wstring, std::wstring>>& keys = {}) {
  EventAssemblerFactory::Tree section;
  for (const auto& [k, v] : keys) section.add_child(k, EventAssemblerFactory::Tree(v));
  EventAssemblerFactory factory;
  return factory.CreateAssembler(section, L"scriptlog|s");
}

Time T(const char* iso) { return pt::from_iso_string(iso); }

// What follows the refusal of a file that another account could write.
std::string StaysRefused(const fs::path& file) {
  return " Whoever could write the file " + file.string() +
         " may still hold it open: it stays refused, whatever its mode and owner become, until a new file replaces it "
         "(for example: install -m 0755 -o root <new script> " +
         file.string() + ").";
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scripts_);
    // Whatever the umask: a scripts folder that others may write is refused.
    fs::permissions(scripts_, fs::perms(0755));
    Logger::DebugLevel = 1;
    io_.Start();
  }
  void TearDown() override {
    for (auto& s : sessions_) s->Release();
    sessions_.clear();
    io_.Join();
    Logger::DebugLevel = 0;
  }

  ScriptChannelConfig Channel(const std::string& script, microseconds interval,
                              std::shared_ptr<const EventAssembler> assembler = Assembler(),
                              const std::string& marker = "^") {
    ScriptChannelConfig config;
    config.script = FromUtf8(script);
    config.scriptsFolder = W(scripts_);
    config.launchInterval = interval;
    config.eventMarker = marker;
    config.assembler = std::move(assembler);
    return config;
  }

  std::shared_ptr<ScriptLogSession> Make(const std::string& script, microseconds interval,
                                         std::shared_ptr<const EventAssembler> assembler = Assembler(),
                                         const std::string& marker = "^") {
    sessions_.push_back(std::make_shared<ScriptLogSession>(
        io_.io, io_.strand, L"s", Channel(script, interval, std::move(assembler), marker), timings_));
    return sessions_.back();
  }

  tqtest::TempDir tmp_;
  fs::path scripts_ = tmp_ / "scripts";
  tqtest::LogCapture log_;
  tqtest::EventSink sink_{tmp_ / "db"};
  ScriptLogTimings timings_ = tqtest::FastTimings();
  tqtest::IoThreads io_;
  std::vector<std::shared_ptr<ScriptLogSession>> sessions_;
};

}  // namespace

TEST(SessionSchedule, FirstAndNextDelays) {
  const microseconds minute = 60s;
  const microseconds random = 250ms;
  const struct {
    const char* name;
    Time last;
    Time now;
    microseconds first;
  } firsts[] = {
      {"never launched", Time(), T("20160301T120000"), random},
      {"20 s ago", T("20160301T115940"), T("20160301T120000"), 40s},
      {"5 minutes ago", T("20160301T115500"), T("20160301T120000"), random},
      {"exactly one interval ago", T("20160301T115900"), T("20160301T120000"), random},
      {"ahead of a clock that was set back: one interval at most", T("20160301T130000"), T("20160301T120000"), minute},
  };
  for (const auto& c : firsts) {
    EXPECT_EQ(ScriptLogSession::FirstDelay(c.last, minute, c.now, 250ms).count(), c.first.count()) << c.name;
  }
  const struct {
    const char* name;
    Time last;
    Time now;
    microseconds interval;
    microseconds next;
    bool ignored;
  } nexts[] = {
      {"first launch", Time(), T("20160301T120000"), minute, minute, false},
      {"on time", T("20160301T115900"), T("20160301T120000"), minute, minute, false},
      {"300 ms late", T("20160301T115900"), T("20160301T120000.300000"), minute, minute - 300ms, false},
      {"800 ms late: the grid restarts", T("20160301T115900"), T("20160301T120000.800000"), minute, minute, true},
      {"interval raised from 60 s to 3600 s while waiting: one new interval", T("20160301T115900"),
       T("20160301T120000"), 3600s, 3600s, false},
      {"clock set back an hour while waiting: one interval", T("20160301T120000"), T("20160301T110100"), minute, minute,
       false},
      {"interval lowered from 3600 s to 60 s while waiting", T("20160301T110000"), T("20160301T120000"), minute, minute,
       true},
  };
  for (const auto& c : nexts) {
    microseconds ignored(0);
    EXPECT_EQ(ScriptLogSession::NextDelay(c.last, c.interval, c.now, &ignored).count(), c.next.count()) << c.name;
    EXPECT_EQ(ignored.count() != 0, c.ignored) << c.name;
  }
  EXPECT_EQ(ScriptLogSession::FormatLaunchTime(T("20160301T120000")), "20160301T120000");
  EXPECT_EQ(ScriptLogSession::FormatLaunchTime(T("20160301T120000.250000")), "20160301T120000.250000");
}

TEST_F(SessionTest, StartResumesFromTheStoredLaunchTime) {
  const Time now = T("20160301T120000");
  timings_.clock = [now] { return now; };
  const struct {
    const char* stored;
    std::chrono::milliseconds low, high;
  } cases[] = {
      {"20160301T115940", 39000ms, 40000ms},
      {"20160301T115500", 0ms, 600ms},
      {"20160301T115930.500000", 29000ms, 30500ms},
  };
  for (const auto& c : cases) {
    const Bookmark mark("scriptlog", "s", "last_launch_time", c.stored);
    std::list<EventPtr> none;
    sink_.Queue().AddEvents(none, mark, mark);
    auto session = Make("never.sh", 60s);
    const auto started = std::chrono::steady_clock::now();
    session->Start(&sink_.Queue());
    const auto left = session->TimeToLaunch();
    // The launch comes nearer as real time passes, however long a loaded machine takes to get here.
    const auto passed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_GE(left.count(), c.low.count() - 1000 - passed.count()) << c.stored;
    EXPECT_LE(left.count(), c.high.count()) << c.stored;
    session->Terminate();
  }
  // A value that does not parse is reported; the section is not silenced by it.
  const Bookmark bad("scriptlog", "s", "last_launch_time", "yesterday");
  std::list<EventPtr> none;
  sink_.Queue().AddEvents(none, bad, bad);
  auto session = Make("never.sh", 60s);
  session->Start(&sink_.Queue());
  EXPECT_LE(session->TimeToLaunch(), 600ms);
  EXPECT_EQ(log_.Matching("Cannot read the last launch time of script \"never.sh\" (yesterday)").size(), 1u);
}

// The clock is set back an hour while the first launch is scheduled: the launch after it comes one
// interval later, not an hour more.
TEST_F(SessionTest, ClockSetBackDelaysTheNextLaunchByOneIntervalAtMost) {
  const Time start = T("20160301T120100");
  // The run's events read the clock too, maybe after this body has returned.
  auto setBack = std::make_shared<std::atomic<bool>>(false);
  timings_.clock = [setBack, start] { return *setBack ? start - pt::hours(1) : start; };
  const Bookmark mark("scriptlog", "s", "last_launch_time", "20160301T120000");
  std::list<EventPtr> none;
  sink_.Queue().AddEvents(none, mark, mark);
  tqtest::WriteScript(scripts_ / "tick.sh", "echo tick\n");
  auto session = Make("tick.sh", 60s);
  const auto started = std::chrono::steady_clock::now();
  session->Start(&sink_.Queue());
  *setBack = true;
  ASSERT_TRUE(WaitFor([&] { return !log_.Matching("Interval timer for script \"tick.sh\"").empty(); }));
  const auto left = session->TimeToLaunch();
  EXPECT_LE(left, 60s);
  // Scheduled after the start: one interval then, less the real time passed since.
  EXPECT_GT(left, 60s - (std::chrono::steady_clock::now() - started));
}

// A run that outlasts its interval: the launches that fall due meanwhile are skipped, never queued.
TEST_F(SessionTest, RunsNeverOverlap) {
  tqtest::WriteScript(scripts_ / "slow.sh", "echo start >> runs\nsleep 0.4\necho end >> runs\necho done\n");
  auto session = Make("slow.sh", 100ms);
  session->Start(&sink_.Queue());
  ASSERT_TRUE(sink_.WaitForTexts(2)) << tqtest::ReadFile(scripts_ / "runs");
  session->Terminate();
  ASSERT_TRUE(WaitFor([&] { return !session->IsBusy(); }));
  const std::string runs = tqtest::ReadFile(scripts_ / "runs");
  EXPECT_EQ(runs.find("start\nstart"), std::string::npos) << runs;
  EXPECT_FALSE(log_.Matching("Script \"slow.sh\" is still running. Will not launch new one.").empty());
}

TEST_F(SessionTest, EventsCarryTheSourceFieldsAndTheRunsLaunchTime) {
  const Time now = T("20160301T120000.250000");
  timings_.clock = [now] { return now; };
  // The last line is Latin-1: it arrives as UTF-8, its letter replaced.
  tqtest::WriteScript(scripts_ / "out.sh",
                      "echo '#one'; echo ' more'; echo '#two'; echo oops >&2; echo '#three'; printf '#caf\\351\\n'\n");
  auto session = Make("out.sh", 60s, Assembler({{L"tags", L"{\"zone\": \"eu\"}"}}), "^#");
  session->Start(&sink_.Queue());
  ASSERT_TRUE(sink_.WaitForTexts(4));
  EXPECT_EQ(sink_.Texts(), (std::vector<std::string>{"#one\n more", "#two", "#three", "#caf\xEF\xBF\xBD"}));
  const Event::Ptr& first = sink_.Events().front();
  EXPECT_EQ(first->GetTypeId(), kScriptLogEventType);
  const FieldMap& fields = first->GetFields();
  EXPECT_EQ(fields.at("script").value.ToString(), "out.sh");
  EXPECT_EQ(fields.at("timestamp").value.ToTime(), now);
  EXPECT_EQ(fields.at("zone").value.ToString(), "eu");
  EXPECT_EQ(fields.at("hostname").value.GetType(), Value::String);
  EXPECT_EQ(sink_.LastLaunch("s"), "20160301T120000.250000");
  ASSERT_TRUE(WaitFor([&] { return !log_.Matching("oops").empty(); }));
  EXPECT_EQ(log_.Matching("oops"), std::vector<std::string>{"error oops"});
}

TEST_F(SessionTest, OutputThatTheFiltersDropStoresNoLaunchTime) {
  tqtest::WriteScript(scripts_ / "out.sh", "echo one\necho two\n");
  auto session = Make("out.sh", 60s, Assembler({{L"whitelist", L"script == \"other.sh\""}}));
  session->Start(&sink_.Queue());
  ASSERT_TRUE(WaitFor([&] { return !log_.Matching("Destroying \"out.sh\" process").empty(); }));
  EXPECT_TRUE(sink_.Texts().empty());
  EXPECT_EQ(sink_.LastLaunch("s"), "");
}

// The rest of a run's output is cut with the new marker and assembled with the new assembler.
TEST_F(SessionTest, UpdateReachesTheRunningScript) {
  tqtest::WriteScript(scripts_ / "two.sh",
                      "printf '#a\\nx\\n'\nwhile [ ! -e go ]; do sleep 0.05; done\nprintf '#b\\ny\\n'\n");
  auto session = Make("two.sh", 3600s, Assembler(), "^#");
  session->Start(&sink_.Queue());
  // The pause forces the begun event out.
  ASSERT_TRUE(sink_.WaitForTexts(1));
  const pid_t pid = session->RunningPid();
  ASSERT_NE(pid, 0);
  session->Update(Channel("two.sh", 7200s, Assembler({{L"tags", L"{\"v\": 2}"}})));
  EXPECT_EQ(session->RunningPid(), pid);
  tqtest::WriteFile(scripts_ / "go", "");
  ASSERT_TRUE(sink_.WaitForTexts(3));
  EXPECT_EQ(sink_.Texts(), (std::vector<std::string>{"#a\nx", "#b", "y"}));
  EXPECT_EQ(sink_.Events()[0]->GetFields().count("v"), 0u);
  EXPECT_EQ(sink_.Events()[1]->GetFields().at("v").value.ToString(), "2");
}

// Completions and posted tasks still queued when a session goes (its reads aborted by a kill, its
// timer cancelled, a marker change pending) must find nothing freed.
TEST_F(SessionTest, QueuedCompletionsOutliveTheSession) {
  tqtest::WriteScript(scripts_ / "long.sh", "echo started\nexec sleep 300\n");
  auto session = Make("long.sh", 3600s);
  session->Start(&sink_.Queue());
  ASSERT_TRUE(sink_.WaitForTexts(1));
  const pid_t pid = session->RunningPid();
  ASSERT_NE(pid, 0);
  io_.io.stop();
  io_.Join();
  session->Update(Channel("long.sh", 3600s));
  session->Kill();
  session->Release();
  sessions_.clear();
  std::weak_ptr<ScriptLogSession> gone = session;
  session.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(tqtest::AllGone({pid}));
  io_.Start();
  io_.Join();
}

TEST_F(SessionTest, ReaderForcesPendingOutOnAPauseAndEndsSilentlyWhenKilled) {
  // A process outside the group keeps the output open, so the kill ends the read only by closing our
  // end: a killed group would otherwise race its end of file against that close.
  const std::filesystem::path holder = scripts_ / "holder.pid";
  tqtest::WriteScript(scripts_ / "pause.sh",
                      "printf 'a\\nb'\nsetsid sleep 300 &\necho $! > '" + holder.string() + "'\nexec sleep 300\n");
  struct KillHolder {
    std::filesystem::path file;
    ~KillHolder() {
      const std::vector<pid_t> held = tqtest::PidsIn(file);
      for (pid_t pid : held) ::kill(pid, SIGKILL);
      EXPECT_TRUE(tqtest::AllGone(held));
    }
  } killHolder{holder};
  auto process = std::make_unique<Process>(W(scripts_), L"pause.sh", io_.io);
  std::mutex mutex;
  std::vector<std::string> texts;
  std::atomic<int> closes{0};
  auto reader = AsyncLogExtractor<Process::Pipe>::Create(
      io_.io, process->OutputPipe(), "^",
      [&](ScriptLogExtractor::Entries& e) {
        std::lock_guard<std::mutex> lock(mutex);
        texts.insert(texts.end(), e.begin(), e.end());
      },
      [&] { ++closes; }, 10ms);
  // "b" has no line feed yet: it is forced out by the deadline (at least 100 ms) while the script waits.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return texts.size() == 2;
  }));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
  process->Kill();
  // The aborted read was the reader's last piece of work: only this test holds it then.
  ASSERT_TRUE(WaitFor([&] { return reader.use_count() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(closes.load(), 0);
  EXPECT_EQ(texts.size(), 2u);
  EXPECT_FALSE(tqtest::PidsIn(holder).empty());
}

// Run as the agent's account, a script runs only when no other account could have chosen or changed it:
// every level of its folder's path, every link on the way to it, the file itself and the interpreter its
// first line names belong to root or the agent's account and none that others may write (a sticky level
// passes before root's own), and its path can be followed to its end. A refused script is reported once,
// not at every interval, and its schedule goes on.
TEST_F(SessionTest, ScriptsThatAnotherAccountCouldChangeAreNotLaunched) {
  const bool root = ::geteuid() == 0;
  const std::string notTrusted =
      " belongs to uid 65534, not to root or this program's account (uid 0); it is not used.";
  const auto owned = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p; };
  const auto mode = [](const fs::path& p, mode_t m) { fs::permissions(p, fs::perms(m)); };
  const auto linked = [](const fs::path& target, const fs::path& link) {
    fs::remove(link);
    fs::create_symlink(target, link);
  };
  // The script's first line names `interpreter`; "" leaves it without one.
  const auto firstLine = [](const fs::path& script, const std::string& line) {
    tqtest::WriteFile(script, (line.empty() ? "" : line + "\n") + "echo ran\n");
    fs::permissions(script, fs::perms(0755));
  };
  // A copy of the system's shell.
  const auto shell = [](const fs::path& p, mode_t mode, uid_t owner) {
    fs::create_directories(p.parent_path());
    fs::copy_file("/bin/sh", p, fs::copy_options::overwrite_existing);
    fs::permissions(p, fs::perms(mode));
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
  };
  const auto interpreterRefused = [](const fs::path& interpreter, const fs::path& script, const std::string& why) {
    return "The interpreter " + interpreter.string() + " that the first line of " + script.string() +
           " names is refused: " + why;
  };
  struct Case {
    std::string script;  // relative to <case>/scripts, where it is made root's 0755 in root's 0755 folders
    std::function<void(const fs::path& base, const fs::path& script)> make;
    std::function<std::string(const fs::path& base, const fs::path& script)> refusal;  // empty: it runs
    bool otherAccount;
  };
  const auto runs = [](const fs::path&, const fs::path&) { return std::string(); };
  const Case cases[] = {
      {"open.sh", [&](const fs::path& b, const fs::path&) { mode(b / "scripts", 0777); },
       [](const fs::path& b, const fs::path&) {
         return "The folder " + (b / "scripts").string() +
                " is writable by other accounts (mode 0777); it is not used.";
       },
       false},
      {"sub/open.sh", [&](const fs::path& b, const fs::path&) { mode(b / "scripts/sub", 0777); },
       [](const fs::path& b, const fs::path&) {
         return "The folder " + (b / "scripts/sub").string() +
                " is writable by other accounts (mode 0777); it is not used.";
       },
       false},
      {"above.sh", [&](const fs::path& b, const fs::path&) { owned(b); },
       [&](const fs::path& b, const fs::path&) {
         return "The folder " + b.string() + " in the path of " + (b / "scripts").string() + notTrusted;
       },
       true},
      {"theirs.sh", [&](const fs::path&, const fs::path& s) { owned(s); },
       [&](const fs::path&, const fs::path& s) { return "The file " + s.string() + notTrusted + StaysRefused(s); },
       true},
      {"group.sh", [&](const fs::path&, const fs::path& s) { mode(s, 0775); },
       [&](const fs::path&, const fs::path& s) {
         return "The file " + s.string() + " is writable by other accounts (mode 0775); it is not used." +
                StaysRefused(s);
       },
       false},
      {"their-link.sh",
       [&](const fs::path& b, const fs::path& s) {
         tqtest::WriteScript(b / "real.sh", "echo ran\n");
         linked(b / "real.sh", s);
         owned(s);
       },
       [&](const fs::path&, const fs::path& s) { return "The link " + s.string() + notTrusted; }, true},
      {"link-into-open.sh",
       [&](const fs::path& b, const fs::path& s) {
         fs::create_directory(b / "open");
         mode(b / "open", 0777);
         tqtest::WriteScript(b / "open/real.sh", "echo ran\n");
         linked(b / "open/real.sh", s);
       },
       [](const fs::path& b, const fs::path&) {
         return "The folder " + (b / "open").string() + " is writable by other accounts (mode 0777); it is not used.";
       },
       false},
      // Whoever may write a sticky level could make a missing next level between the check and the run.
      {"gone.sh",
       [&](const fs::path& b, const fs::path&) {
         fs::remove_all(b / "scripts");
         mode(b, 01777);
       },
       [](const fs::path&, const fs::path& s) {
         return "The path of " + s.string() +
                " cannot be followed to its end (No such file or directory); it is not "
                "used.";
       },
       false},
      {"loop/looped.sh",
       [&](const fs::path& b, const fs::path&) {
         fs::remove_all(b / "scripts/loop");
         fs::create_symlink("loop", b / "scripts/loop");
       },
       [](const fs::path& b, const fs::path& s) {
         return "The path of " + s.string() + " cannot be followed to its end (Too many levels of symbolic links at " +
                (b / "scripts/loop").string() + "); it is not used.";
       },
       false},
      // The interpreter that the first line names runs as the agent's account too, judged as the script is
      // (a relative one is looked for where the run starts, in the scripts folder), and so is its own.
      {"interpreter-theirs.sh",
       [&](const fs::path& b, const fs::path& s) {
         firstLine(s, "#!" + (b / "bin/sh").string());
         shell(b / "bin/sh", 0755, 65534);
       },
       [&](const fs::path& b, const fs::path& s) {
         return interpreterRefused(b / "bin/sh", s,
                                   "The file " + (b / "bin/sh").string() + notTrusted + StaysRefused(b / "bin/sh"));
       },
       true},
      {"interpreter-writable.sh",
       [&](const fs::path& b, const fs::path& s) {
         firstLine(s, "#!" + (b / "bin/sh").string());
         shell(b / "bin/sh", 0777, ::geteuid());
       },
       [&](const fs::path& b, const fs::path& s) {
         return interpreterRefused(b / "bin/sh", s,
                                   "The file " + (b / "bin/sh").string() +
                                       " is writable by other accounts (mode 0777); it is not used." +
                                       StaysRefused(b / "bin/sh"));
       },
       false},
      {"interpreter-relative.sh",
       [&](const fs::path& b, const fs::path& s) {
         firstLine(s, "#!sub/sh");
         shell(b / "scripts/sub/sh", 0755, 65534);
       },
       [&](const fs::path& b, const fs::path& s) {
         const fs::path at = b / "scripts/sub/sh";
         return "The interpreter sub/sh that the first line of " + s.string() + " names is refused: The file " +
                at.string() + notTrusted + StaysRefused(at);
       },
       true},
      {"interpreter-of-interpreter.sh",
       [&](const fs::path& b, const fs::path& s) {
         firstLine(s, "#!" + (b / "bin/wrap").string());
         shell(b / "open/sh", 0755, ::geteuid());
         mode(b / "open", 0777);
         fs::create_directories(b / "bin");
         tqtest::WriteFile(b / "bin/wrap", "#!" + (b / "open/sh").string() + "\nexec /bin/sh \"$@\"\n");
         mode(b / "bin/wrap", 0755);
       },
       [&](const fs::path& b, const fs::path& s) {
         return interpreterRefused(
             b / "bin/wrap", s,
             interpreterRefused(b / "open/sh", b / "bin/wrap",
                                "The folder " + (b / "open").string() +
                                    " is writable by other accounts (mode 0777); it is not used."));
       },
       false},
      {"plain.sh", [](const fs::path&, const fs::path&) {}, runs, false},
      {"blank-before-the-interpreter.sh", [&](const fs::path&, const fs::path& s) { firstLine(s, "#! /bin/sh -e"); },
       runs, false},
      {"no-interpreter.sh", [&](const fs::path&, const fs::path& s) { firstLine(s, ""); }, runs, false},
      {"own-interpreter.sh",
       [&](const fs::path& b, const fs::path& s) {
         firstLine(s, "#!" + (b / "bin/sh").string());
         shell(b / "bin/sh", 0755, ::geteuid());
       },
       runs, false},
      {"sub/plain.sh", [](const fs::path&, const fs::path&) {}, runs, false},
      {"root-link.sh",
       [&](const fs::path& b, const fs::path& s) {
         fs::create_directory(b / "lib");
         mode(b / "lib", 0755);
         tqtest::WriteScript(b / "lib/real.sh", "echo ran\n");
         linked("../lib/real.sh", s);
       },
       runs, false},
      {"sticky.sh", [&](const fs::path& b, const fs::path&) { mode(b, 01777); }, runs, false},
  };
  struct Started {
    const Case* c;
    std::string refusal;
  };
  std::vector<Started> started;
  int n = 0;
  for (const auto& c : cases) {
    if (c.otherAccount && !root) continue;
    const fs::path base = tmp_ / ("case" + std::to_string(n++));
    const fs::path script = base / "scripts" / c.script;
    fs::create_directories(script.parent_path());
    for (fs::path p = script.parent_path(); p != tmp_.path(); p = p.parent_path()) mode(p, 0755);
    tqtest::WriteScript(script, "echo ran\n");
    c.make(base, script);
    ScriptChannelConfig config = Channel(c.script, 100ms);
    config.scriptsFolder = W(base / "scripts");
    sessions_.push_back(
        std::make_shared<ScriptLogSession>(io_.io, io_.strand, FromUtf8(c.script), std::move(config), timings_));
    sessions_.back()->Start(&sink_.Queue());
    started.push_back({&c, c.refusal(base, script)});
  }
  const auto ranOf = [&](const std::string& script) {
    size_t count = 0;
    for (const auto& e : sink_.Events()) count += e->GetFields().at("script").value.ToString() == script;
    return count;
  };
  const auto tries = [&](const std::string& script) {
    return log_.Matching("Interval timer for script \"" + script + "\" (").size();
  };
  for (const auto& s : started) {
    const std::string& script = s.c->script;
    if (s.refusal.empty()) {
      // Launched as before, at each interval.
      EXPECT_TRUE(WaitFor([&] { return ranOf(script) >= 2; })) << script;
      EXPECT_TRUE(log_.Matching("Script \"" + script + "\" is not launched").empty()) << script;
    } else {
      // Three intervals after the first refusal, still one line.
      EXPECT_TRUE(WaitFor([&] { return tries(script) >= 4; })) << script;
      EXPECT_EQ(log_.Matching("Script \"" + script + "\" is not launched"),
                std::vector<std::string>{"error Script \"" + script + "\" is not launched: " + s.refusal})
          << script;
      EXPECT_EQ(ranOf(script), 0u) << script;
      EXPECT_TRUE(log_.Matching("Created process: \"" + script + "\"").empty()) << script;
    }
  }
}

// A refusal is reported again when its cause changes, and once the folder is mended the script runs at a
// later interval; refused anew after that, it is reported anew.
TEST_F(SessionTest, AScriptRefusedUntilItsFolderIsMendedRunsAtALaterInterval) {
  tqtest::WriteScript(scripts_ / "mend.sh", "echo ran\n");
  fs::permissions(scripts_, fs::perms(0777));
  const std::string open = "error Script \"mend.sh\" is not launched: The folder " + scripts_.string() +
                           " is writable by other accounts (mode 0777); it is not used.";
  const auto refusals = [&] { return log_.Matching("Script \"mend.sh\" is not launched"); };
  auto session = Make("mend.sh", 100ms);
  session->Start(&sink_.Queue());
  ASSERT_TRUE(WaitFor([&] { return !refusals().empty(); }));
  std::vector<std::string> expected = {open};
  if (::geteuid() == 0) {
    // The owner is judged first: mended meanwhile, the folder would let the script run.
    ASSERT_EQ(::chown(scripts_.c_str(), 65534, 65534), 0);
    fs::permissions(scripts_, fs::perms(0755));
    expected.push_back("error Script \"mend.sh\" is not launched: The folder " + scripts_.string() +
                       " belongs to uid 65534, not to root or this program's account (uid 0); it is not used.");
    ASSERT_TRUE(WaitFor([&] { return refusals().size() >= 2; }));
    ASSERT_EQ(::chown(scripts_.c_str(), 0, 0), 0);
  }
  fs::permissions(scripts_, fs::perms(0755));
  ASSERT_TRUE(sink_.WaitForTexts(1));
  EXPECT_EQ(sink_.Texts().front(), "ran");
  EXPECT_EQ(refusals(), expected);
  fs::permissions(scripts_, fs::perms(0777));
  expected.push_back(open);
  EXPECT_TRUE(WaitFor([&] { return refusals().size() >= expected.size(); }));
  EXPECT_EQ(refusals(), expected);
}

// A script that another account could write may be held open by it, and written through that descriptor
// after the mode or the owner is mended. Refused once as such, the file stays refused, also by the
// sessions of a later start that remember it from the same file, until a new file takes its name; that
// one runs at the next interval.
TEST_F(SessionTest, AFileRefusedAsOthersCouldWriteItRunsNothingUntilANewFileReplacesIt) {
  const bool root = ::geteuid() == 0;
  const std::string self = std::to_string(::geteuid());
  struct Case {
    const char* script;
    std::function<void(const fs::path&)> make, mend;
    std::function<std::string(const fs::path&)> first;  // the first refusal
    bool otherAccount;
  };
  const auto chown = [](const fs::path& p, uid_t owner) { ASSERT_EQ(::chown(p.c_str(), owner, owner), 0) << p; };
  const auto chmod = [](const fs::path& p, mode_t mode) { fs::permissions(p, fs::perms(mode)); };
  const Case cases[] = {
      {"open.sh", [&](const fs::path& s) { chmod(s, 0666); }, [&](const fs::path& s) { chmod(s, 0755); },
       [](const fs::path& s) {
         return "The file " + s.string() + " is writable by other accounts (mode 0666); it is not used." +
                StaysRefused(s);
       },
       false},
      {"theirs.sh", [&](const fs::path& s) { chown(s, 65534); }, [&](const fs::path& s) { chown(s, 0); },
       [&](const fs::path& s) {
         return "The file " + s.string() + " belongs to uid 65534, not to root or this program's account (uid " + self +
                "); it is not used." + StaysRefused(s);
       },
       true},
      // Refused for its folder first, then both mended at once.
      {"open-folder/theirs.sh",
       [&](const fs::path& s) {
         chmod(s.parent_path(), 0777);
         chown(s, 65534);
       },
       [&](const fs::path& s) {
         chmod(s.parent_path(), 0755);
         chown(s, 0);
       },
       [](const fs::path& s) {
         return "The folder " + s.parent_path().string() +
                " is writable by other accounts (mode 0777); it is not used." + StaysRefused(s);
       },
       true},
  };
  const fs::path memory = tmp_ / "data" / ScriptTrust::kMemoryFileName;
  fs::create_directories(memory.parent_path());
  for (const Case& c : cases) {
    if (c.otherAccount && !root) continue;
    SCOPED_TRACE(c.script);
    const size_t ran = sink_.Texts().size();
    const fs::path script = scripts_ / c.script;
    fs::create_directories(script.parent_path());
    tqtest::WriteScript(script, "echo clean\n");
    c.make(script);
    // What the other account opened while it could.
    UniqueFd held(::open(script.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    const auto tries = [&] {
      return log_.Matching("Interval timer for script \"" + std::string(c.script) + "\" (").size();
    };
    const auto refusals = [&] { return log_.Matching("Script \"" + std::string(c.script) + "\" is not launched"); };
    const std::string stays = StaysRefused(script);
    const std::string first = "error Script \"" + std::string(c.script) + "\" is not launched: " + c.first(script);
    const std::string remembered =
        "error Script \"" + std::string(c.script) + "\" is not launched: The file " + script.string() +
        " was refused before as one that another account could write; it is not used." + stays;
    const auto start = [&] {
      sessions_.push_back(std::make_shared<ScriptLogSession>(io_.io, io_.strand, FromUtf8(c.script),
                                                             Channel(c.script, 100ms), timings_,
                                                             std::make_shared<ScriptTrust>(memory.string())));
      sessions_.back()->Start(&sink_.Queue());
    };
    start();
    ASSERT_TRUE(WaitFor([&] { return !refusals().empty(); }));
    c.mend(script);
    const std::string payload = "#!/bin/sh\necho payload\n";
    ASSERT_EQ(::ftruncate(held.get(), 0), 0);
    ASSERT_EQ(::pwrite(held.get(), payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
    // Open for writing, it could not be run at all.
    held.Reset();
    size_t seen = tries();
    EXPECT_TRUE(WaitFor([&] { return tries() >= seen + 3; }));
    EXPECT_EQ(sink_.Texts().size(), ran);
    EXPECT_EQ(refusals(), (std::vector<std::string>{first, remembered}));
    // A later start: the same refusal, from what the last one remembered.
    sessions_.back()->Release();
    sessions_.pop_back();
    log_.Clear();
    start();
    EXPECT_TRUE(WaitFor([&] { return tries() >= 3; }));
    EXPECT_EQ(refusals(), std::vector<std::string>{remembered});
    EXPECT_EQ(sink_.Texts().size(), ran);
    // install puts a new file in its place.
    const fs::path replacement = tmp_ / "replacement.sh";
    tqtest::WriteScript(replacement, "echo replaced\n");
    std::string output;
    std::vector<std::string> install = {"/usr/bin/install", "-m", "0755"};
    if (root) install.insert(install.end(), {"-o", "root"});
    install.insert(install.end(), {replacement.string(), script.string()});
    ASSERT_EQ(tqtest::RunProgram(install, output), 0) << output;
    ASSERT_TRUE(sink_.WaitForTexts(ran + 1));
    EXPECT_EQ(sink_.Texts().back(), "replaced");
    sessions_.back()->Release();
    sessions_.pop_back();
  }
  // Private, and kept whole: a fresh file is renamed over it.
  struct stat st {};
  ASSERT_EQ(::lstat(memory.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(tqtest::ReadFile(memory).empty(), false);
}
