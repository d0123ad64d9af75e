// INI dialect of the configuration: reader into a wide property tree, writer back to text. The tree
// is only declared here: users that walk it include <boost/property_tree/ptree.hpp>.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <functional>
#include <iosfwd>
#include <streambuf>
#include <string>
#include <string_view>

#include "common/utils/StringUtils.h"

namespace tqagent {

using IniTree = boost::property_tree::wptree;

class IniFileParser {
 public:
  // (section name as written, error text out) -> accepted.
  using SectionCheck = std::function<bool(const std::wstring& name, std::wstring& error)>;

  // Fills `tree` only when the whole text was read; raises std::runtime_error for an
  // undecodable character (a stream whose buffer fails shows as bad()).
  void Parse(std::wistream& in, IniTree& tree, const SectionCheck& check, bool keepComments);
};

// Writes the node's children; the root with an empty parent name, or a section with kind|name.
void WriteIni(std::wostream& out, const IniTree& node, const std::wstring& parentName);

// Wide characters decoded from UTF-8 bytes; reading past the first invalid or truncated
// sequence fails the stream (bad()), so the INI reader reports its line.
class StrictUtf8Buf : public std::wstreambuf {
 public:
  explicit StrictUtf8Buf(const std::string& bytes);

 protected:
  int_type underflow() override;

 private:
  std::wstring decoded_;
  bool invalid_ = false;
};

}  // namespace tqagent
