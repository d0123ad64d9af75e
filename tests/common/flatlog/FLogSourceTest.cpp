#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "common/assembly/EventAssembler.h"
#include "common/core/EventStats.h"
#include "common/flatlog/CRC64.h"
#include "common/flatlog/FLogEvent.h"
#include "common/flatlog/FLogSource.h"
#include "common/parsers/ParserManager.h"
#include "common/storage/DbStorage.h"
#include "common/storage/EventQueue.h"
#include "common/utils/CollectionGate.h"
#include "common/utils/IniFile.h"
#include "tests/support/MarkerOracle.h"
#include "tests/support/TempDir.h"

using namespace tqagent;
namespace fs = std::filesystem;

namespace {

std::wstring W(const fs::path& p) { return p.wstring(); }

void Append(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

std::vector<std::string> LineTexts(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

std::string Hex(uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llX", static_cast<unsigned long long>(v));
  return b;
}

// One run of the agent: storage, queue and the session's side of a channel "web".
class AgentRun : public FLogSourceOwner {
 public:
  AgentRun(const fs::path& dbDir, const fs::path& logDir, bool firstStart) {
    IniTree section;
    section.put(L"directory", W(logDir));
    section.put(L"include", L"*.log");
    current = FLogSessionSettings(L"web", section, L"");
    current.SetDefaults();
    if (!firstStart) stored = current;
    storage = std::make_shared<DbStorage>(W(dbDir));
    storage->Init();
    queue = std::make_unique<EventQueue>(storage, stats, &gate);
  }
  ~AgentRun() override {
    queue.reset();
    storage.reset();
  }

  const FLogSessionSettings& CurrentSettings() const override { return current; }
  const FLogSessionSettings& StoredSettings() const override { return stored; }
  const EventAssembler& Assembler() const override { return assembler; }
  EventQueue& Queue() override { return *queue; }
  DbStorage& Storage() override { return *storage; }
  void QueueModified(const std::wstring& path) override { modified.push_back(path); }

  std::list<Bookmark> Rows() { return storage->GetBookmarks("filelog", "web"); }
  FLogSource::Candidates Candidates() {
    FLogSource::Candidates out;
    for (const Bookmark& b : Rows())
      if (CheckFLogBookmark(b)) out.emplace(std::stoull(b.sourceid.substr(0, 16), nullptr, 16), b);
    return out;
  }
  std::unique_ptr<FLogSource> Start(const fs::path& file) {
    auto candidates = Candidates();
    auto source = std::make_unique<FLogSource>(W(file), *this, candidates);
    Fast(*source);
    return source;
  }
  static void Fast(FLogSource& s) {
    s.Extractor().SetPartialWait(std::chrono::milliseconds(0));
    s.SetOpenRetryDelay(std::chrono::milliseconds(0));
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    while (auto e = queue->GetEvent()) out.push_back(e->GetText());
    return out;
  }

  FLogSessionSettings current;
  FLogSessionSettings stored;
  EventAssembler assembler{{}, {}, nullptr, {}, nullptr, nullptr};
  std::shared_ptr<EventStats> stats = std::make_shared<EventStats>(60000, 5000);
  CollectionGate gate;
  std::shared_ptr<DbStorage> storage;
  std::unique_ptr<EventQueue> queue;
  std::vector<std::wstring> modified;
};

// A log file with its content in a folder of its own, and a first run of the agent that reads it with the
// marker.
struct MarkedFile {
  MarkedFile(const wchar_t* marker, const std::string& content) {
    tqtest::WriteFile(path, content);
    run.current.event_marker = run.stored.event_marker = marker;
    source = run.Start(path);
  }
  tqtest::TempDir dbDir, logDir;
  fs::path path = logDir / "a.log";
  AgentRun run{dbDir.path(), logDir.path(), false};
  std::unique_ptr<FLogSource> source;
};

class Source : public ::testing::Test {
 protected:
  // The stored events are read back.
  static void SetUpTestSuite() { RegisterFileLogEvents(); }
  fs::path Log() const { return logs / "a.log"; }
  tqtest::TempDir db;
  tqtest::TempDir logs;
};

TEST(FLogBookmark, TextIsThreeFieldsOfSixteenUpperCaseHexDigits) {
  const struct {
    uint64_t head, tail;
    int64_t position;
    const char* text;
  } cases[] = {
      {0, 0, 0, "0000000000000000;0000000000000000;0000000000000000"},
      {0xFEDCBA9876543210ull, 0xABCDEFull, 100, "FEDCBA9876543210;0000000000ABCDEF;0000000000000064"},
      {~0ull, 1, INT64_MAX, "FFFFFFFFFFFFFFFF;0000000000000001;7FFFFFFFFFFFFFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFLogBookmark(c.head, c.tail, c.position), c.text);
    uint64_t head = 0, tail = 0;
    int64_t position = 0;
    ASSERT_TRUE(ParseFLogBookmark(c.text, head, tail, position));
    EXPECT_EQ(std::make_tuple(head, tail, position), std::make_tuple(c.head, c.tail, c.position));
  }
}

TEST_F(Source, BookmarkOfAFileReadToItsEnd) {
  std::string content = Lines(0, 14);  // 100 bytes
  content.resize(100, '.');
  tqtest::WriteFile(Log(), content);
  AgentRun run(db.path(), logs.path(), true);
  auto source = run.Start(Log());
  EXPECT_EQ(source->GetPosition(), 100);
  EXPECT_TRUE(run.modified.empty());
  const std::string expected = "0000000000000000;" + Hex(CRC64::Compute(content.data(), 100)) + ";0000000000000064";
  ASSERT_EQ(run.Rows().size(), 1u);
  EXPECT_EQ(run.Rows().front().sourceid, expected);
  // A pass with no new data stores the same text again; the file keeps one row.
  EXPECT_EQ(source->Collect(), std::make_pair(false, 0));
  ASSERT_EQ(run.Rows().size(), 1u);
  EXPECT_EQ(run.Rows().front().sourceid, expected);
  EXPECT_TRUE(run.Texts().empty());
}

TEST_F(Source, ResumeRulesAfterARestart) {
  enum Change { Appended, Rotated, GrownPast256, NewlyIncluded };
  struct Case {
    Change change;
    std::vector<std::string> texts;
  } cases[] = {
      {Appended, LineTexts(14, 17)},
      {Rotated, {"other 0", "other 1"}},
      {GrownPast256, LineTexts(14, 80)},
      {NewlyIncluded, {}},
  };
  for (const auto& c : cases) {
    tqtest::TempDir dbDir, logDir;
    const fs::path log = logDir / "a.log";
    tqtest::WriteFile(log, Lines(0, 14));
    {
      AgentRun first(dbDir.path(), logDir.path(), true);
      if (c.change == NewlyIncluded) first.current.include = L"*.txt";
      if (c.change != NewlyIncluded) {
        auto s = first.Start(log);
        EXPECT_EQ(s->GetPosition(), fs::file_size(log));
      }
    }
    switch (c.change) {
      case Appended:
        Append(log, Lines(14, 17));
        break;
      case Rotated:
        fs::rename(log, logDir / "a.log.1");
        tqtest::WriteFile(log, "other 0\nother 1\n");
        break;
      case GrownPast256:
        Append(log, Lines(14, 80));
        break;
      case NewlyIncluded:
        Append(log, Lines(14, 15));
        break;
    }
    AgentRun second(dbDir.path(), logDir.path(), false);
    if (c.change == NewlyIncluded) second.stored.include = L"*.txt";
    auto s = second.Start(log);
    EXPECT_EQ(second.modified.size(), c.texts.empty() ? 0u : 1u) << c.change;
    EXPECT_EQ(s->Collect(), std::make_pair(false, 0));
    EXPECT_EQ(second.Texts(), c.texts) << c.change;
    EXPECT_EQ(s->GetPosition(), fs::file_size(log));
    EXPECT_EQ(second.Rows().size(), c.change == Rotated ? 2u : 1u) << c.change;
  }
}

TEST_F(Source, TruncationInPlaceRestartsAtTheBeginning) {
  tqtest::WriteFile(Log(), Lines(0, 5));
  AgentRun run(db.path(), logs.path(), false);
  auto s = run.Start(Log());
  EXPECT_EQ(s->GetPosition(), 0);  // a known file without a bookmark is read whole
  s->Collect();
  EXPECT_EQ(run.Texts(), LineTexts(0, 5));
  // Emptied and written again, shorter; then rewritten longer with other bytes before the position.
  tqtest::WriteFile(Log(), "fresh\n");
  s->Collect();
  EXPECT_EQ(run.Texts(), std::vector<std::string>{"fresh"});
  tqtest::WriteFile(Log(), "replaced\nand more\n");
  s->Collect();
  EXPECT_EQ(run.Texts(), (std::vector<std::string>{"replaced", "and more"}));
  Append(Log(), "tail\n");
  s->Collect();
  EXPECT_EQ(run.Texts(), std::vector<std::string>{"tail"});
}

// A file read up to a position, then changed, then met by the next pass under its own name or after a
// rename (as the same file): it goes on from the position only while the bytes before it are those
// read, at its head as well as before the position; otherwise it is read again from its start.
TEST_F(Source, FileChangedBeforeThePositionIsReadFromItsStartInPlaceAndAfterARename) {
  const std::string filler = [] {
    std::string out;
    for (int i = 0; i < 60; ++i) out += "same line\n";  // longer than the fingerprint
    return out;
  }();
  std::vector<std::string> rewrittenTexts = {"head B"};
  rewrittenTexts.insert(rewrittenTexts.end(), 60, "same line");
  rewrittenTexts.push_back("tail");
  const struct {
    const char* change;
    std::string before, after;
    std::vector<std::string> texts;
  } cases[] = {
      {"appended", Lines(0, 5), Lines(0, 8), LineTexts(5, 8)},
      {"emptied and written past the position", Lines(0, 5), Lines(100, 140), LineTexts(100, 140)},
      {"the same bytes before the position, another head", "head A\n" + filler, "head B\n" + filler + "tail\n",
       rewrittenTexts},
  };
  for (const bool renamed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.change) + (renamed ? ", renamed" : ", in place"));
      tqtest::TempDir dbDir, logDir;
      const fs::path log = logDir / "a.log";
      tqtest::WriteFile(log, c.before);
      AgentRun run(dbDir.path(), logDir.path(), false);
      FLogSource s(W(log), run, FLogSource::StartPosition{});
      AgentRun::Fast(s);
      EXPECT_EQ(s.Collect(), std::make_pair(false, 0));
      run.Texts();
      tqtest::WriteFile(log, c.after);
      if (renamed) {
        fs::rename(log, logDir / "a.log.1");
        EXPECT_TRUE(s.FollowRename(W(logDir / "a.log.1")));
      }
      EXPECT_EQ(s.Collect(), std::make_pair(false, 0));
      EXPECT_EQ(run.Texts(), c.texts);
    }
  }
}

// Files laid out so that the reader's first buffer ends just where a marker's lookahead or word boundary
// looks past it: after "event 01700\n" (its line "  at x" comes next) and after the "ERROR" of "ERRORS b".
TEST_F(Source, MarkerAtTheEndOfAReadBufferWaitsForTheNextOne) {
  std::string lookahead(455, 'f');
  std::vector<std::string> lookaheadEvents = {lookahead};
  lookahead += "\n";
  for (int i = 0; i < 2000; ++i) {
    char event[16];
    std::snprintf(event, sizeof event, "event %05d", i);
    lookahead += std::string(event) + "\n  at x\n";
    lookaheadEvents.push_back(std::string(event) + "\n  at x");
  }
  std::string word = "abcd\n";
  std::vector<std::string> wordEvents;
  for (int i = 0; i < 2978; ++i) {
    char event[16];
    std::snprintf(event, sizeof event, "ERROR %04d", i);
    word += std::string(event) + "\n";
    wordEvents.push_back(event);
  }
  word += "ERRORS b\nERROR end\n";
  wordEvents.back() += "\nERRORS b";
  wordEvents.push_back("ERROR end");
  ASSERT_EQ(lookahead.find("event 01700") + 12, 32768u);
  ASSERT_EQ(word.find("ERRORS b") + 5, 32768u);

  const struct {
    const wchar_t* marker;
    const std::string& content;
    const std::vector<std::string>& events;
  } cases[] = {
      {L"^(?!\\s)", lookahead, lookaheadEvents},
      {L"^ERROR\\b", word, wordEvents},
  };
  for (const auto& c : cases) {
    MarkedFile file(c.marker, c.content);
    EXPECT_EQ(file.source->Collect(), std::make_pair(false, 0));
    EXPECT_EQ(file.run.Texts(), c.events) << c.marker;
    EXPECT_EQ(file.source->GetPosition(), static_cast<int64_t>(c.content.size()));
  }
}

// The files that showed the faults, read by the real reader, and then lines that a writer adds: one branch of
// a marker that runs on to the end of the data hides no later marker, one that the first buffer ends in (in
// "ERR c!") completes over the markers after it, one that begins in the event at the start of a buffer completes
// after its end, and a lookbehind marker loses neither the last event of the first buffer (E 00329) nor the
// first event that a later pass reads.
TEST_F(Source, MarkersThatLookAroundThemCutAsOneSearchOverTheFile) {
  const auto numbered = [](int from, int to) {
    std::vector<std::string> events;
    for (int i = from; i < to; ++i) {
      char head[16];
      std::snprintf(head, sizeof head, "E %05d ", i);
      events.push_back(head + std::string(90, 'x'));
    }
    return events;
  };
  const auto lines = [](const std::vector<std::string>& events) {
    std::string out;
    for (const std::string& e : events) out += e + "\n";
    return out;
  };
  std::vector<std::string> errors;
  for (int i = 0; i < 2047; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "ERR %05d abcde", i);
    errors.push_back(line);
  }
  const std::string completed = lines(errors) + "# note\nERR b\nERR c!\n1\n";
  ASSERT_EQ(completed.find("ERR c!") + 3, 32768u);
  errors.push_back("# note\nERR b\nERR c!\n1");
  // The event "ERR 2" begins the second buffer, and the run that begins in it completes just after its end.
  const std::string held = tqtest::HeldEventInput("junk\n" + tqtest::Block("ERR 1 ", 'a', 10000), 16300, 16359,
                                                  tqtest::RunEnd::kAfterItsLines);
  std::vector<std::string> heldEvents;
  for (std::string text : tqtest::WholeSearchTexts<char>("ERR|#[^!]+!", held)) {
    text.pop_back();  // each ends in a line end
    heldEvents.push_back(text);
  }
  ASSERT_EQ(heldEvents.size(), 5u);
  const struct {
    const wchar_t* marker;
    std::string content;
    std::vector<std::string> events;
    std::vector<std::string> added;
    // Added while the agent is down, and read by a new start from the bookmark.
    std::vector<std::string> restarted;
  } cases[] = {
      {L"ERR|#\\D+!",
       "ERR a\n# note\nERR b\nERR c\n",
       {"ERR a\n# note", "ERR b", "ERR c"},
       {"ERR d", "ERR e"},
       {"ERR f", "ERR g"}},
      {L"ERR|#\\D+!", completed, errors, {"ERR d", "ERR e"}, {"ERR f", "ERR g"}},
      {L"ERR|#[^!]+!", held, heldEvents, {"ERR d", "ERR e"}, {"ERR f", "ERR g"}},
      {L"(?<=\\n)E", "head\n" + lines(numbered(0, 500)), numbered(0, 500), numbered(500, 502), numbered(502, 504)},
  };
  for (const auto& c : cases) {
    MarkedFile file(c.marker, c.content);
    EXPECT_EQ(file.source->Collect(), std::make_pair(false, 0));
    EXPECT_EQ(tqtest::FirstDifference(file.run.Texts(), c.events), "") << c.marker;
    Append(file.path, lines(c.added));
    EXPECT_EQ(file.source->Collect(), std::make_pair(false, 0));
    EXPECT_EQ(file.run.Texts(), c.added) << c.marker;
    EXPECT_EQ(file.source->GetPosition(), static_cast<int64_t>(fs::file_size(file.path)));
    file.source.reset();
    Append(file.path, lines(c.restarted));
    file.source = file.run.Start(file.path);
    EXPECT_EQ(file.source->Collect(), std::make_pair(false, 0));
    EXPECT_EQ(file.run.Texts(), c.restarted) << c.marker << " after a restart";
  }
}

