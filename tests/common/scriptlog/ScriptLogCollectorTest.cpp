// The collector with real scripts in a temporary scripts folder, a real event database and its
// own worker threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/core/Config.h"
#include "common/scriptlog/ScriptLogCollector.h"
#include "common/scriptlog/ScriptLogSession.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "tests/common/scriptlog/ScriptTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace tqagent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tqtest::W;
using tqtest::WaitFor;

namespace {

// Configures without starting, as the daemon's first pass does before the start.
class UnstartedCollector : public ScriptLogCollector {
 public:
  using ScriptLogCollector::OnConfigure;
  using ScriptLogCollector::ScriptLogCollector;
};

// The trailing line feed lets sections be joined with + into one configuration text; several keys
// go in one string, separated by line feeds.
std::string Section(const std::string& name, const std::string& keys) {
  return "[scriptlog|" + name + "]\n" + keys + "\n";
}

// Holds one collector together with what it works on: a scripts folder, an event database and a
// log capture, all below one temporary folder or in memory. Tests write scripts, call Apply() with
// a whole configuration, then look at the sink, the sessions and the log.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scripts_);
    // Whatever the umask: a scripts folder, or a level above it, that others may write is refused.
    fs::permissions(base_, fs::perms(0755));
    fs::permissions(scripts_, fs::perms(0755));
    // The debug level is global to the process, so TearDown puts it back to 0 for the tests that
    // follow.
    Logger::DebugLevel = 1;
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body early, perhaps with scripts still running, so the
    // collector is released here, while the sink and the log capture still exist.
    collector_.reset();
    Logger::DebugLevel = 0;
  }

  // Built on first use rather than in SetUp, so a test can change timings_ beforehand. After
  // collector_.reset() the next call builds a new collector over the same sink, which is how a
  // restart is played.
  ScriptLogCollector& Collector() {
    if (!collector_) collector_ = std::make_shared<ScriptLogCollector>(W(base_), std::wstring(), timings_, 2);
    return *collector_;
  }
  // The text is the complete configuration each time: a second call reconfigures the running
  // collector, and a section that the new text lacks loses its session.
  void Apply(const std::string& text) { Collector().ConfigureAndStart(Config(text), &sink_.Queue()); }
  std::set<std::wstring> SessionNames() {
    std::set<std::wstring> names;
    for (const auto& s : Collector().Sessions()) names.insert(s->GetName());
    return names;
  }
  // Gives null when no session has the name, so a caller that dereferences the result at once must
  // know that the section is configured.
  std::shared_ptr<ScriptLogSession> Session(const std::wstring& name) {
    for (const auto& s : Collector().Sessions()) {
      if (s->GetName() == name) return s;
    }
    return nullptr;
  }
  // Scripts run side by side and their events may mix in the sink, so tests with several scripts
  // compare the texts of each one apart. An event without a "script" field makes at() throw, which
  // fails the test.
  std::vector<std::string> TextsOf(const std::string& script) {
    std::vector<std::string> out;
    for (const auto& e : sink_.Events()) {
      if (e->GetFields().at("script").value.ToString() == script) out.push_back(e->GetText());
    }
    return out;
  }
  // Lines may come from worker threads at some later time, hence the polling. The result only
  // tells whether the line came within 15 seconds; the caller has to assert it.
  bool Logged(const std::string& text) {
    return WaitFor([&] { return !log_.Matching(text).empty(); }, 15s);
  }

  tqagent::ScriptLogTimings timings_ = tqtest::FastTimings();
  tqtest::TempDir tmp_;
  fs::path base_ = tmp_ / "base";
  fs::path scripts_ = base_ / "scripts";
  tqtest::LogCapture log_;
  // Members are destroyed in reverse order: the collector goes before the sink that it delivers
  // to, and the sink before the temporary folder that holds its database. Keep this order when
  // adding members.
  tqtest::EventSink sink_{tmp_ / "db"};
  std::shared_ptr<ScriptLogCollector> collector_;
};

}  // namespace

