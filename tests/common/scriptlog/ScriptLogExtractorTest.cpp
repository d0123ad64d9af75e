// The splitter of script output, fed by hand: feeds are the reads of a pipe, `final` its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/scriptlog/ScriptLogExtractor.h"
#include "common/utils/Logger.h"
#include "tests/common/scriptlog/ScriptTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MarkerOracle.h"

using tqagent::ScriptLogExtractor;

namespace {

constexpr size_t kMax = ScriptLogExtractor::kMaxPending;

// One step: bytes (none for a flush), whether it ends the stream, and the texts that this one call
// must hand over (empty: no handler call at all).
struct Step {
  std::string bytes;
  bool final = false;
  std::vector<std::string> texts;
  bool flush = false;
};

struct Case {
  const char* name;
  std::string marker;
  std::vector<Step> steps;
  size_t pendingAfter = 0;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// n times U+FFFD.
std::string Replacements(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
  return out;
}

// Long texts shown by their ends and size, so that a failure stays readable.
std::vector<std::string> Shown(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    out.push_back(t.size() <= 64
                      ? t
                      : t.substr(0, 24) + "...<" + std::to_string(t.size()) + " bytes>..." + t.substr(t.size() - 24));
  }
  return out;
}

// A feed that makes no progress never returns: the test must report that rather than hang.
void FeedWithin(ScriptLogExtractor& x, const Step& step, const char* name) {
  tqtest::FinishesWithin(std::chrono::seconds(20), name, [&] {
    if (step.flush) {
      x.Feed(nullptr, 0, step.final);
    } else {
      x.Feed(step.bytes.data(), step.bytes.size(), step.final);
    }
  });
}

}  // namespace

TEST(ScriptLogExtractor, CutsTextsAtTheMarker) {
  const std::string big(20000, 'x');
  const std::string dateLine = "2016-03-01 12:00:00 first\n";
  const Case cases[] = {
      {"two lines in one read", "^", {{"a\nb\n", false, {"a", "b"}}}},
      {"a line without its line feed waits for the deadline's flush",
       "^",
       {{"a\nb", false, {"a"}}, {"", true, {"b"}, true}}},
      {"the end of the stream hands over the last line", "^", {{"a\nb", false, {"a"}}, {"", true, {"b"}}}},
      {"a marker split over two reads is found whole",
       R"(^\d{4}-\d\d-\d\d )",
       {{dateLine + "more\n2016-03", false, {}},
        {"-01 12:00:01 second\n", true, {"2016-03-01 12:00:00 first\nmore", "2016-03-01 12:00:01 second"}}}},
      {"an event ending in a line feed waits for the next marker",
       R"(^\S)",
       {{"head\n  cont\n", false, {}}, {"next\n", false, {"head\n  cont"}}, {"", true, {"next"}, true}},
       0},
      {"output before the first marker is dropped", "^#", {{"noise\n#a\n#b\n", true, {"#a", "#b"}}}},
      {"a text reaching the cap goes out; the rest up to the next marker is dropped",
       "^",
       {{big + "\nnext\n", false, {Repeat('x', kMax), "next"}}}},
      {"a marker that runs to the end of a full buffer begins a text reaching the cap",
       R"(^\d{4}-.*$)",
       {{"2024-1 " + big + "\n2024-2 next\n", false, {"2024-1 " + Repeat('x', kMax - 7)}},
        {"", true, {"2024-2 next"}}}},
      {"the cap over several reads",
       "^",
       {{Repeat('y', 10000), false, {}}, {Repeat('y', 10000) + "\nz\n", false, {Repeat('y', kMax), "z"}}}},
      {"blanks and control bytes trimmed, blanks only give an empty text",
       "^",
       {{" \t a b \r\n   \n\x01\x7f"
         "c\x7f\n",
         false,
         {"a b", "", "c"}}}},
      {"a UTF-8 sequence cut short at the end of a text is removed",
       "^",
       {{"\xC3\xA9t\xC3\xA9\n", false, {"\xC3\xA9t\xC3\xA9"}},
        {std::string(kMax - 1, 'u') + "\xE2\x82\xAC" + "\nv\n", false, {std::string(kMax - 1, 'u'), "v"}}}},
      // The begun event fills the buffer and ends in the first letters of a marker: nothing more can
      // be appended, so the event is held up to them, and they wait for the rest of the marker.
      {"a full buffer that ends in a possible marker holds the event until the marker is decided",
       "BEGIN",
       {{"BEGIN" + Repeat('x', kMax - 8) + "BEG", false, {}},
        {"IN tail\nBEGINlast", true, {"BEGIN" + Repeat('x', kMax - 8), "BEGIN tail", "BEGINlast"}}}},
      {"a full buffer that is only a possible marker start is dropped",
       "^X[a-z]*Y",
       {{"X" + Repeat('a', kMax + 100), false, {}}, {"\nXbY\n", true, {"XbY"}}}},
      {"a possible marker that fills the buffer is dropped alone: a marker that the end cuts off waits",
       R"(ERR|#\D+!)",
       {{"# " + Repeat('a', kMax - 4) + "ER", false, {}}, {"R b\n", true, {"ERR b"}}}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> calls;
    ScriptLogExtractor x(c.marker, [&](ScriptLogExtractor::Entries& e) { calls.push_back(e); });
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      calls.clear();
      FeedWithin(x, step, c.name);
      if (step.texts.empty()) {
        EXPECT_TRUE(calls.empty()) << c.name << " step " << i;
      } else {
        ASSERT_EQ(calls.size(), 1u) << c.name << " step " << i;
        EXPECT_EQ(Shown(calls.front()), Shown(step.texts)) << c.name << " step " << i;
      }
    }
    EXPECT_EQ(x.PendingCount(), c.pendingAfter) << c.name;
  }
}