// What the last pass read before where it ended is no context of another file that the source is pointed at:
// there "E 2" follows a digit, not a line end.
TEST_F(Source, ReopenedOnAnotherFileSeesNoneOfTheLastOnesCharacters) {
  // A run that starts without the characters before it takes its start as a line start: the blank line that
  // the last file ended with is not before it.
  MarkedFile file(L"(?<=\\n\\n)E", "head\n\nE 1\n\n");
  const fs::path other = file.logDir / "b.log";
  tqtest::WriteFile(other, "12345678901E 2\n\nE 3\n");
  file.source->Collect();
  EXPECT_EQ(file.run.Texts(), std::vector<std::string>{"E 1"});
  file.source->Reopen(W(other), {11, FLogSource::StartPosition::FromBegin});
  file.source->Collect();
  EXPECT_EQ(file.run.Texts(), std::vector<std::string>{"E 3"});
}

// Emptied and written again (a copy-truncate rotation) after the pass read its text and before the
// fingerprint was taken: the fingerprint is of the lines read, so the next pass sees the rotation and
// reads the new lines.
TEST_F(Source, FileEmptiedWhileItsTextIsCutIsReadAgain) {
  tqtest::WriteFile(Log(), Lines(10, 20));
  AgentRun run(db.path(), logs.path(), false);
  FLogSource s(W(Log()), run, FLogSource::StartPosition{});
  AgentRun::Fast(s);
  int calls = 0;
  // The extractor asks its clock once as it starts and then for every text it cuts.
  s.Extractor().SetClock([&] {
    if (++calls == 2) tqtest::WriteFile(Log(), Lines(20, 30));  // as many bytes, other lines
    return int64_t(0);
  });
  s.Collect();
  EXPECT_EQ(run.Texts(), LineTexts(10, 20));
  s.Collect();
  EXPECT_EQ(run.Texts(), LineTexts(20, 30));
}

