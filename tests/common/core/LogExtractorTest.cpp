#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/core/LogExtractor.h"
#include "common/utils/Utf8.h"
#include "tests/support/MarkerOracle.h"

using namespace tqagent;

namespace {

// Characters of a fixed byte width, so that offsets are easy to predict.
class MemInput : public LogExtractor::Input {
 public:
  explicit MemInput(std::wstring text, int width = 1) : text_(std::move(text)), width_(width) {}

  size_t Read(wchar_t* dest, int64_t* offsets, size_t count) override {
    if (pos_ >= text_.size()) ++emptyReads_;
    if (pos_ >= text_.size() && onEmpty_) {
      auto f = std::move(onEmpty_);
      onEmpty_ = nullptr;
      f(*this);
      return 0;
    }
    size_t n = std::min(count, text_.size() - std::min(pos_, text_.size()));
    for (size_t i = 0; i < n; ++i) {
      dest[i] = text_[pos_ + i];
      offsets[i] = static_cast<int64_t>((pos_ + i) * width_);
    }
    pos_ += n;
    return n;
  }
  int64_t Tell() override { return static_cast<int64_t>(pos_ * width_); }
  bool Seek(int64_t offset) override {
    pos_ = static_cast<size_t>(offset / width_);
    return true;
  }

  std::wstring text_;
  int width_;
  size_t pos_ = 0;
  // Runs once when a read finds no more characters (a writer finishing its line meanwhile).
  std::function<void(MemInput&)> onEmpty_;
  int emptyReads_ = 0;
};

struct Outcome {
  std::vector<std::vector<std::wstring>> batches;
  std::vector<int64_t> resume;
  std::vector<std::wstring> All() const {
    std::vector<std::wstring> out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

Outcome Extract(const std::wstring& marker, LogExtractor::Input& input, std::function<void(LogExtractor&)> setup = {}) {
  Outcome run;
  LogExtractor x(marker, [&](LogExtractor::Batch& b, int64_t resume) {
    run.batches.push_back(b);
    run.resume.push_back(resume);
  });
  x.SetPartialWait(std::chrono::milliseconds(0));
  if (setup) setup(x);
  x.Extract(input);
  return run;
}

std::wstring Lines(int from, int to, size_t width) {
  std::wstring out;
  for (int i = from; i < to; ++i) {
    std::wstring line = L"line " + std::to_wstring(i);
    line.resize(width - 1, L'.');
    out += line + L"\n";
  }
  return out;
}

TEST(LogExtractor, CutsTextsAtTheMarker) {
  struct Case {
    const wchar_t* marker;
    std::wstring text;
    std::vector<std::wstring> events;
  } cases[] = {
      {L"^", L"a\nb\nc", {L"a", L"b", L"c"}},
      {L"^", L"a\r\n\r\n  \t\n b \r\n", {L"a", L"b"}},
      // Lines without the marker join the event before them; lines before the first marker are lost.
      {L"^\\d{4}-", L"junk\n2024-1 a\n  more\n2024-2 b\n", {L"2024-1 a\n  more", L"2024-2 b"}},
      {L"^\\d{4}-", L"no date at all\nnone here\n", {}},
      {L"ERR", L"x ERR one ERR two", {L"ERR one", L"ERR two"}},
      // A marker that matches no characters (a lookahead) starts an event at each place it matches, the
      // first place included, rather than reading the buffer as one that holds no further event.
      {L"(?=ERR)", L"noise\nERR one\n more\nERR two\nERR three", {L"ERR one\n more", L"ERR two", L"ERR three"}},
      {L"(?=ERR)", L"ERRERR", {L"ERR", L"ERR"}},
      {L"(?=^\\d{4}-)", L"2024-1 a\n  more\n2024-2 b\n", {L"2024-1 a\n  more", L"2024-2 b"}},
  };
  for (const auto& c : cases) {
    MemInput in(c.text);
    EXPECT_EQ(Extract(c.marker, in).All(), c.events) << c.marker;
    EXPECT_EQ(in.Tell(), static_cast<int64_t>(c.text.size()));
  }
}

// The end of a full buffer is not the end of the text: a marker that a lookahead, "\b" or "$" decides there
// must wait for what follows. Events (a head line and the line that continues it) follow one long first
// line whose length puts the buffer's end at each character of two events in turn; the events are those
// of the text read whole, with no line lost or cut off.
TEST(LogExtractor, BufferEndNeverDecidesAMarker) {
  struct Row {
    const wchar_t* marker;
    const wchar_t* continuation;  // a line that the marker does not start
    const wchar_t* lineEnd;
    bool everyLine;     // each line is an event of its own
    bool firstDropped;  // the first line comes before the first match
  } rows[] = {
      {L"^(?!\\s)", L"  at x", L"\n", false, false},
      {L"^(?!\\s)", L"  at x", L"\r\n", false, false},
      {L"^ERROR\\b", L"ERRORS b", L"\n", false, false},
      {L"ERROR", L"  at x", L"\n", false, false},
      {L"^", L"  at x", L"\n", true, false},
      {L"$", L"  at x", L"\n", true, true},
  };
  constexpr size_t kProbe = 10, kEvents = 40;  // the buffer ends in event kProbe; the next buffer holds the rest
  for (const Row& row : rows) {
    const std::wstring eol = row.lineEnd;
    std::wstring events;
    std::vector<std::wstring> expectedAfterFirst;
    size_t probe = 0;
    for (size_t i = 1; i < kEvents; ++i) {
      if (i == kProbe) probe = events.size();
      const std::wstring head = L"ERROR " + std::to_wstring(100000 + i).substr(1);
      events += head + eol + row.continuation + eol;
      std::wstring continuation = row.continuation;
      LogExtractor::TrimText(continuation);
      if (row.everyLine) {
        expectedAfterFirst.insert(expectedAfterFirst.end(), {head, continuation});
      } else {
        expectedAfterFirst.push_back(head + eol + row.continuation);
      }
    }
    for (size_t at = 0; at < 24; ++at) {
      std::wstring first = L"ERROR 00000" + std::wstring(LogExtractor::kBufferChars, L'x');
      first.resize(LogExtractor::kBufferChars - at - probe - eol.size());
      MemInput in(first + eol + events);
      std::vector<std::wstring> expected = expectedAfterFirst;
      if (!row.firstDropped) expected.insert(expected.begin(), first.substr(0, LogExtractor::kMaxTextChars));
      const auto got = Extract(row.marker, in).All();
      EXPECT_EQ(in.Tell(), static_cast<int64_t>(in.text_.size()));
      const std::string difference = tqtest::FirstDifference(got, expected);
      if (!difference.empty()) {
        ADD_FAILURE() << row.marker << " (line end " << (eol == L"\n" ? "LF" : "CRLF") << "), buffer ending " << at
                      << " characters into event " << kProbe << ": " << difference;
        break;  // one report a row
      }
    }
  }
}

// A text longer than the buffer is cut, for want of room, where a marker may begin that the text to come
// decides. When that marker never completes, what follows the cut goes on as a text of its own instead of
// being dropped up to the next marker; when it completes, the texts are those of one search over the whole
// text. Both in one pass and in passes that each stop after one buffer.
TEST(LogExtractor, ATextCutWhereAMarkerMayBeginGoesOnWhetherOrNotItCompletes) {
  const std::wstring marker = L"ERR|#[^!]+!";
  std::wstring lines;
  for (int i = 0; lines.size() < LogExtractor::kBufferChars + 8000; ++i) lines += L"line " + std::to_wstring(i) + L" yyyy\n";
  const auto trimmed = [](std::wstring t) {
    LogExtractor::TrimText(t);
    return t;
  };
  for (const bool completes : {false, true}) {
    for (const bool stopEachBuffer : {false, true}) {
      SCOPED_TRACE(std::string(completes ? "the marker completes" : "the marker never completes") +
                   (stopEachBuffer ? ", a pass for each buffer" : ""));
      const std::wstring cutText = L"# note\n" + lines + (completes ? L"!\n" : L"");
      MemInput in(L"ERR a\nfirst\n" + cutText + L"ERR b\n");
      std::vector<std::wstring> got;
      LogExtractor x(marker, [&](LogExtractor::Batch& b, int64_t) { got.insert(got.end(), b.begin(), b.end()); });
      x.SetPartialWait(std::chrono::milliseconds(0));
      int asked = 0;
      if (stopEachBuffer) x.SetStopPredicate([&] { return ++asked % 2 == 0; });
      for (int pass = 0; pass < 20 && in.pos_ < in.text_.size(); ++pass) x.Extract(in);
      EXPECT_EQ(tqtest::FirstDifference(got, {L"ERR a\nfirst", trimmed(cutText), L"ERR b"}), "");
    }
  }
}

// The reproducer of an event held at the start of a buffer of 100 characters ("ERR 2"), in which a run of
// "ERR|#[^!]+!" begins: its second line `two`, and what follows its lines.
std::string SmallHeldInput(const std::string& two, const std::string& after) {
  return "junk\nERR 1 " + std::string(20, 'a') + "\nERR 2 " + std::string(30, 'b') + "\n# one\n" + two + "\n" +
         std::string(30, 'c') + "\n" + after;
}

// The texts of one search over the whole text, as the extractor hands them over.
std::vector<std::wstring> OneSearchTexts(const std::wstring& marker, const std::wstring& text) {
  std::vector<std::wstring> texts;
  for (std::wstring t : tqtest::WholeSearchTexts(marker, text)) {
    LogExtractor::TrimText(t);
    if (!t.empty()) texts.push_back(t);
  }
  return texts;
}

// Cuts the text through a buffer of `size` characters, in one pass or in passes that each stop after one buffer
// and go on where the last one left the input: empty when the texts are the expected ones, else where they first
// differ.
std::string DifferenceFrom(const std::vector<std::wstring>& expected, const std::wstring& marker,
                           const std::wstring& text, size_t size, bool stopEachBuffer) {
  MemInput in(text);
  std::vector<std::wstring> got;
  LogExtractor x(marker, [&](LogExtractor::Batch& b, int64_t) { got.insert(got.end(), b.begin(), b.end()); });
  x.SetPartialWait(std::chrono::milliseconds(0));
  x.SetBufferChars(size);
  int asked = 0;
  if (stopEachBuffer) x.SetStopPredicate([&] { return ++asked % 2 == 0; });
  for (size_t pass = 0; pass <= text.size() && (pass == 0 || in.pos_ < text.size()); ++pass) x.Extract(in);
  if (in.pos_ != text.size()) return "the input was left at " + std::to_string(in.pos_);
  return tqtest::FirstDifference(got, expected);
}

// Each text read through a buffer of any size, or in passes that each stop after one buffer and go on where
// the last one left the input, is a text of one search over the whole text: where a buffer ends decides no
// marker, and a search sees the characters before the buffer.
TEST(LogExtractor, TextsAreThoseOfOneSearchOverTheWholeTextWhereverABufferEnds) {
  const auto check = [](const char* name, const char* markerText, const std::wstring& text,
                        const std::vector<size_t>& sizes) {
    const std::wstring marker = FromUtf8(markerText);
    const std::vector<std::wstring> expected = OneSearchTexts(marker, text);
    for (const size_t size : sizes) {
      for (const bool stopEachBuffer : {false, true}) {
        const std::string difference = DifferenceFrom(expected, marker, text, size, stopEachBuffer);
        if (!difference.empty()) {
          ADD_FAILURE() << name << ", marker " << markerText << ", buffer of " << size << " characters"
                        << (stopEachBuffer ? ", a pass for each" : "") << ": " << difference;
          return;  // one report a marker
        }
      }
    }
  };
  for (const tqtest::MarkerInput& input : tqtest::MarkerInputs(40)) {
    const std::wstring text = FromUtf8(input.text);
    for (const char* marker : tqtest::kOracleMarkers) {
      // Buffers that hold a few texts, ending at every place of the texts in turn.
      const size_t smallest = 2 * tqtest::SpanToHold(tqtest::WholeSearchTexts(FromUtf8(marker), text), text) + 16;
      std::vector<size_t> sizes;
      for (size_t size = smallest; size < smallest + 40; ++size) sizes.push_back(size);
      check(input.name, marker, text, sizes);
    }
  }

  // The open event begins at the start of the buffer, and a partial match that begins in it runs to the end of
  // the data: it completes in the next buffer, right away or never. With the buffers that showed it and those
  // around them.
  using tqtest::RunEnd;
  std::vector<size_t> smallSizes;
  for (size_t size = 90; size <= 110; ++size) smallSizes.push_back(size);
  const std::vector<size_t> full = {LogExtractor::kBufferChars, LogExtractor::kBufferChars - 100};
  const std::string head = "junk\n" + tqtest::Block("ERR 1 ", 'a', 10000);
  std::string neverEnding;
  for (int i = 0; i < 46; ++i) neverEnding += "ERR b\u2028BEGIN \r\nE\n# n";
  const char* const run = "ERR|#[^!]+!";
  const struct {
    const char* name;
    const char* marker;
    std::string text;
    std::vector<size_t> sizes;
  } held[] = {
      {"the held event reproducer, small", run, SmallHeldInput("# two", "!\nERR 3\n"), smallSizes},
      {"the never completing reproducer, small", run, SmallHeldInput("# two", "ERR 3\nERR 4\n"), smallSizes},
      {"a run that completes right away, small", run, SmallHeldInput("# two!", "ERR 3\n"), smallSizes},
      {"the held event reproducer", run, tqtest::HeldEventInput(head, 16300, 16359, RunEnd::kAfterItsLines), full},
      {"a run that never completes", run, tqtest::HeldEventInput(head, 16300, 16359, RunEnd::kNowhere), full},
      {"a run that completes right away", run, tqtest::HeldEventInput(head, 16300, 16359, RunEnd::kAfterTwo), full},
      {"a run that the data ends in", run, tqtest::HeldEventInput(head, 16300, 16359, RunEnd::kNowhere, ""), full},
      // "ERR 2" begins the second buffer (the first ends in "ER") and is longer than half of it.
      {"a long event and a run that completes after the buffer",
       run,
       tqtest::HeldEventInput("junk\n" + tqtest::Block("ERR 1 ", 'a', 32761), 20000, 16359, RunEnd::kAfterItsLines),
       {LogExtractor::kBufferChars}},
      {"runs that never complete, each in an event", "ERR|#\\D+!", neverEnding, {40, 45, 50, 60, 70, 80}},
  };
  for (const auto& row : held) check(row.name, row.marker, FromUtf8(row.text), row.sizes);
}

// A pass that stops while it holds the open event, to give a marker after it the room of a whole buffer, leaves the
// input at the event's start: a bookmark taken then never passes it. The same reader goes on after it; a new one
// started there, as after a restart, reads it again, and so does the same reader when the text there has changed
// (a file written anew). Each gives the texts of one search.
TEST(LogExtractor, PassThatStopsHoldingAnEventLeavesTheInputAtItsStart) {
  const std::wstring text = FromUtf8(SmallHeldInput("# two", "!\nERR 3\n"));
  const std::wstring marker = L"ERR|#[^!]+!";
  const auto held = static_cast<int64_t>(text.find(L"ERR 2"));
  enum class Then { kGoesOn, kRestarts, kFindsItWrittenAnew };
  for (const Then then : {Then::kGoesOn, Then::kRestarts, Then::kFindsItWrittenAnew}) {
    SCOPED_TRACE(then == Then::kGoesOn ? "goes on" : then == Then::kRestarts ? "restarts" : "finds it written anew");
    MemInput in(text, 2);
    std::vector<std::wstring> got;
    std::vector<int64_t> resume;
    const auto start = [&] {
      auto x = std::make_unique<LogExtractor>(marker, [&](LogExtractor::Batch& b, int64_t at) {
        got.insert(got.end(), b.begin(), b.end());
        resume.push_back(at);
      });
      x->SetPartialWait(std::chrono::milliseconds(0));
      x->SetBufferChars(100);
      return x;
    };
    auto x = start();
    int asked = 0;
    x->SetStopPredicate([&] { return ++asked % 2 == 0; });
    x->Extract(in);  // hands over ERR 1 and keeps ERR 2, which begins its next buffer
    x->Extract(in);  // holds ERR 2 up to "# one"
    EXPECT_EQ(in.Tell(), 2 * held);
    EXPECT_EQ(resume, std::vector<int64_t>{2 * held});
    if (then == Then::kRestarts) x = start();
    if (then == Then::kFindsItWrittenAnew) in.text_.replace(held + 6, 4, L"zzzz");
    x->SetStopPredicate({});
    x->Extract(in);
    EXPECT_EQ(tqtest::FirstDifference(got, OneSearchTexts(marker, in.text_)), "");
  }
}

// A held text that went out in the buffer after it leaves no mark: a text held later in that buffer is where a
// pass that stops resumes, so nothing handed over is read again.
TEST(LogExtractor, PassThatStopsHoldingALaterEventResumesAtThatEvent) {
  const auto lines = [](const std::wstring& head, wchar_t fill, size_t chars) {
    std::wstring out = head + L"\n";
    while (out.size() < chars) {
      const size_t line = std::min<size_t>(chars - out.size(), 100);
      out.append(line - 1, fill);
      out += L'\n';
    }
    return out;
  };
  const std::wstring marker = L"ERR|#[^!]+!";
  // ERR 1 begins the second buffer and is held; the run after it completes in the third, and the next run is
  // held there when the pass stops.
  std::wstring text = lines(L"ERR 0", L'a', 32268) + lines(L"ERR 1", L'b', 16300);
  for (int k = 0; k < 3; ++k) text += lines(L"# one\n# two", L'c', 16344) + L"!\n";
  text += L"ERR end\n";
  MemInput in(text);
  std::vector<std::wstring> got;
  LogExtractor x(marker, [&](LogExtractor::Batch& b, int64_t) { got.insert(got.end(), b.begin(), b.end()); });
  x.SetPartialWait(std::chrono::milliseconds(0));
  int asked = 0;
  x.SetStopPredicate([&] { return ++asked == 4; });
  x.Extract(in);
  x.SetStopPredicate({});
  x.Extract(in);
  EXPECT_EQ(tqtest::FirstDifference(got, OneSearchTexts(marker, text)), "");
}

// The pass that reads what a writer added sees what the last pass read before it; the rest of a line that a
// pass cut where the input ended starts a text of its own, as a text start.
TEST(LogExtractor, PassThatGoesOnWhereTheLastEndedSeesTheCharactersBeforeIt) {
  const struct {
    const wchar_t* marker;
    const wchar_t* first;
    const wchar_t* added;
    std::vector<std::wstring> texts;
  } cases[] = {
      {L"(?<=\\n)E", L"head\nE 1\n", L"E 2\nE 3\n", {L"E 1", L"E 2", L"E 3"}},
      {L"^", L"first\nsecond ha", L"lf\nthird\n", {L"first", L"second ha", L"lf", L"third"}},
  };
  // The same reader goes on, or a new one starts at the first one's bookmark, as after a restart: it has not
  // seen the characters before and takes where it starts as a line start.
  for (const bool restart : {false, true}) {
    for (const auto& c : cases) {
      MemInput in(c.first);
      std::vector<std::wstring> got;
      const auto take = [&](LogExtractor::Batch& b, int64_t) { got.insert(got.end(), b.begin(), b.end()); };
      auto x = std::make_unique<LogExtractor>(c.marker, take);
      x->SetPartialWait(std::chrono::milliseconds(0));
      x->Extract(in);
      in.text_ += c.added;
      if (restart) {
        x = std::make_unique<LogExtractor>(c.marker, take);
        x->SetPartialWait(std::chrono::milliseconds(0));
      }
      x->Extract(in);
      EXPECT_EQ(got, c.texts) << c.marker << (restart ? " after a restart" : "");
    }
  }
}

TEST(LogExtractor, BatchesOf32ResumeAtTheFirstTextNotHandedOver) {
  const std::wstring text = Lines(0, 33, 10);
  MemInput in(text, 2);
  const Outcome run = Extract(L"^", in);
  ASSERT_EQ(run.batches.size(), 2u);
  EXPECT_EQ(run.batches[0].size(), 32u);
  EXPECT_EQ(run.batches[1].size(), 1u);
  EXPECT_EQ(run.resume[0], 32 * 10 * 2);  // start of line 33, not the end of the chunk
  EXPECT_EQ(run.resume[1], static_cast<int64_t>(text.size() * 2));
}

TEST(LogExtractor, OldBatchIsHandedOverWhenTheNextTextArrives) {
  int64_t now = 0;
  MemInput in(L"a\nb\nc\n");
  const Outcome run = Extract(L"^", in, [&](LogExtractor& x) {
    x.SetClock([&] { return now += 300000000; });  // each look at the clock is 0.3 s later
  });
  // Start 0.3; a at 0.6 (young), b at 0.9 (0.6 old: handed over with a), c at 1.2 (young), end.
  ASSERT_EQ(run.batches.size(), 2u);
  EXPECT_EQ(run.batches[0], (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(run.batches[1], (std::vector<std::wstring>{L"c"}));
}

// Also where the marker's match runs to the end of the full buffer that the long event begins.
TEST(LogExtractor, LongEventIsCutAndItsRestDropped) {
  for (const wchar_t* marker : {L"^\\d{4}-", L"^\\d{4}-.*$"}) {
    std::wstring text = L"2024-1 " + std::wstring(40000, L'x') + L"\n2024-2 next\n";
    MemInput in(text);
    const auto events = Extract(marker, in).All();
    ASSERT_EQ(events.size(), 2u) << marker;
    EXPECT_EQ(events[0].size(), LogExtractor::kMaxTextChars);
    EXPECT_EQ(events[0].substr(0, 8), L"2024-1 x");
    EXPECT_EQ(events[1], L"2024-2 next");
  }
}

TEST(LogExtractor, FullBufferWithoutMarkerIsDropped) {
  std::wstring text(LogExtractor::kBufferChars, L'x');
  text += L"\n2024-1 kept\n";
  MemInput in(text);
  EXPECT_EQ(Extract(L"^\\d{4}-", in).All(), (std::vector<std::wstring>{L"2024-1 kept"}));
}

TEST(LogExtractor, WaitsOnceForAWriterInTheMiddleOfALine) {
  for (unsigned retries : {1u, 0u}) {
    MemInput in(L"first\nsecond ha");
    in.onEmpty_ = [](MemInput& m) { m.text_ += L"lf\n"; };
    const auto events = Extract(L"^", in, [&](LogExtractor& x) { x.SetRetryCount(retries); }).All();
    if (retries == 1)
      EXPECT_EQ(events, (std::vector<std::wstring>{L"first", L"second half"}));
    else
      EXPECT_EQ(events, (std::vector<std::wstring>{L"first", L"second ha"}));
  }
}

TEST(LogExtractor, ChunkEndingAtALineEndWaitsOnlyWhenTheEventCanGoOn) {
  // Every line start a marker: nothing a writer adds after the line end belongs to the last event.
  MemInput lines(L"first\nsecond\n");
  EXPECT_EQ(Extract(L"^", lines).All(), (std::vector<std::wstring>{L"first", L"second"}));
  EXPECT_EQ(lines.emptyReads_, 1);  // no second look after a wait

  // Another marker: the next lines may still belong to the last event.
  MemInput records(L"1 first\n2 second\n");
  records.onEmpty_ = [](MemInput& m) { m.text_ += L"  at line 2\n"; };
  EXPECT_EQ(Extract(L"^\\d", records).All(), (std::vector<std::wstring>{L"1 first", L"2 second\n  at line 2"}));
}

TEST(LogExtractor, StopPushesTheIncompleteEventBackToItsByteOffset) {
  // 400 lines of 100 characters: the first chunk ends inside line 327.
  const std::wstring text = Lines(0, 400, 100);
  MemInput in(text, 2);
  int asked = 0;
  const Outcome first = Extract(L"^", in, [&](LogExtractor& x) { x.SetStopPredicate([&] { return ++asked > 1; }); });
  const size_t delivered = first.All().size();
  EXPECT_EQ(delivered, LogExtractor::kBufferChars / 100);
  EXPECT_EQ(in.Tell(), static_cast<int64_t>(delivered * 100 * 2));
  EXPECT_EQ(first.resume.back(), in.Tell());

  const Outcome second = Extract(L"^", in);
  auto all = first.All();
  const auto rest = second.All();
  all.insert(all.end(), rest.begin(), rest.end());
  ASSERT_EQ(all.size(), 400u);
  for (int i = 0; i < 400; ++i) EXPECT_EQ(all[i].substr(0, 9), (L"line " + std::to_wstring(i) + L"...").substr(0, 9));
}

TEST(LogExtractor, FailedCallbackLeavesTheInputAtItsFirstText) {
  const std::wstring text = Lines(0, 70, 10);
  MemInput in(text);
  int calls = 0;
  LogExtractor x(L"^", [&](LogExtractor::Batch&, int64_t) {
    if (++calls == 2) throw std::runtime_error("storage gone");
  });
  x.SetPartialWait(std::chrono::milliseconds(0));
  EXPECT_THROW(x.Extract(in), std::runtime_error);
  EXPECT_EQ(in.Tell(), 32 * 10);  // the second batch starts at line 33
}

TEST(LogExtractor, TrimText) {
  std::wstring t = L" \t\x0001 a b \r\n\x3000";
  LogExtractor::TrimText(t);
  EXPECT_EQ(t, L"a b");
  t = std::wstring(20000, L'y');
  LogExtractor::TrimText(t);
  EXPECT_EQ(t.size(), LogExtractor::kMaxTextChars);
}

// A marker is compiled as the configuration checks compile it: a malformed one is refused, and so is one that
// holds \K as the expression library reads it, wherever it stands; a "\K" that the library reads otherwise
// is no \K.
TEST(LogExtractor, MarkersThatCannotBeUsedAreRefused) {
  const struct {
    const wchar_t* marker;
    const char* error;  // null: the marker is used
  } cases[] = {
      {L"(", "Unmatched marking parenthesis"},
      {L"^E\\K ", "The event marker '^E\\K ' holds \\K, which event markers cannot use."},
      {L"\\\\\\K", "holds \\K"},       // an escaped backslash, then \K
      {L"(?x)E [#]\\K", "holds \\K"},  // "#" in a class begins no comment
      {L"a|(?=b\\K)", "holds \\K"},
      {L"\\\\K", nullptr},
      {L"[\\K]", nullptr},
      {L"\\Q\\K\\E", nullptr},
      {L"(?#\\K)E", nullptr},
      {L"(?x)E #\\K", nullptr},
  };
  for (const auto& c : cases) {
    try {
      LogExtractor x(c.marker);
      if (c.error) ADD_FAILURE() << c.marker << " is used";
    } catch (const std::exception& e) {
      ASSERT_NE(c.error, nullptr) << c.marker << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

}  // namespace

TEST(LogExtractor, LineStartMarkerCutsExactlyAsTheExpressionDoes) {
  // The default marker takes a scan of its own; "(?:^)" is the same expression through the matcher.
  // Separators include the ones the matcher knows beyond LF (and compares on 16 bits), CR LF pairs,
  // empty lines, lines longer than the cut and texts that cross the buffer's end.
  const std::vector<std::wstring> ends = {L"\n",
                                          L"\r\n",
                                          L"\r",
                                          L"\f",
                                          L"\n\n",
                                          L"\r\n\r\n",
                                          L" \t",
                                          L"\xE9",
                                          std::wstring(1, wchar_t(0x85)),
                                          std::wstring(1, wchar_t(0x2028)),
                                          std::wstring(1, wchar_t(0x2029)),
                                          std::wstring(1, wchar_t(0x12028))};
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (int round = 0; round < 40; ++round) {
    std::wstring text;
    const size_t length = round < 10 ? next() % 200 : next() % (3 * LogExtractor::kBufferChars);
    const size_t lineMax = round % 4 == 3 ? 3 * LogExtractor::kLongEventChars : 300;
    while (text.size() < length) {
      const size_t runLength = next() % lineMax;
      for (size_t i = 0; i < runLength && text.size() < length; ++i) text += L'a' + static_cast<wchar_t>(next() % 26);
      text += ends[next() % ends.size()];
    }
    MemInput scanned(text, 2), matched(text, 2);
    const Outcome a = Extract(L"^", scanned);
    const Outcome b = Extract(L"(?:^)", matched);
    ASSERT_EQ(a.batches, b.batches) << "round " << round;
    ASSERT_EQ(a.resume, b.resume) << "round " << round;
    ASSERT_EQ(scanned.Tell(), matched.Tell()) << "round " << round;
  }
}