TEST_F(CollectorTest, OutputBecomesEventsAndErrorsGoToTheLog) {
  // The indented line does not match the marker "^== ", so it stays with "== first". The 20000
  // bytes of big.sh have no line feed: the first 16384 become the event, the other 3616 are
  // dropped, and the next event begins after the line feed.
  tqtest::WriteScript(scripts_ / "split.sh",
                      "echo '== first'; echo '   detail'; echo '== second'\n"
                      "echo 'problem one' >&2; echo 'problem two' >&2\n");
  tqtest::WriteScript(scripts_ / "big.sh", "head -c 20000 /dev/zero | tr '\\0' x; printf '\\nafter\\n'\n");
  Apply(Section("split", "script = split.sh\nevent_marker = ^== ") + Section("big", "script = big.sh"));
  ASSERT_TRUE(sink_.WaitForTexts(4));
  EXPECT_EQ(TextsOf("split.sh"), (std::vector<std::string>{"== first\n   detail", "== second"}));
  EXPECT_EQ(TextsOf("big.sh"), (std::vector<std::string>{std::string(16384, 'x'), "after"}));
  // Waiting for the last line the script writes to standard error means that the first one is
  // there too when both are compared.
  ASSERT_TRUE(Logged("problem two"));
  EXPECT_EQ(log_.Matching("problem"), (std::vector<std::string>{"error problem one", "error problem two"}));
  EXPECT_NE(sink_.LastLaunch("split"), "");
  EXPECT_NE(sink_.LastLaunch("big"), "");
  Collector().Stop();
  // Still two texts from each script: the lines on standard error became no events, and neither
  // did the stop add one.
  EXPECT_EQ(sink_.Texts().size(), 4u);
}

// The outputs that showed the faults, from real scripts. Where a script pauses, a read of its pipe most
// likely ends (the reader's deadline is far longer): after the first letter of a marker that looks behind
// it, and after the first line of markers that "." could run on from.
TEST_F(CollectorTest, MarkersThatLookAroundThemCutTheOutputAsOneWholeRead) {
  // With no digit and no "!" in the output, "#\D+" can run from "#" to the end without completing.
  // The ERR lines inside that unfinished match must still be found, while "# note" stays in the
  // first event.
  tqtest::WriteScript(scripts_ / "partial.sh", "printf 'ERR a\\n# note\\nERR b\\nERR c\\n'\n");
  // The lookbehind needs the line feed that came before the "E" at the end of the first read, so
  // bytes already searched must stay visible. "junk" precedes the first marker and is dropped.
  tqtest::WriteScript(scripts_ / "behind.sh", "printf 'junk\\nE'; sleep 0.2; printf ' 1\\nE 2\\n'\n");
  // If the dot ran past line ends, one marker would reach from "[a]" to "[c]" and the three lines
  // would be one event.
  tqtest::WriteScript(scripts_ / "greedy.sh", "printf '[a] one\\n'; sleep 0.2; printf '[b] two\\n[c] three\\n'\n");
  // Has to come before Apply(), which builds the collector with these timings.
  timings_.readDeadline = 20s;
  Apply(Section("partial", "script = partial.sh\nevent_marker = ERR|#\\D+!") +
        Section("behind", "script = behind.sh\nevent_marker = (?<=\\n)E") +
        Section("greedy", "script = greedy.sh\nevent_marker = ^\\[.*\\]"));
  ASSERT_TRUE(sink_.WaitForTexts(8));
  EXPECT_EQ(TextsOf("partial.sh"), (std::vector<std::string>{"ERR a\n# note", "ERR b", "ERR c"}));
  EXPECT_EQ(TextsOf("behind.sh"), (std::vector<std::string>{"E 1", "E 2"}));
  EXPECT_EQ(TextsOf("greedy.sh"), (std::vector<std::string>{"[a] one", "[b] two", "[c] three"}));
}

TEST_F(CollectorTest, ScheduleSurvivesARestart) {
  tqtest::WriteScript(scripts_ / "tick.sh", "echo tick\n");
  const std::string config = Section("tick", "script = tick.sh\nlaunch_interval = 60");
  // Taken before the launch, so the time counted from here is never shorter than the time since
  // the launch, and the lower bound below holds on a slow machine too.
  const auto launched = std::chrono::steady_clock::now();
  Apply(config);
  ASSERT_TRUE(sink_.WaitForTexts(1));
  // Stop and reset discard the sessions with all they hold in memory; only the sink, with the
  // stored launch time, carries over to the next collector.
  Collector().Stop();
  collector_.reset();
  Apply(config);
  const auto session = Session(L"tick");
  ASSERT_TRUE(session);
  // If 2 seconds passed since the launch, the value must lie above 57 and at most at 60 seconds. A
  // forgotten schedule would start the script at once, as in the first run.
  const auto left = session->TimeToLaunch();
  // One interval from the launch, less the real time passed since and a second of rounding.
  EXPECT_GT(left, 60s - (std::chrono::steady_clock::now() - launched) - 1s);
  EXPECT_LE(left, 60s);
}

