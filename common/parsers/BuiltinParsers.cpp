/*
 * Puts one shared instance of each built-in parser into ParserRegistry under its name, the JSON
 * parser only when its feature gate is on.
 */
#include "common/parsers/BuiltinParsers.h"

#include <memory>
#include <mutex>

#include "common/parsers/AutoParser.h"
#include "common/parsers/CLFParser.h"
#include "common/parsers/CSVParser.h"
#include "common/parsers/JSONParser.h"
#include "common/parsers/KVParser.h"
#include "common/parsers/LTSVParser.h"
#include "common/parsers/ParserRegistry.h"
#include "common/parsers/RegexParser.h"
#include "common/parsers/SyslogParser.h"
#include "common/parsers/TimestampValueParser.h"
#include "common/utils/FeatureGates.h"

namespace tqagent {

void RegisterBuiltinParsers() {
  static std::once_flag once;
  // The flag is shared by all callers, and call_once makes a second thread wait until the first
  // has finished, so no caller goes on with half the parsers registered. Should a registration
  // throw, the flag stays unset and the next call runs the whole list again.
  std::call_once(once, [] {
    ParserRegistry::Register(std::make_shared<LTSVParser>(), L"ltsv");
    ParserRegistry::Register(std::make_shared<TimestampValueParser>(), L"timestamp");
    ParserRegistry::Register(std::make_shared<AutoParser>(), L"auto");
    ParserRegistry::Register(std::make_shared<SyslogParser>(), L"syslog");
    ParserRegistry::Register(std::make_shared<KVParser>(), L"kvp");
    ParserRegistry::Register(std::make_shared<CSVParser>(), L"csv");
    // Behind its feature gate, as the environment has it when the program registers its parsers.
    if (IsFeatureEnabled("JSONParser_Feature")) ParserRegistry::Register(std::make_shared<JSONParser>(), L"json");
    ParserRegistry::Register(std::make_shared<RegexParser>(), L"regex");
    ParserRegistry::Register(std::make_shared<CLFParser>(), L"clf");
  });
}

}  // namespace tqagent