// Every byte that is not part of a UTF-8 sequence becomes U+FFFD, none is dropped; the entry is trimmed
// after that and stays within the limit.
TEST(ScriptLogExtractor, MakeEntryGivesValidUtf8) {
  const std::string r = Replacements(1);
  const std::pair<std::string, std::string> cases[] = {
      {"ab\xE2\x82\xAC", "ab\xE2\x82\xAC"},  // complete
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"ab\xC3", "ab" + r},  // lead byte of two, nothing after it
      {"ab\xE2\x82", "ab" + r + r},
      {"ab\xF0\x9F\x98", "ab" + r + r + r},
      {"a\x80\x80\x80\x80\x80\x80", "a" + Replacements(6)},
      {"  \xC3", r},
      {"caf\xE9\n", "caf" + r},
      {"caf\xE9", "caf" + r},
      {"\xFF a \xC0\xAF b", r + " a " + r + r + " b"},
      {"caf\xE9s \xE2\x82\xAC", "caf" + r + "s \xE2\x82\xAC"},
      // Latin-1 symbols after an ASCII character and at the start.
      {"Temp: 25 \xB0"
       "C price 5\xA3",
       "Temp: 25 " + r + "C price 5" + r},
      {"\x80\x80 hello \x80", r + r + " hello " + r},
      {"\xA7\xA9\xA0", r + r + r},
      // Trimmed after the repair: U+FFFD is not blank, blanks and controls at both ends go.
      {" \t\x01\x7F\xB0 x \xB0\r\n\x7F", r + " x " + r},
      {"\x80 \x01", r},
      // A text that fills the limit was cut there: a character begun at its end goes whole.
      {Repeat('a', kMax - 1) + "\xC3", Repeat('a', kMax - 1)},
      {Repeat('a', kMax - 3) + "\xF0\x9F\x98", Repeat('a', kMax - 3)},
      {Repeat('a', kMax - 3) + "\xE2\x82\xAC", Repeat('a', kMax - 3) + "\xE2\x82\xAC"},
      {Repeat('a', kMax - 1) + "\xB0", Repeat('a', kMax - 1)},  // no room for U+FFFD
      // Still at most the limit after the repair, cut between two characters and trimmed.
      {Repeat('a', kMax - 3) + "\xB0"
                               "bc",
       Repeat('a', kMax - 3) + r},
      {Repeat('a', kMax - 2) + " \xB0", Repeat('a', kMax - 2)},
      {std::string(kMax, '\xE9'), Replacements(kMax / 3)},
      {" " + Repeat('a', kMax - 1) + "\xC3", Repeat('a', kMax - 1)},  // leading blanks take no room
  };
  for (const auto& [in, out] : cases) {
    const std::string entry = ScriptLogExtractor::MakeEntry(in.data(), in.size());
    EXPECT_EQ(entry, out) << in.substr(0, 40);
    EXPECT_LE(entry.size(), kMax);
  }
}

