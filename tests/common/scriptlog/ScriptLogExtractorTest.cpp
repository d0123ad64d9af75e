// The splitter of script output, fed by hand: feeds are the reads of a pipe, `final` its end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/scriptlog/ScriptLogExtractor.h"
#include "common/utils/Logger.h"
#include "tests/common/scriptlog/ScriptTestUtil.h"
#include "tests/support/LogCapture.h"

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
      // be appended, so the event goes out whole and reading goes on.
      {"a full buffer that ends in a possible marker is handed over",
       "BEGIN",
       {{"BEGIN" + Repeat('x', kMax - 8) + "BEG", false, {}},
        {"IN tail\nBEGINlast", true, {"BEGIN" + Repeat('x', kMax - 8) + "BEG", "BEGINlast"}}}},
      {"a full buffer that is only a possible marker start is dropped",
       "^X[a-z]*Y",
       {{"X" + Repeat('a', kMax + 100), false, {}}, {"\nXbY\n", true, {"XbY"}}}},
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

TEST(ScriptLogExtractor, MakeEntryCutsAnUnfinishedUtf8Tail) {
  const std::pair<std::string, std::string> cases[] = {
      {"ab\xC3", "ab"},                      // lead byte of two, nothing after it
      {"ab\xE2\x82", "ab"},                  // two of three
      {"ab\xE2\x82\xAC", "ab\xE2\x82\xAC"},  // complete
      {"ab\xF0\x9F\x98", "ab"},              // three of four
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\x80\x80\x80\x80\x80\x80", "a\x80\x80\x80\x80\x80\x80"},  // no lead byte within six: kept
      {"  \xC3", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ScriptLogExtractor::MakeEntry(in.data(), in.size()), out) << in;
}

TEST(ScriptLogExtractor, MarkerThatMatchesNothingLogsAndConsumes) {
  tqtest::LogCapture log;
  std::vector<std::string> texts;
  ScriptLogExtractor x("a*", [&](ScriptLogExtractor::Entries& e) { texts.insert(texts.end(), e.begin(), e.end()); });
  const std::string bytes = "bbb\nccc\n";
  x.Feed(bytes.data(), bytes.size(), false);
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(x.PendingCount(), 0u);
  EXPECT_EQ(log.Matching("Regex search doesn't make any progress... something wrong with regex pattern.").size(), 1u);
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
  // A marker that does not compile leaves the old one.
  x.SetMarker("(", [&](ScriptLogExtractor::Entries& e) { second.insert(second.end(), e.begin(), e.end()); });
  const std::string c = "#six\nseven\n#eight";
  x.Feed(c.data(), c.size(), true);
  EXPECT_EQ(second.back(), "#eight");
  EXPECT_EQ(second[second.size() - 2], "#six\nseven");
}
