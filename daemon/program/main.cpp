#include <string>
#include <vector>

#include "common/utils/Utf8.h"
#include "daemon/Program.h"

int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.push_back(tqagent::FromUtf8(argv[i]));
  std::vector<wchar_t*> wargv;
  for (auto& a : args) wargv.push_back(a.data());
  wargv.push_back(nullptr);
  return tqagent::AgentMain(argc, wargv.data());
}
