#include "common/parsers/BuiltinParsers.h"

#include <memory>
#include <mutex>

#include "common/parsers/LTSVParser.h"
#include "common/parsers/ParserRegistry.h"

namespace tqagent {

void RegisterBuiltinParsers() {
  static std::once_flag once;
  std::call_once(once, [] { ParserRegistry::Register(std::make_shared<LTSVParser>(), L"ltsv"); });
}

}  // namespace tqagent
