/*
 * Walks a configuration tree depth first, building each path on the way down, and writes one line
 * for each node without children.
 */
#include "tests/support/TreeText.h"

#include <boost/property_tree/ptree.hpp>

namespace tqtest {

namespace {

void Flatten(const tqagent::IniTree& node, const std::wstring& path, std::wstring& out) {
  for (const auto& [name, child] : node) {
    // An empty name is allowed here: name[0] then reads the terminating null.
    const std::wstring shown = name[0] == L';' ? L";" : name;
    const std::wstring p = path.empty() ? shown : path + L"/" + shown;
    if (!child.empty()) {
      Flatten(child, p, out);
    } else if (path.empty()) {
      out += p + L"\n";
    } else {
      out += p + L"=" + child.data() + L"\n";
    }
  }
}

}  // namespace

std::wstring FlattenTree(const tqagent::IniTree& tree) {
  std::wstring out;
  Flatten(tree, L"", out);
  return out;
}

}  // namespace tqtest