TEST_F(CollectorTest, UnusableSectionsAreReportedAndGetNoSession) {
  // "sub" exists for the usable paths below, while "missing" is never made, so its section fails
  // when the folder is resolved. No x.sh is created anywhere: a script file that does not exist is
  // no configuration error.
  fs::create_directories(scripts_ / "sub");
  const std::string scripts = scripts_.string();
  const struct {
    std::string name, keys, error;
  } bad[] = {
      {"none", "launch_interval = 5", "'script' key is unspecified or empty."},
      {"abs", "script = /etc/passwd", "'script' option should specify path relative to \"" + scripts + "\" directory."},
      {"share", "script = \\\\server\\share\\x.bat",
       "'script' option should specify path relative to \"" + scripts + "\" directory."},
      {"drive", "script = C:x.bat", "'script' option should specify path relative to \"" + scripts + "\" directory."},
      {"up", "script = ..\\x.sh", "'script' options could not contain traverse to parent directory elements (\"..\")."},
      {"deep", "script = sub/../../x.sh",
       "'script' options could not contain traverse to parent directory elements (\"..\")."},
      {"folder", "script = missing/x.sh", "boost::filesystem::canonical"},
      {"marker", "script = x.sh\nevent_marker = (", "Unmatched marking parenthesis"},
      {"keep", "script = x.sh\nevent_marker = ^E\\K",
       "improper configuration. The event marker '^E\\K' holds \\K, which event markers cannot use."},
  };
  std::string config;
  for (const auto& c : bad) config += Section(c.name, c.keys);
  // A backslash separates folders just as a slash does, and ".." is refused only as a whole path
  // element: "..x.sh" is an ordinary file name.
  const std::vector<std::string> good = {"script = sub/x.sh", "script = sub\\x.sh", "script = ..x.sh",
                                         "script = ./x.sh"};
  for (size_t i = 0; i < good.size(); ++i) config += Section("ok" + std::to_string(i), good[i]);
  // Calling OnConfigure directly builds the sessions without starting the collector, so the checks
  // need no waiting.
  UnstartedCollector collector(W(base_), std::wstring(), tqtest::FastTimings(), 1);
  collector.OnConfigure(Config(config));
  for (const auto& c : bad) {
    const auto lines =
        log_.Matching("Failed to initialize channel [scriptlog|" + c.name + "] because of improper configuration. ");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].rfind("error ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.error), std::string::npos) << lines[0];
  }
  std::set<std::wstring> names;
  for (const auto& s : collector.Sessions()) names.insert(s->GetName());
  EXPECT_EQ(names, (std::set<std::wstring>{L"ok0", L"ok1", L"ok2", L"ok3"}));

  // Without the scripts folder no section can be used.
  fs::remove_all(scripts_);
  // The "missing" folder above has already logged a canonical error; without clearing, the count
  // of two at the end would be wrong.
  log_.Clear();
  UnstartedCollector homeless(W(base_), std::wstring(), tqtest::FastTimings(), 1);
  homeless.OnConfigure(Config(Section("ok0", good[0]) + Section("ok2", good[2])));
  EXPECT_TRUE(homeless.Sessions().empty());
  EXPECT_EQ(log_.Matching("boost::filesystem::canonical").size(), 2u);
}

// The server may set `script`: shell syntax in it is part of a file name, never run.
TEST_F(CollectorTest, ShellSyntaxInTheScriptNameRunsNothing) {
  // A file really bears this name, so the first section runs it and prints "literal". The other
  // two sections name files that do not exist.
  tqtest::WriteScript(scripts_ / "$(touch pwned1).sh", "echo literal\n");
  Apply(Section("named", "script = $(touch pwned1).sh") + Section("missing", "script = x; touch pwned2") +
        Section("quoted", "script = \"`touch pwned3`\""));
  ASSERT_TRUE(sink_.WaitForTexts(1));
  EXPECT_EQ(sink_.Texts(), std::vector<std::string>{"literal"});
  // Both failed launches must have been tried before the folders are checked, or the absence of
  // the files would prove nothing.
  ASSERT_TRUE(WaitFor([&] { return log_.Matching("not found").size() >= 2; }));
  Collector().Stop();
  // A relative touch would write to the working directory of whichever process ran it, so the
  // scripts folder, the folder above it and the test's own directory are all checked.
  for (const char* made : {"pwned1", "pwned2", "pwned3"}) {
    EXPECT_FALSE(fs::exists(scripts_ / made) || fs::exists(base_ / made) || fs::exists(fs::current_path() / made))
        << made;
  }
}

