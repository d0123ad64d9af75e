#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <string>
#include <vector>

#include "common/utils/Utf8.h"
#include "daemon/Program.h"

int main(int argc, char** argv) {
#ifdef M_ARENA_MAX
  // glibc gives every thread that finds the arenas busy one of its own (up to eight per core), and
  // memory freed in one stays there: with ten busy files the agent peaked at 80 MiB, with two
  // arenas at 70 MiB, at the same rate.
  mallopt(M_ARENA_MAX, 2);
#endif
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.push_back(tqagent::FromUtf8(argv[i]));
  std::vector<wchar_t*> wargv;
  for (auto& a : args) wargv.push_back(a.data());
  wargv.push_back(nullptr);
  return tqagent::AgentMain(argc, wargv.data());
}
