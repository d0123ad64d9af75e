/*
 * Parses arguments into a local map and then swaps it into the process-wide table that the query
 * functions read without a lock. For example, "prog --a 1 2 --b" gives "a" the values "1" and "2",
 * and "b" an empty list.
 */
#include "common/utils/CommandLineOptions.h"

#include <stdexcept>

#include "common/utils/Utf8.h"

namespace tqagent {

namespace {
// Parsed on one thread before any reader runs.
CommandLineOptions g_options;

// A lone "-" counts as a value. "-5" ends the value list and is then rejected by the parser,
// because it lacks the second dash.
bool IsOptionStart(const std::wstring& arg) { return arg.size() > 1 && arg[0] == L'-'; }

const std::vector<std::wstring>& Lookup(const std::wstring& name) {
  const auto it = g_options.find(name);
  if (it == g_options.end()) throw std::runtime_error("The specified option is not set: " + ToUtf8(name));
  return it->second;
}
}  // namespace

void ParseCommandLine(const std::vector<std::wstring>& args) {
  CommandLineOptions options;
  size_t i = 1;
  while (i < args.size()) {
    const std::wstring& arg = args[i];
    if (arg.size() < 2 || arg.compare(0, 2, L"--") != 0) {
      throw std::runtime_error("-- expected before \"" + ToUtf8(arg) + "\".");
    }
    auto inserted = options.emplace(arg.substr(2), std::vector<std::wstring>());
    if (!inserted.second) throw std::runtime_error("Duplicated parameter.");
    for (++i; i < args.size() && !IsOptionStart(args[i]); ++i) inserted.first->second.push_back(args[i]);
  }
  g_options.swap(options);
}

void ParseCommandLine(int argc, const wchar_t* const* argv) {
  std::vector<std::wstring> args;
  // A null entry becomes an empty string: accepted as a value, but an error where an option name
  // is expected.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : L"");
  ParseCommandLine(args);
}

bool HasOptionValue(const std::wstring& name) { return !Lookup(name).empty(); }

// Further values of the option are ignored.
std::wstring GetOptionValue(const std::wstring& name) {
  const auto& values = Lookup(name);
  if (values.empty()) throw std::runtime_error("Value not found for the specified option: " + ToUtf8(name));
  return values.front();
}

bool HasOption(const std::wstring& name) { return g_options.count(name) != 0; }

size_t OptionCount() { return g_options.size(); }

}  // namespace tqagent