// A run that leaves a background child, and one whose whole group ignores SIGTERM: both end with
// their section, and with the stop.
TEST_F(CollectorTest, NoScriptProcessOutlivesItsSectionOrTheStop) {
  // The order of the two lines in the pid file matters: the background child comes first, and the
  // test takes entry 0 as the process that outlives the shell.
  tqtest::WriteScript(scripts_ / "bg.sh", "sleep 300 &\necho $! > bg.pids\necho $$ >> bg.pids\necho started\n");
  // An ignored signal stays ignored in child processes, so the sleep disregards SIGTERM as its
  // shell does. The final wait keeps the shell alive as well.
  tqtest::WriteScript(scripts_ / "stubborn.sh",
                      "trap '' TERM\nsleep 300 &\necho $! > st.pids\necho $$ >> st.pids\necho started\nwait\n");
  for (const bool removal : {true, false}) {
    SCOPED_TRACE(removal ? "removal" : "stop");
    // New section names each round: the stored launch times would put the next runs a minute away.
    const std::string round = removal ? "1" : "2";
    Apply(Section("bg" + round, "script = bg.sh") + Section("stubborn" + round, "script = stubborn.sh"));
    // The sink keeps the events of the first round, so the second round waits for four in all.
    ASSERT_TRUE(sink_.WaitForTexts(removal ? 2 : 4));
    ASSERT_TRUE(WaitFor([&] {
      return tqtest::PidsIn(scripts_ / "bg.pids").size() == 2 && tqtest::PidsIn(scripts_ / "st.pids").size() == 2;
    }));
    // The background child outlives the shell of bg.sh, which has ended.
    std::vector<pid_t> pids = {tqtest::PidsIn(scripts_ / "bg.pids")[0]};
    const std::vector<pid_t> stubborn = tqtest::PidsIn(scripts_ / "st.pids");
    pids.insert(pids.end(), stubborn.begin(), stubborn.end());
    for (pid_t pid : pids) EXPECT_TRUE(tqtest::ProcessAlive(pid)) << pid;
    if (removal) {
      // Neither earlier section is in this text, so both are removed while the collector goes on;
      // none.sh does not exist and adds no process.
      Apply(Section("other", "script = none.sh"));
      EXPECT_EQ(SessionNames(), std::set<std::wstring>{L"other"});
    } else {
      Collector().Stop();
      EXPECT_TRUE(Collector().Sessions().empty());
    }
    EXPECT_TRUE(tqtest::AllGone(pids));
    // Otherwise the pids of the first round, dead by now, could satisfy the wait of the second.
    fs::remove(scripts_ / "bg.pids");
    fs::remove(scripts_ / "st.pids");
  }
}

TEST_F(CollectorTest, ChangesAreAppliedInPlaceUnlessTheScriptChanges) {
  // exec puts the sleep in the place of the shell, so the run is one process and its pid stands
  // for the whole run.
  tqtest::WriteScript(scripts_ / "long.sh", "echo started\nexec sleep 300\n");
  tqtest::WriteScript(scripts_ / "other.sh", "echo other\n");
  Apply(Section("run", "script = long.sh\nlaunch_interval = 3600"));
  ASSERT_TRUE(sink_.WaitForTexts(1));
  // Holding the old session also keeps its address from being used again, so the later pointer
  // comparisons really tell whether the session was replaced.
  const auto first = Session(L"run");
  const pid_t pid = first->RunningPid();
  ASSERT_NE(pid, 0);

  // Interval, marker and tags all change but the script does not: the session object and the
  // running process must both stay.
  Apply(Section("run", "script = long.sh\nlaunch_interval = 120\nevent_marker = ^x\ntags = {\"a\": 1}"));
  EXPECT_TRUE(Logged("Reconfiguration of scriptlog is done"));
  EXPECT_EQ(Session(L"run"), first);
  EXPECT_EQ(first->RunningPid(), pid);
  EXPECT_TRUE(tqtest::ProcessAlive(pid));

  // With the interval back at an hour, the time left, counted from the launch moments ago, must be
  // near 3600 seconds; the check leaves 100 seconds for the test itself.
  Apply(Section("run", "script = other.sh\nlaunch_interval = 3600"));
  const auto second = Session(L"run");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(tqtest::AllGone({pid}));
  // The new script keeps the section's schedule.
  EXPECT_GT(second->TimeToLaunch(), 3500s);
}