// A read ends wherever the pipe had bytes: where it ends never changes the texts. Each row is read whole
// and in the pieces shown, then the stream ends; both give its texts.
TEST(ScriptLogExtractor, ReadBoundariesGiveTheTextsOfOneWholeRead) {
  const std::string full = "BEGIN" + Repeat('x', kMax - 8);
  const struct {
    const char* name;
    std::string marker;
    std::vector<std::string> pieces;
    std::vector<std::string> texts;
  } cases[] = {
      {"a lookahead at the end of a read waits for the next line",
       R"(^(?!\s))",
       {"head\n", "  at x\nnext\n"},
       {"head\n  at x", "next"}},
      {"continuations in every read",
       R"(^(?!\s))",
       {"head\n  at x\n", "  at y\nnext\n", "  at z\n"},
       {"head\n  at x\n  at y", "next\n  at z"}},
      {"a word boundary at the end of a read",
       R"(^ERROR\b)",
       {"ERROR 1\nERROR", "S b\nERROR 2\n"},
       {"ERROR 1\nERRORS b", "ERROR 2"}},
      {"a line end at the end of a read", "$", {"a\nb", "c\nd\n"}, {"bc", "d", ""}},
      {"a line starts after a form feed", "^", {"a\f", "b\n"}, {"a", "b"}},
      {"a line starts after a lone carriage return", "^", {"a\r", "b\n"}, {"a", "b"}},
      {"but not between a carriage return and its line feed", "^", {"a\r", "\nb\r\n"}, {"a", "b"}},
      // A marker that matches no bytes starts an event where it matches, as in a log file.
      {"a lookahead marker", "(?=ERR)", {"x ERR one ERR two\n"}, {"ERR one", "ERR two"}},
      {"a lookahead marker over reads", "(?=ERR)", {"x ER", "R one E", "RR two\n"}, {"ERR one", "ERR two"}},
      {"lookahead markers side by side", "(?=ERR)", {"ERRERR"}, {"ERR", "ERR"}},
      {"a marker that matches the empty string everywhere",
       "a*",
       {"bbb\nccc\n"},
       {"b", "b", "b", "", "c", "c", "c", ""}},
      {"a marker across the cut of a long event",
       "BEGIN",
       {full + "BEGIN tail\nBEGINlast\n"},
       {full, "BEGIN tail", "BEGINlast"}},
  };
  for (const auto& c : cases) {
    std::string whole;
    for (const std::string& piece : c.pieces) whole += piece;
    for (const bool inPieces : {false, true}) {
      std::vector<std::string> texts;
      ScriptLogExtractor x(c.marker,
                           [&](ScriptLogExtractor::Entries& e) { texts.insert(texts.end(), e.begin(), e.end()); });
      if (inPieces) {
        for (const std::string& piece : c.pieces) FeedWithin(x, {piece, false, {}, false}, c.name);
        FeedWithin(x, {"", true, {}, true}, c.name);
      } else {
        FeedWithin(x, {whole, true, {}, false}, c.name);
      }
      EXPECT_EQ(Shown(texts), Shown(c.texts)) << c.name << (inPieces ? " (in pieces)" : " (whole)");
    }
  }
}

