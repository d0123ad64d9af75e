/*
 * Turns INI text into a tree of sections and keys, and such a tree back into text. Each parse runs
 * in a fresh IniReader, line by line: a header closes the open section and opens the next, other
 * lines go into the open one. Malformed lines are logged with their number and skipped, while a
 * stream gone bad ends the reading with an exception. The tree is built aside and swapped into the
 * caller's at the end.
 */
#include <wctype.h>

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <codecvt>
#include <istream>
#include <locale>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "common/utils/IniFile.h"
#include "common/utils/Logger.h"
#include "common/utils/StringUtils.h"

namespace tqagent {

namespace {

// Names of kept comments are unique across every reading of the process.
std::atomic<uint64_t> g_commentCounter{0};

bool IsKeyChar(wchar_t c) { return c == L'_' || IsNameAlnum(c); }

// One reading of a text.
class IniReader {
 public:
  IniReader(const IniFileParser::SectionCheck& check, bool keepComments) : check_(check), keepComments_(keepComments) {}
  void Parse(std::wistream& in, IniTree& tree);

 private:
  void OpenSection(const std::wstring& name);
  void CloseSection();
  bool SplitSectionName(const std::wstring& name, std::vector<std::wstring>& parts);
  void ParseKeyValue(const std::wstring& line);

  IniTree tree_;
  // A reference: the caller's check has to outlive the reader, which holds because
  // IniFileParser::Parse uses a temporary one.
  const IniFileParser::SectionCheck& check_;
  const bool keepComments_;
  size_t lineNo_ = 0;
  IniTree* section_ = nullptr;
  // Nodes that gained a child when the open section was made, outermost first. For [a|b] with
  // neither part present: the root, then a.
  std::vector<IniTree*> parents_;
  std::wstring sectionName_;
};

}  // namespace

StrictUtf8Buf::StrictUtf8Buf(const std::string& bytes) {
  std::codecvt_utf8<wchar_t> cvt;
  std::mbstate_t state{};
  // No UTF-8 sequence gives more wide characters than it has bytes, so the byte count is room
  // enough; the rest is cut off after decoding.
  decoded_.resize(bytes.size());
  const char* fromNext = bytes.data();
  wchar_t* toNext = decoded_.data();
  const auto r = cvt.in(state, bytes.data(), bytes.data() + bytes.size(), fromNext, decoded_.data(),
                        decoded_.data() + decoded_.size(), toNext);
  decoded_.resize(static_cast<size_t>(toNext - decoded_.data()));
  // A sequence cut off at the end gives partial rather than error, so anything but ok counts as
  // invalid. What was decoded before it is still served first.
  invalid_ = r != std::codecvt_base::ok || fromNext != bytes.data() + bytes.size();
  setg(decoded_.data(), decoded_.data(), decoded_.data() + decoded_.size());
}

StrictUtf8Buf::int_type StrictUtf8Buf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // std::getline turns this exception into badbit; returning eof here would pass the damaged text
  // off as complete.
  if (invalid_) throw std::runtime_error("invalid UTF-8 sequence");
  return traits_type::eof();
}

void IniFileParser::Parse(std::wistream& in, IniTree& tree, const SectionCheck& check, bool keepComments) {
  IniReader(check, keepComments).Parse(in, tree);
}

void IniReader::Parse(std::wistream& in, IniTree& tree) {
  std::wstring line;
  while (in.good()) {
    ++lineNo_;
    std::getline(in, line);
    // A last line without a newline sets eof but still holds text, so it is handled below before
    // the loop ends.
    const bool last = !in.good();
    if (last && in.bad()) {
      throw std::runtime_error("Invalid character encountered on line " + std::to_string(lineNo_) +
                               ". UTF8 encoding is required.");
    }
    if (!line.empty() && line[0] == L'\uFEFF') line.erase(0, 1);
    line = TrimSpace(line);
    if (line.empty()) continue;
    if (line[0] == L';' || line[0] == L'#') {
      if (keepComments_ && section_) {
        // The name starts with ';', which is no key character, so it cannot clash with a key, and
        // WriteIni knows a comment by it. A section that holds only kept comments is not empty and
        // stays.
        section_->push_back(IniTree::value_type(L";" + std::to_wstring(++g_commentCounter), IniTree(line)));
      }
    } else if (line[0] == L'[') {
      // Closed before the new name is judged: the lines under a refused header are then out of
      // section instead of landing in the previous one.
      CloseSection();
      const size_t close = line.find(L']');
      if (close == std::wstring::npos) {
        TQ_LOG(warng) << L"INI parser Error: in line " << lineNo_ << L" unmatched '[', ignoring section.";
      } else {
        OpenSection(line.substr(1, close - 1));
      }
    } else if (section_) {
      ParseKeyValue(line);
    } else {
      TQ_LOG(warng) << L"INI parser Error: Line " << lineNo_ << L" is out of section, ignoring line.";
    }
  }
  CloseSection();
  tree.swap(tree_);
}

