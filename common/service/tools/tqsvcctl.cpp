// tqsvcctl start|stop|status NAME: drives the service registry like "sc".
#include <cstdio>
#include <cstring>
#include <string>

#include "common/service/linux/ServiceRegistry.h"
#include "common/utils/SystemInfo.h"
#include "common/utils/Utf8.h"

using namespace tqagent;

namespace {

// main has already checked the command, so whatever is neither start nor stop here is status. The
// state line goes to stdout only when the query succeeded.
uint32_t RunCommand(const std::string& command, const std::wstring& name, std::string& refusal) {
  if (command == "start") return StartServiceByName(name, &refusal);
  if (command == "stop") return StopServiceByName(name, &refusal);
  std::string state;
  const uint32_t rc = QueryServiceStatus(name, state, &refusal);
  if (rc == 0) std::printf("%s\n", state.c_str());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong number of arguments leaves the command empty, which fails the next test, so argv[2] is
  // read only when it exists. Exit codes are 2 for wrong usage, 1 for a failed command and 0 for
  // success.
  const std::string command = argc == 3 ? argv[1] : "";
  if (command != "start" && command != "stop" && command != "status") {
    std::fprintf(stderr, "Usage: tqsvcctl start|stop|status NAME\n");
    return 2;
  }
  // A refused registry folder or start command is told with the reason first.
  std::string dir;
  std::string refusal;
  uint32_t rc = OpenServiceRegistry(dir, &refusal);
  if (rc == 0) rc = RunCommand(command, FromUtf8(argv[2]), refusal);
  if (!refusal.empty()) std::fprintf(stderr, "%s\n", refusal.c_str());
  if (rc != 0) {
    std::fprintf(stderr, "%s %s failed: %s\n", command.c_str(), argv[2], ToUtf8(GetErrorText(rc)).c_str());
    return 1;
  }
  return 0;
}