// Each text of output read whole, in two reads split at every place, or in small pieces, is a text of one
// search over the whole output: where a read ends decides no marker, a search sees the bytes before the read,
// and the begun event's marker takes the bytes that come as the whole search gives them to it.
TEST(ScriptLogExtractor, TextsAreThoseOfOneSearchOverTheWholeOutputWhereverAReadEnds) {
  // The reads as their lengths; the end of the stream follows them.
  using Readings = std::vector<std::vector<size_t>>;
  const auto check = [](const char* name, const char* marker, const std::string& output, const Readings& readings) {
    std::vector<std::string> expected;
    for (const std::string& t : tqtest::WholeSearchTexts<char>(marker, output)) {
      expected.push_back(ScriptLogExtractor::MakeEntry(t.data(), t.size()));
    }
    for (const std::vector<size_t>& reads : readings) {
      std::vector<std::string> texts;
      ScriptLogExtractor x(marker,
                           [&](ScriptLogExtractor::Entries& e) { texts.insert(texts.end(), e.begin(), e.end()); });
      size_t at = 0;
      for (size_t n : reads) {
        n = std::min(n, output.size() - at);
        x.Feed(output.data() + at, n, false);
        at += n;
      }
      x.Feed(nullptr, 0, true);
      if (texts != expected) {
        ADD_FAILURE() << name << ", marker " << marker << ", reads of " << ::testing::PrintToString(reads) << ": "
                      << ::testing::PrintToString(Shown(texts)) << ", expected "
                      << ::testing::PrintToString(Shown(expected));
        return;  // one report a marker
      }
    }
  };
  for (const tqtest::MarkerInput& input : tqtest::MarkerInputs(8)) {
    const std::string& output = input.text;
    Readings readings = {{output.size()}};
    for (size_t at = 1; at < output.size(); ++at) readings.push_back({at, output.size() - at});
    for (size_t piece = 1; piece <= 7; ++piece)
      readings.push_back(std::vector<size_t>(output.size() / piece + 1, piece));
    for (const char* marker : tqtest::kOracleMarkers) check(input.name, marker, output, readings);
  }

  // The open event begins at the first pending byte, and a partial match that begins in it runs to the end of
  // the pending bytes: it completes with the next bytes, right away or never. Read whole, in pieces of a pipe's
  // size, and split where the pending bytes are full and around it.
  using tqtest::RunEnd;
  const Readings readings = {{kMax * 2}, {4096, 4096, 4096, 4096, 4096}, {kMax, 500, kMax}, {kMax - 7, 9, kMax}};
  const std::pair<const char*, RunEnd> runs[] = {{"the held entry reproducer", RunEnd::kAfterItsLines},
                                                 {"a run that never completes", RunEnd::kNowhere},
                                                 {"a run that completes right away", RunEnd::kAfterTwo}};
  for (const auto& [name, end] : runs) {
    check(name, "ERR|#[^!]+!", tqtest::HeldEventInput("ERR 1 x\n", 8000, 8999, end), readings);
  }
  check("a run that the output ends in", "ERR|#[^!]+!",
        tqtest::HeldEventInput("ERR 1 x\n", 8000, 8999, RunEnd::kNowhere, ""), readings);
}

TEST(ScriptLogExtractor, NewMarkerAppliesFromTheNextSearch) {
  std::vector<std::string> first, second;
  ScriptLogExtractor x("^", [&](ScriptLogExtractor::Entries& e) { first.insert(first.end(), e.begin(), e.end()); });
  const std::string a = "one\ntwo";
  x.Feed(a.data(), a.size(), false);
  x.SetMarker("^#", [&](ScriptLogExtractor::Entries& e) { second.insert(second.end(), e.begin(), e.end()); });
  const std::string b = "\n#three\nfour\n#five\n";
  x.Feed(b.data(), b.size(), true);
  EXPECT_EQ(first, std::vector<std::string>({"one"}));
  EXPECT_EQ(second, std::vector<std::string>({"two", "#three\nfour", "#five"}));
  // A marker that does not compile, or holds \K, leaves the old one.
  for (const char* unusable : {"(", "^#\\K"}) {
    second.clear();
    x.SetMarker(unusable, [&](ScriptLogExtractor::Entries& e) { second.insert(second.end(), e.begin(), e.end()); });
    const std::string c = "\n#six\nseven\n#eight";
    x.Feed(c.data(), c.size(), true);
    EXPECT_EQ(second, std::vector<std::string>({"#six\nseven", "#eight"})) << unusable;
  }
}