// A section is new when its last part had to be made. After a filled [a], [a|b] only adds b, while
// a second [a] finds every part, leaves `parents` empty and is refused. Keys and sub-sections
// share one list of children, so [a|b] is refused too when a holds a key b.
void IniReader::OpenSection(const std::wstring& name) {
  if (check_) {
    std::wstring error;
    if (!check_(name, error)) {
      TQ_LOG(warng) << L"INI parser Error at line: " << lineNo_ << L". " << error << L", ignoring line.";
      return;
    }
  }
  std::vector<std::wstring> parts;
  if (!SplitSectionName(name, parts)) return;

  IniTree* node = &tree_;
  std::vector<IniTree*> parents;
  for (const auto& part : parts) {
    const auto it = node->find(part);
    if (it != node->not_found()) {
      node = &it->second;
      parents.clear();
    } else {
      parents.push_back(node);
      node = &node->push_back(IniTree::value_type(part, IniTree()))->second;
    }
  }
  if (parents.empty()) {
    TQ_LOG(warng) << L"INI parser Error: duplicate section in line " << lineNo_ << L", ignoring section.";
    return;
  }
  section_ = node;
  parents_ = std::move(parents);
  sectionName_ = name;
}

void IniReader::CloseSection() {
  // Nothing was added beside the nodes made for an empty section, so they are still the last
  // children and pop_back takes exactly them: for a new [a|b], first b from a, then a from the
  // root.
  if (section_ && section_->empty() && !parents_.empty()) {
    for (auto it = parents_.rbegin(); it != parents_.rend(); ++it) {
      if ((*it)->empty()) break;
      (*it)->pop_back();
    }
    if (sectionName_.find(L'|') != std::wstring::npos) {
      TQ_LOG(warng) << L"Section [" << sectionName_ << L"] is empty, ignoring section.";
    }
  }
  section_ = nullptr;
  parents_.clear();
  sectionName_.clear();
}

bool IniReader::SplitSectionName(const std::wstring& name, std::vector<std::wstring>& parts) {
  size_t start = 0;
  for (;;) {
    const size_t bar = name.find(L'|', start);
    const bool hasBar = bar != std::wstring::npos;
    const std::wstring part =
        TrimSpace(std::wstring_view(name).substr(start, hasBar ? bar - start : std::wstring::npos));
    // Looks past the bar just found, so "a|b|c" is refused at its first part.
    if (hasBar && name.find(L'|', bar + 1) != std::wstring::npos) {
      TQ_LOG(warng) << L"INI parser error: invalid section in line " << lineNo_
                    << L". Section name can contain only one | character, ignoring section.";
      return false;
    }
    if (part.empty()) {
      TQ_LOG(warng) << L"INI parser error: invalid section in line " << lineNo_
                    << L". Section name cannot be empty, ignoring section.";
      return false;
    }
    parts.push_back(part);
    if (!hasBar) return true;
    start = bar + 1;
  }
}

void IniReader::ParseKeyValue(const std::wstring& line) {
  const size_t eq = line.find(L'=');
  if (eq == std::wstring::npos) {
    TQ_LOG(warng) << L"INI parser Error: '=' character not found in line " << lineNo_ << L", ignoring line.";
    return;
  }
  // The line is trimmed, so the key can only be empty when '=' comes first.
  if (eq == 0) {
    TQ_LOG(warng) << L"INI parser Error: key expected in line " << lineNo_ << L", ignoring line.";
    return;
  }
  const std::wstring key = TrimSpace(std::wstring_view(line).substr(0, eq));
  for (const wchar_t c : key) {
    if (!IsKeyChar(c)) {
      TQ_LOG(warng) << L"INI parser Error: not a valid key in line " << lineNo_ << L", ignoring line.";
      return;
    }
  }
  if (section_->find(key) != section_->not_found()) {
    TQ_LOG(warng) << L"INI parser Error: duplicate key '" << key << L"' on line " << lineNo_ << L", ignoring line.";
    return;
  }
  // Split at the first '=': "a = b = c" gives the key a with the value "b = c". An empty value is
  // accepted.
  section_->push_back(IniTree::value_type(key, IniTree(TrimSpace(std::wstring_view(line).substr(eq + 1)))));
}

// A node with children is a section, written by recursion under its full name; a childless one is
// an empty section at the root and a key or comment below it. The header is written once per
// level, which fits the reader's trees: there a section's keys come before its sub-sections.
void WriteIni(std::wostream& out, const IniTree& node, const std::wstring& parentName) {
  bool headerWritten = false;
  for (const auto& [name, child] : node) {
    if (!child.empty()) {
      WriteIni(out, child, parentName.empty() ? name : parentName + L"|" + name);
    } else if (parentName.empty()) {
      out << L"\n[" << name << L"]\n";
    } else {
      if (!headerWritten) {
        out << L"\n[" << parentName << L"]\n";
        headerWritten = true;
      }
      if (!name.empty() && name[0] == L';') {
        // The data is the whole comment line with its own ';' or '#', so the numbered name is left
        // out.
        out << child.data() << L'\n';
      } else {
        out << name << L'=' << child.data() << L'\n';
      }
    }
  }
  out.flush();
}

}  // namespace tqagent
