// tqsvcctl start|stop|status NAME: drives the service registry like "sc".
#include <cstdio>
#include <cstring>
#include <string>

#include "common/service/linux/ServiceRegistry.h"
#include "common/utils/SystemInfo.h"
#include "common/utils/Utf8.h"

using namespace tqagent;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: tqsvcctl start|stop|status NAME\n");
    return 2;
  }
  const std::string command = argv[1];
  const std::wstring name = FromUtf8(argv[2]);
  uint32_t rc;
  if (command == "start") {
    rc = StartServiceByName(name);
  } else if (command == "stop") {
    rc = StopServiceByName(name);
  } else if (command == "status") {
    std::string state;
    rc = QueryServiceStatus(name, state);
    if (rc == 0) std::printf("%s\n", state.c_str());
  } else {
    std::fprintf(stderr, "Usage: tqsvcctl start|stop|status NAME\n");
    return 2;
  }
  if (rc != 0) {
    std::fprintf(stderr, "%s %s failed: %s\n", command.c_str(), argv[2], ToUtf8(GetErrorText(rc)).c_str());
    return 1;
  }
  return 0;
}
