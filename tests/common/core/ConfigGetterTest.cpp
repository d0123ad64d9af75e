/*
 * Checks how typed config lookups turn INI text into values, and which log records each lookup
 * leaves behind. Most tests are tables: a row pairs a config text with a deferred read, the
 * expected value as wide text and the expected records, and one runner parses, reads and compares.
 * The last two tests call static helpers directly, on a section subtree and on section names.
 * Message wording and severity are part of the expectations, so rewording a message breaks rows
 * here even when the returned values stay the same.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <functional>

#include "common/core/Config.h"
#include "common/utils/Utf8.h"
#include "tests/support/LogCapture.h"

using namespace tqagent;
namespace K = tqagent::ConfigKeys;

namespace {

// Integer, string and boolean reads share this one row type because the reader has already
// converted its result to wide text.
struct Case {
  const char* text;
  std::function<std::wstring(const Config&)> read;
  std::wstring value;
  // Compared as a whole list, in order. An empty list is a real expectation: the read must leave
  // no record at all.
  std::vector<std::string> logs;
};

std::function<std::wstring(const Config&)> Int(const ConfigIntKey& key, std::wstring name = L"") {
  // Key and name are captured by copy because the returned function runs later, in RunTable, after
  // the reference parameter may be gone.
  return [key, name](const Config& c) { return std::to_wstring(c.GetInt(name, key)); };
}
std::function<std::wstring(const Config&)> Str(const ConfigStringKey& key, std::wstring name = L"") {
  return [key, name](const Config& c) { return c.GetString(name, key); };
}
std::function<std::wstring(const Config&)> Bool(const ConfigBoolKey& key) {
  // These words are the test's own rendering of the result; the log messages spell the same values
  // as yes and no, or as the digit given.
  return [key](const Config& c) { return std::wstring(c.GetBool(key) ? L"true" : L"false"); };
}

void RunTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const Config config(c.text);
    // Constructed after the config, so that the expected lists describe the read and not the
    // parsing.
    tqtest::LogCapture log;
    // The read happens inside this check, so it has to stay ahead of the record comparison. A
    // failed EXPECT does not stop the loop; the streamed config text identifies the row.
    EXPECT_EQ(c.read(config), c.value) << c.text;
    EXPECT_EQ(log.Records(), c.logs) << c.text;
  }
}

}  // namespace

TEST(ConfigGetters, Integers) {
  // Range ends are inclusive: 2000 is kept for max_disk_buffer, while 2001 falls back to 200. A
  // number that fits an int but not the range is reported with its value, as with 70000; one too
  // big for an int, such as 2147483648, gets the wrong-value message, like abc or 15.5. An absent
  // port yields 0 silently, a default outside its own range of 1 to 65535, whereas an absent
  // reconnect logs its default of 30.
  RunTable({
      {"[server]\nreconnect=0\n",
       Int(K::ServerReconnect),
       L"30",
       {"warng Config param server.reconnect = 0 is out of range (1,2147483647). Using default: 30"}},
      {"[server]\nreconnect= +45 \n",
       Int(K::ServerReconnect),
       L"45",
       {"trace Read config param server.reconnect = 45"}},
      {"[server]\nreconnect=\n",
       Int(K::ServerReconnect),
       L"30",
       {"warng Config param server.reconnect is empty. Using default: 30"}},
      {"[server]\nport=1\n",
       Int(K::ServerReconnect),
       L"30",
       {"trace Configuration key server.reconnect is not specified. Using default: 30"}},
      {"[storage]\n",
       Int(K::ServerReconnect),
       L"30",
       {"warng Cannot find section for server.reconnect in config. Using default: 30"}},
      {"[server]\nport=70000\n",
       Int(K::ServerPort),
       L"0",
       {"warng Config param server.port = 70000 is out of range (1,65535)"}},
      {"[server]\nhostname=h\n", Int(K::ServerPort), L"0", {}},
      {"", Int(K::ServerPort), L"0", {}},
      {"[server]\nport=-1\n",
       Int(K::ServerPort),
       L"0",
       {"warng Config param server.port = -1 is out of range (1,65535)"}},
      {"[storage]\nmax_disk_buffer=2000\n",
       Int(K::StorageMaxDiskBuffer),
       L"2000",
       {"trace Read config param storage.max_disk_buffer = 2000"}},
      {"[storage]\nmax_disk_buffer=2001\n",
       Int(K::StorageMaxDiskBuffer),
       L"200",
       {"warng Config param storage.max_disk_buffer = 2001 is out of range (100,2000)"}},
      {"[logging]\ndebug_level=abc\n",
       Int(K::LoggingDebugLevel),
       L"0",
       {"warng Wrong value is specified for config param logging.debug_level. The value should be an integer in "
        "range (0,2)"}},
      {"[logging]\nstats_period=15.5\n",
       Int(K::LoggingStatsPeriod),
       L"15",
       {"warng Wrong value is specified for config param logging.stats_period. The value should be an integer in "
        "range (1,1440)"}},
      {"[logging]\nstats_period=99999999999\n",
       Int(K::LoggingStatsPeriod),
       L"15",
       {"warng Wrong value is specified for config param logging.stats_period. The value should be an integer in "
        "range (1,1440)"}},
      {"[logging]\nstats_period=-\n",
       Int(K::LoggingStatsPeriod),
       L"15",
       {"warng Wrong value is specified for config param logging.stats_period. The value should be an integer in "
        "range (1,1440)"}},
      {"[server]\nreconnect=2147483648\n",
       Int(K::ServerReconnect),
       L"30",
       {"warng Wrong value is specified for config param server.reconnect. The value should be an integer in range "
        "(1,2147483647). Using default: 30"}},
  });
}

TEST(ConfigGetters, NamedScriptSectionsArePrivate) {
  // A name selects exactly one section: with only disk configured at 120, reading cpu gives the
  // default 60. The dot in a.b must be treated as part of the name, not as a path separator. The
  // missing-section message includes the name, but the out-of-range message shows only scriptlog.
  RunTable({
      {"[scriptlog|disk]\nlaunch_interval=120\n", Int(K::ScriptlogLaunchInterval, L"disk"), L"120", {}},
      {"[scriptlog|disk]\nlaunch_interval=0\n",
       Int(K::ScriptlogLaunchInterval, L"disk"),
       L"60",
       {"warng Config param scriptlog.launch_interval = 0 is out of range (1,2000000000)"}},
      {"[scriptlog|disk]\nlaunch_interval=120\n",
       Int(K::ScriptlogLaunchInterval, L"cpu"),
       L"60",
       {"warng Cannot find section for scriptlog|cpu.launch_interval in config. Using default: 60"}},
      {"[scriptlog|a.b]\nscript=check.sh\n", Str(K::ScriptlogScript, L"a.b"), L"check.sh", {}},
      {"[scriptlog|disk]\nscript=a\n",
       Str(K::ScriptlogEventMarker, L"x"),
       L"^",
       {"warng Cannot find section for scriptlog|x.event_marker in config. Using default: ^"}},
      {"", Str(K::ScriptlogScript, L"disk"), L"", {}},
  });
}

TEST(ConfigGetters, Strings) {
  // A missing key is logged as trace but a missing section as a warning, though both give cfapi.
  // An empty value counts as unset, so sync_mode becomes off. The password row expects no record,
  // which keeps its value out of the log.
  RunTable({
      {"[server]\nport=1\n",
       Str(K::ServerProto),
       L"cfapi",
       {"trace Configuration key server.proto is not specified. Using default: cfapi"}},
      {"",
       Str(K::ServerProto),
       L"cfapi",
       {"warng Cannot find section for server.proto in config. Using default: cfapi"}},
      {"[server]\nproto=syslog\n", Str(K::ServerProto), L"syslog", {"trace Read config param server.proto = syslog"}},
      {"[update]\nauto_update=no\n", Str(K::UpdatePackageType), L"UNKNOWN", {}},
      {"[server]\npassword=s3cret\n", Str(K::ServerPassword), L"s3cret", {}},
      {"[server]\nusername=\n",
       Str(K::ServerUsername),
       L"",
       {"warng Config param server.username is empty. Using default: "}},
      {"[storage]\nsync_mode=\n",
       Str(K::StorageSyncMode),
       L"off",
       {"warng Config param storage.sync_mode is empty. Using default: off"}},
  });
}

TEST(ConfigGetters, Booleans) {
  // Matching ignores case, and the trace shows the lowercased text, so YES is logged as yes. The
  // word true is not an accepted value: ssl warns and takes its default yes, while ssl_accept_any
  // silently ends up false.
  RunTable({
      {"[server]\nssl=YES\n", Bool(K::ServerSsl), L"true", {"trace Read config param server.ssl = yes"}},
      {"[server]\nssl=No\n", Bool(K::ServerSsl), L"false", {"trace Read config param server.ssl = no"}},
      {"[server]\nssl=1\n", Bool(K::ServerSsl), L"true", {"trace Read config param server.ssl = 1"}},
      {"[server]\nssl=true\n",
       Bool(K::ServerSsl),
       L"true",
       {"warng Invalid value for key 'ssl' in section [server]. Only 'yes', 1, 'no' or 0 are acceptable. Using "
        "default: yes"}},
      {"[server]\nssl_accept_any=true\n", Bool(K::ServerSslAcceptAny), L"false", {}},
      {"[server]\nssl_accept_any=yes\n", Bool(K::ServerSslAcceptAny), L"true", {}},
      {"[server]\nport=1\n",
       Bool(K::ServerSsl),
       L"true",
       {"trace Configuration key server.ssl is not specified. Using default: yes"}},
      {"",
       Bool(K::UpdateAutoUpdate),
       L"false",
       {"warng Cannot find section for update.auto_update in config. Using default: no"}},
      {"", Bool(K::ServerHonorTimestamp), L"false", {}},
  });
}

TEST(ConfigGetters, SectionBoolForCollectorSections) {
  // The section part is empty because the caller supplies the subtree and its label separately;
  // the label is what appears in the messages.
  const ConfigBoolKey enabled{L"", L"enabled", true, ConfigKeyMode::Quiet};
  const Config config("[filelog|a]\nenabled=NO\n[filelog|b]\nenabled=maybe\n[filelog|c]\nx=1\n");
  // Sections written as filelog|a are stored as child a under filelog. This reference points into
  // config, and the find calls below rely on a, b and c being present, since their results are
  // dereferenced unchecked.
  const auto& kind = config.GetTree().get_child(L"filelog");
  tqtest::LogCapture log;
  EXPECT_FALSE(Config::GetSectionBool(enabled, kind.find(L"a")->second, L"filelog|a", true));
  EXPECT_TRUE(Config::GetSectionBool(enabled, kind.find(L"b")->second, L"filelog|b", true));
  // Same invalid value as the line before, but with the last argument false: the default is still
  // returned and no second warning is logged.
  EXPECT_TRUE(Config::GetSectionBool(enabled, kind.find(L"b")->second, L"filelog|b", false));
  EXPECT_TRUE(Config::GetSectionBool(enabled, kind.find(L"c")->second, L"filelog|c", true));
  // Four reads leave two records: b warns once, and the key missing from c logs nothing even with
  // the last argument true.
  EXPECT_EQ(log.Records(), (std::vector<std::string>{
                               "trace Read config param filelog|a.enabled = no",
                               "warng Invalid value for key 'enabled' in section [filelog|b]. Only 'yes', 1, 'no' or "
                               "0 are acceptable. Using default: yes"}));
}

TEST(ConfigGetters, SectionNamespace) {
  // The result is the part after the bar, trimmed, up to its last dot: a.b.c gives a.b. Without a
  // dot it is empty, and without a bar the whole name is used.
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"parser|a.b.c", L"a.b"}, {L"filelog|x", L""}, {L"parser| a.b ", L"a"}, {L"a.b", L"a"}, {L"parser|", L""},
  };
  for (const auto& [name, scope] : cases) EXPECT_EQ(Config::GetSectionNamespace(name), scope) << ToUtf8(name);
}