TEST_F(Source, UnopenableFileReportsItsError) {
  tqtest::WriteFile(Log(), "x\n");
  AgentRun run(db.path(), logs.path(), false);
  auto s = run.Start(Log());
  fs::remove(Log());
  EXPECT_EQ(s->Collect(), std::make_pair(false, ENOENT));
  EXPECT_THROW(FLogSource(W(logs / "gone.log"), run, FLogSource::StartPosition{}), FLogSource::FileSlippedOutException);
  FLogSource::Candidates none;
  tqtest::WriteFile(logs / "a.txt", "x\n");
  EXPECT_THROW(FLogSource(W(logs / "a.txt"), run, none), std::runtime_error);
}

// A rotation gave the path to a new file before the session handled it: a pass reads nothing, neither
// from the source's position nor, taking the shorter file for a truncation, from its start; the source
// goes on with its own file under the new name.
TEST_F(Source, PassOverAPathNowHeldByAnotherFileReadsNothing) {
  tqtest::WriteFile(Log(), Lines(0, 3));
  AgentRun run(db.path(), logs.path(), false);
  auto s = run.Start(Log());
  EXPECT_EQ(s->Collect(), std::make_pair(false, 0));
  EXPECT_EQ(run.Texts(), LineTexts(0, 3));
  Append(Log(), Lines(3, 5));
  fs::rename(Log(), logs / "a.log.1");
  tqtest::WriteFile(Log(), "other 0\n");
  EXPECT_EQ(s->Collect(), std::make_pair(false, FLogSource::kFileReplaced));
  EXPECT_TRUE(run.Texts().empty());
  s->Reopen(W(logs / "a.log.1"), {s->GetPosition(), FLogSource::StartPosition::FromBegin});
  EXPECT_EQ(s->Collect(), std::make_pair(false, 0));
  EXPECT_EQ(run.Texts(), LineTexts(3, 5));
}

