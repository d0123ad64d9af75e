/*
 * Checks three pieces of process-wide state: the parsed command line, the switches read from
 * environment variables, and the built-in version. Each ParseCommandLine call that succeeds
 * replaces the one table all lookups read, so every step parses its own arguments before it asks.
 * The gate test edits the real environment and removes its variables at the end, because later
 * tests in the same process would see them. Failures are compared by their message.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils/CommandLineOptions.h"
#include "common/utils/FeatureGates.h"
#include "common/utils/Version.h"

using namespace tqagent;

namespace {
// An empty result means nothing was thrown, so a row that expects "" asserts success. Exceptions
// not derived from std::exception pass through and fail the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}
}  // namespace

TEST(CommandLineOptions, ParsesValuesAndRejectsMalformedLists) {
  ParseCommandLine({L"prog", L"--datadir", L"C:\\x", L"--logdir"});
  EXPECT_EQ(GetOptionValue(L"datadir"), L"C:\\x");
  EXPECT_FALSE(HasOptionValue(L"logdir"));
  EXPECT_EQ(ErrorOf([] { GetOptionValue(L"logdir"); }), "Value not found for the specified option: logdir");

  // The "2" is a surplus value after "1": it is accepted, adds no option and does not replace the
  // first value.
  ParseCommandLine({L"prog", L"--a", L"1", L"2", L"--b", L"--c", L"-", L""});
  EXPECT_EQ(OptionCount(), 3u);
  EXPECT_EQ(GetOptionValue(L"a"), L"1");
  EXPECT_TRUE(HasOptionValue(L"c"));  // a lone hyphen and an empty text are values
  EXPECT_FALSE(HasOptionValue(L"b"));
  EXPECT_FALSE(HasOption(L"A"));

  struct Bad {
    std::vector<std::wstring> args;
    std::string error;
  };
  // A value may not start with a hyphen unless it is the hyphen alone, so "-5" is refused where
  // "-" passed above. The last row is a success: option names may hold letters outside ASCII.
  const Bad bad[] = {
      {{L"prog", L"console"}, "-- expected before \"console\"."},
      {{L"prog", L"--a", L"-5"}, "-- expected before \"-5\"."},
      {{L"prog", L"--a", L"1", L"--a", L"2"}, "Duplicated parameter."},
      {{L"prog", L"--x", L"\u00e9t\u00e9"}, ""},
  };
  for (const auto& b : bad) {
    ParseCommandLine({L"prog", L"--kept"});
    EXPECT_EQ(ErrorOf([&] { ParseCommandLine(b.args); }), b.error);
    if (!b.error.empty()) {
      EXPECT_TRUE(HasOption(L"kept")) << "a failed parse keeps the table";
    }
  }
  // Messages are UTF-8: U+00E9 comes out as the two bytes C3 A9.
  EXPECT_EQ(ErrorOf([] { ParseCommandLine({L"prog", L"\u00e9"}); }), "-- expected before \"\xC3\xA9\".");

  ParseCommandLine({L"prog"});
  EXPECT_EQ(OptionCount(), 0u);
  EXPECT_EQ(ErrorOf([] { HasOptionValue(L"console"); }), "The specified option is not set: console");
}

TEST(FeatureGates, ValuesThatSwitchAFeatureOn) {
  struct Case {
    const char* value;
    bool on;
  };
  // 63 + 1 + 63 = 127 characters. Both texts trim to "1", yet the one of 128 must read as off:
  // length counts before trimming. The strings must outlive the table, which keeps only their
  // c_str() pointers.
  const std::string long127 = std::string(63, ' ') + "1" + std::string(63, ' ');
  const std::string long128 = long127 + " ";
  const Case cases[] = {
      {"on", true},    {"ON", true}, {"On", true},  {"1", true}, {" 1\t", true},          {"yes", false},
      {"true", false}, {"2", false}, {"01", false}, {"", false}, {long127.c_str(), true}, {long128.c_str(), false}};
  // This variable overrides the single switches, as checked below; left on, it would turn the rows
  // expected to be off into failures.
  unsetenv("QUENZA_AGENT_ALL_FEATURES_ENABLED");
  for (const auto& c : cases) {
    setenv("QUENZA_AGENT_SCRIPTEDINPUT", c.value, 1);
    EXPECT_EQ(IsFeatureEnabled("ScriptedInput"), c.on) << "[" << c.value << "]";
  }
  setenv("QUENZA_AGENT_SCRIPTEDINPUT", "maybe", 1);
  setenv("QUENZA_AGENT_ALL_FEATURES_ENABLED", "1", 1);
  EXPECT_TRUE(IsFeatureEnabled("ScriptedInput"));
  EXPECT_TRUE(IsFeatureEnabled("JSONParser_Feature"));
  // Read once at start: the test process started without the variables.
  EXPECT_FALSE(ScriptedInputEnabled());
  unsetenv("QUENZA_AGENT_ALL_FEATURES_ENABLED");
  unsetenv("QUENZA_AGENT_SCRIPTEDINPUT");
}

TEST(Version, FormatsAndComparesWithTheBuiltInVersion) {
  EXPECT_EQ(GetBuildNumber(), "4549831");
  EXPECT_EQ(GetAgentVersion(), "4.0.0.4549831");
  EXPECT_TRUE(IsNewerVersion("4.0.0.4549832"));
  EXPECT_TRUE(IsNewerVersion("4.1.0.0"));
  EXPECT_FALSE(IsNewerVersion("4.0.0.4549831"));
  // The first differing component decides: 3 against 4 outweighs the larger build number.
  EXPECT_FALSE(IsNewerVersion("3.9.9.9999999"));
  // Hyphens and dots both separate, blanks at the ends go, and the empty piece between two dots is
  // skipped, leaving four numbers.
  EXPECT_EQ(ParseVersion(" 4-0..0.123 "), (std::vector<int32_t>{4, 0, 0, 123}));
  EXPECT_EQ(ErrorOf([] { ParseVersion("4.0.0"); }), "Not enough components in the version string: 4.0.0");
  EXPECT_EQ(ErrorOf([] { ParseVersion("4.0.0.1.2"); }),
            "The provided version string has more than4components: 4.0.0.1.2");
  // A blank separates too, so "beta" is a fifth component and fails on the count. "12a" below
  // keeps the count at four and fails only in the number conversion.
  EXPECT_EQ(ErrorOf([] { ParseVersion("4.0.0.1 beta"); }),
            "The provided version string has more than4components: 4.0.0.1 beta");
  EXPECT_THROW(ParseVersion("4.0.0.12a"), boost::bad_lexical_cast);
  EXPECT_EQ(ErrorOf([] {
              VersionLess({1, 2, 3}, {1, 2, 3, 4});
            }),
            "Invalid format for the first or the second version.");
}