TEST_F(CollectorTest, AtMostAHundredSections) {
  // These two come first on purpose: if a disabled or unusable section took a place, the limit
  // would be reached before s100 and fewer than 100 sessions would exist.
  std::string config = Section("disabled", "script = a.sh\nenabled = no") + Section("broken", "script = /a.sh");
  for (int i = 1; i <= 101; ++i) config += Section("s" + std::to_string(i), "script = a.sh");
  UnstartedCollector collector(W(base_), std::wstring(), tqtest::FastTimings(), 1);
  collector.OnConfigure(Config(config));
  const auto sessions = collector.Sessions();
  EXPECT_EQ(sessions.size(), 100u);
  EXPECT_EQ(std::count_if(sessions.begin(), sessions.end(), [](const auto& s) { return s->GetName() == L"s101"; }), 0);
  EXPECT_EQ(log_.Matching("Scriptlog sections count reached max supported limit"),
            std::vector<std::string>{
                "warng Scriptlog sections count reached max supported limit 100. Ignoring section [scriptlog|s101]."});
}

TEST_F(CollectorTest, BookmarkCleanupKeepsEnabledSectionsOnly) {
  for (const char* section : {"kept", "disabled", "removed", "invalid", "s101"}) {
    // An empty event list stores the bookmark alone, as if the section had been launched before.
    std::list<EventPtr> none;
    const Bookmark mark("scriptlog", section, "last_launch_time", "20160301T120000");
    sink_.Queue().AddEvents(none, mark, mark);
  }
  std::list<EventPtr> none;
  // It shares the section name "removed" but belongs to another collector, so the cleanup must
  // leave it.
  const Bookmark file("filelog", "removed", "x", "y");
  sink_.Queue().AddEvents(none, file, file);
  std::string config = Section("kept", "script = a.sh") + Section("disabled", "script = a.sh\nenabled = no") +
                       Section("invalid", "script = ../a.sh");
  for (int i = 1; i <= 101; ++i) config += Section("s" + std::to_string(i), "script = a.sh");
  // This collector was never configured, so the cleanup has to judge by the configuration passed
  // in, not by sessions. Hence "invalid" and "s101", which would get no session, keep their launch
  // times.
  Collector().CleanupBookmarks(Config(config), sink_.Storage());
  std::set<std::string> left;
  for (const char* section : {"kept", "disabled", "removed", "invalid", "s101"}) {
    if (!sink_.LastLaunch(section).empty()) left.insert(section);
  }
  EXPECT_EQ(left, (std::set<std::string>{"kept", "invalid", "s101"}));
  EXPECT_EQ(sink_.Queue().GetBookmark(file), "y");
}

TEST_F(CollectorTest, WithoutSectionsTheCollectorStaysDormant) {
  tqtest::WriteScript(scripts_ / "long.sh", "echo started\nexec sleep 300\n");
  Apply(Section("run", "script = long.sh"));
  ASSERT_TRUE(sink_.WaitForTexts(1));
  const pid_t pid = Session(L"run")->RunningPid();
  // A valid configuration without any scriptlog section ends the running script but does not stop
  // the collector: IsStarted() stays true.
  Apply("[server]\nproto = syslog\n");
  EXPECT_TRUE(Collector().Sessions().empty());
  EXPECT_TRUE(Collector().IsStarted());
  EXPECT_TRUE(tqtest::AllGone({pid}));
  EXPECT_EQ(log_.Matching("Cannot find any section <scriptlog> in the configuration. The scriptlog collector will "
                          "stay dormant.")
                .size(),
            1u);
}

// A worker held back by the raised gate lets the stop join it, although the gate stays raised.
TEST_F(CollectorTest, StopDoesNotWaitForTheGate) {
  // Raised before the collector exists, so its workers meet the gate with their first events.
  sink_.Gate().Throttle();
  tqtest::WriteScript(scripts_ / "many.sh", "echo one\nsleep 0.3\necho two\nexec sleep 300\n");
  Apply(Section("many", "script = many.sh"));
  // Only after this line is a worker known to be held by the gate; an earlier stop would not test
  // the case.
  ASSERT_TRUE(Logged("Collection of new events from files is suspended."));
  const pid_t pid = Session(L"many")->RunningPid();
  // The time limit turns a stop that never returns into a reported failure instead of a hanging
  // test run.
  tqtest::FinishesWithin(30s, "Stopping the collector while the gate is raised", [&] { Collector().Stop(); });
  EXPECT_TRUE(sink_.Gate().IsThrottled());
  EXPECT_TRUE(tqtest::AllGone({pid}));
  EXPECT_EQ(sink_.Texts().front(), "one");
}