TEST_F(Source, PassWhileTheSenderRemovesDeliversInOrderAndEndsAtItsBookmark) {
  tqtest::WriteFile(Log(), "");
  AgentRun run(db.path(), logs.path(), true);
  auto s = run.Start(Log());
  const std::string lines = Lines(0, 20000);
  Append(Log(), lines);
  // The sender's removals hold the queue now and then: batches cut meanwhile wait and go in later.
  std::vector<std::string> texts;
  std::atomic<bool> passDone{false};
  std::thread sender([&] {
    for (;;) {
      const bool last = passDone.load();
      int64_t id = 0;
      while (auto e = run.queue->GetEvent()) {
        texts.push_back(e->GetText());
        id = e->GetId();
      }
      if (id != 0) run.queue->RemoveOldEvents(id);
      if (last && id == 0) break;
    }
  });
  s->Collect();
  passDone = true;
  sender.join();
  EXPECT_EQ(texts, LineTexts(0, 20000));
  EXPECT_EQ(s->GetPosition(), static_cast<int64_t>(lines.size()));
  const auto rows = run.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().sourceid, s->CurrentBookmark().sourceid);
}

// The process dies right after the first batch is stored: the next start reads exactly the rest.
TEST_F(Source, CrashBetweenBatchesLosesNothing) {
  tqtest::WriteFile(Log(), "");
  {
    AgentRun first(db.path(), logs.path(), true);
    first.Start(Log());
  }
  Append(Log(), Lines(0, 40));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AgentRun run(db.path(), logs.path(), false);
    auto s = run.Start(Log());
    run.queue->SetNewEventsCallback([&] {
      {
        DbStorage::ScopedLock lock(*run.storage);
        run.storage->CommitChanges();
      }
      _exit(0);
    });
    s->Collect();
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  AgentRun again(db.path(), logs.path(), false);
  std::vector<std::string> texts = again.Texts();  // the batch stored before the crash
  EXPECT_EQ(texts, LineTexts(0, 32));
  auto s = again.Start(Log());
  s->Collect();
  for (auto& t : again.Texts()) texts.push_back(t);
  EXPECT_EQ(texts, LineTexts(0, 40));
  EXPECT_EQ(again.Rows().size(), 1u);
}

}  // namespace
