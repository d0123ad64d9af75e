#include <gtest/gtest.h>

#include "common/parsers/AutoParser.h"
#include "common/parsers/ParserManager.h"
#include "common/parsers/ParserRegistry.h"
#include "tests/common/parsers/ParserTestSupport.h"

using namespace tqagent;
using namespace tqtest;

namespace {

const AutoParser& Registered() { return dynamic_cast<const AutoParser&>(*ParserRegistry::Find(L"auto")); }

std::string ParseAuto(const std::string& text) { return RenderFields(Registered().Parse(text.data(), text.size())); }

}  // namespace

TEST(AutoParser, PairsBeforeAndAfterThenTheTimestamp) {
  ScopedTimeZone zone("UTC0", UtcSeconds(2015, 6, 15, 12));
  const std::string ts = "timestamp=2015-03-04T10:11:12";
  struct Case {
    std::string text;
    std::string fields;
  };
  const Case cases[] = {
      {"user=bob 2015-03-04 10:11:12 action=login", "user=<bob>, action=<login>, " + ts},
      {"2015-03-04 10:11:12 a=1", "a=<1>, " + ts},
      // Four bytes before the timestamp, three without the blank: not read.
      {"abc 2015-03-04 10:11:12", ts},
      {"a=1 2015-03-04 10:11:12", ts},
      // The key tied to the timestamp by "=" gets no empty value.
      {"at=2015-03-04 10:11:12 x=1", "x=<1>, " + ts},
      {"when=2015-03-04 10:11:12 x=1", "x=<1>, " + ts},
      {"a=1 when=2015-03-04 10:11:12", "a=<1>, " + ts},
      {"id=12345 2015-03-04 10:11:12", "id=<12345>, " + ts},
      {"user=bob 2037-01-01 00:00:00 action=login", "user=<bob>, action=<login>, timestamp=2037-01-01T00:00:00"},
      {"user=bob 31/Dec/2099:23:59:59 action=login", "user=<bob>, action=<login>, timestamp=2099-12-31T23:59:59"},
      {"Mar  4 10:11:12 host sshd: a=1", "a=<1>, " + ts},
      {"[Wed Mar 4 10:11:12 2015] k=v", "k=<v>, " + ts},
      // A refused timestamp is passed over and the scan goes on after the next delimiter.
      {"2015-03-04 10:11:12abc k=v 2015-03-05 10:11:12", "k=<v>, timestamp=2015-03-05T10:11:12"},
      {"x 12-13-14 15:16:17 2015-03-04 10:11:12", ts},
      // No timestamp: the pairs of the whole text.
      {"user=bob, ip=10.0.0.1;port=80", "user=<bob>, ip=<10.0.0.1>, port=<80>"},
      {"msg=\"hello world\" q=\"say \\\"hi\\\"\" e=\"\" k =v", "msg=<hello world>, q=\"say \"hi\"\", e=<>, k=<v>"},
      {"2x=1 a-b=2 hostname=h c=3 d=", "c=<3>, d=<>"},
      {"Mar 4 10:11:12", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAuto(c.text), c.fields) << c.text;
}

TEST(AutoParser, OnlyTheFirst214BytesHoldATimestamp) {
  ScopedTimeZone zone("UTC0", UtcSeconds(2015, 6, 15, 12));
  const std::string stamp = "2015-03-04 10:11:12";
  struct Case {
    size_t pad;  // bytes before the blank that precedes the timestamp
    bool found;
  };
  // The timestamp ends at byte pad + 1 + 19; the window is 214 bytes.
  const Case cases[] = {{194, true}, {195, false}, {0, true}};
  for (const auto& c : cases) {
    const std::string text = std::string(c.pad, 'x') + " " + stamp + " tail=1";
    const std::string fields = ParseAuto(text);
    EXPECT_EQ(fields.find("timestamp=") != std::string::npos, c.found) << c.pad << ": " << fields;
  }
}

TEST(AutoParser, LooksLikeDateStart) {
  struct Case {
    std::string text;
    bool answer;
    size_t resume;  // where the scan goes on when the digits decided no
  };
  const Case cases[] = {
      {"4 Mar 2015 10:11:12", true, 0},
      {"0 Mar", false, 0},
      {"04/Mar/2015", true, 0},
      {"123-4", false, 0},
      {"2015-03-04", true, 0},
      {"1999/03/04", true, 0},
      {"1800-01-01", false, 0},
      {"12345 6", false, 4},
      {"12a45", false, 2},
      {"Mar 4", true, 0},
      {"wED Mar", true, 0},
      {"Mab 4", false, 0},
      {"2015-", true, 0},
      {"3:10", false, 1},
  };
  for (const auto& c : cases) {
    const std::string text = c.text + std::string(20, ' ');
    const char* resume = text.data();
    EXPECT_EQ(Registered().LooksLikeDateStart(text.data(), text.data() + text.size(), &resume), c.answer) << c.text;
    EXPECT_EQ(static_cast<size_t>(resume - text.data()), c.resume) << c.text;
  }
}

TEST(AutoParser, ThroughTheExecutorWithFieldOptions) {
  ScopedTimeZone zone("UTC0", UtcSeconds(2015, 6, 15, 12));
  ParserManager::Configure(ParserTree({
      {L"tidy", {{L"base_parser", L"auto"}, {L"exclude_fields", L"pid"}, {L"field_rename", LR"({"usr":"user"})"}}},
      {L"odd", {{L"base_parser", L"auto"}, {L"fields", L"a"}}},
  }));
  const std::string text = "2015-03-04 10:11:12 usr=bob pid=7 msg=\"a b\"";
  EXPECT_EQ(RunParser(L"auto", text),
            "msg=[a b]@39/3; pid=[7]@32/1; timestamp=2015-03-04T10:11:12@0/0; usr=[bob]@24/3");
  EXPECT_EQ(RunParser(L"tidy", text), "msg=[a b]@39/3; timestamp=2015-03-04T10:11:12@0/0; user=[bob]@24/3");
  // Options of other parsers are not applicable; the parser is defined anyway.
  EXPECT_EQ(RunParser(L"odd", "a=1"), "a=[1]@2/1");
}
