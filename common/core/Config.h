// The agent's configuration: the local "tqagent.ini" merged with the server's text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/ConfigKeys.h"
#include "common/utils/IniFile.h"

namespace tqagent {

class Config {
 public:
  using Tree = IniTree;

  // Never raises: failures are logged and leave an empty or partial tree.
  Config(const std::wstring& localPath, std::string_view serverText);
  // Text alone, with the server's rules: comments kept, dots allowed in custom names.
  explicit Config(std::string_view serverText);
  Config(const Config& other);
  Config(Config&&) noexcept;
  Config& operator=(Config&&) noexcept;
  ~Config();

  // Walking it takes <boost/property_tree/ptree.hpp>.
  const Tree& GetTree() const { return *tree_; }
  // The local file is there but could not be read (not a regular file, no access, a read error) or
  // parsed (a character that is not UTF-8): the tree lacks its part.
  bool LocalFileUnreadable() const { return localFileUnreadable_; }

  // Writes "tqagent-effective.ini" as a new file of this account, put in place of the old one by a
  // rename and left 0400; a link or anything but a plain file at its name is left as it is.
  void DumpEffectiveConfig(const std::wstring& path) const;
  void DumpEffectiveConfig(const std::wstring& path, std::chrono::system_clock::time_point now) const;
  void RemoveComments();

  // Getters never fail: anything unusable gives the descriptor's default.
  int32_t GetInt(const ConfigIntKey& key) const { return GetInt(std::wstring(), key); }
  int32_t GetInt(const std::wstring& customName, const ConfigIntKey& key) const;
  std::wstring GetString(const ConfigStringKey& key) const { return GetString(std::wstring(), key); }
  std::wstring GetString(const std::wstring& customName, const ConfigStringKey& key) const;
  bool GetBool(const ConfigBoolKey& key) const;
  static bool GetSectionBool(const ConfigBoolKey& key, const Tree& section, const std::wstring& displayName,
                             bool verbose);
  // Scope of parser names: parser|a.b.c gives a.b.
  static std::wstring GetSectionNamespace(const std::wstring& sectionName);
  // The sections of one kind ([filelog|...] and the like); null when there are none.
  const Tree* FindKind(const std::wstring& kind) const;
  // "<kind>|<name>", the section's name in messages and for its assembler.
  static std::wstring SectionName(const std::wstring& kind, const std::wstring& name) { return kind + L"|" + name; }
  // The sections [common|global] and [common|<kind>] that exist, in that order, with their names.
  std::vector<std::pair<std::wstring, const Tree*>> GetCommonSections(const std::wstring& kind) const;

  // False when the file is there but cannot be read or parsed; a missing file leaves the tree empty too.
  static bool ReadFile(const std::wstring& path, Tree& tree);
  static void ParseText(std::string_view text, Tree& tree);
  static void RemoveProtectedKeys(Tree& tree);
  static void Merge(Tree& destination, const Tree& source, bool overwrite);

  static bool ValidateSectionName(const std::wstring& name, std::wstring& error);
  static bool ValidateServerSectionName(const std::wstring& name, std::wstring& error);
  static bool CheckSectionKind(const std::wstring& name, std::wstring& error);

 private:
  // The section a getter reads: the descriptor's, or its child customName; null when missing.
  const Tree* FindSection(std::wstring_view section, const std::wstring& customName, std::wstring_view key,
                          bool logMissing, const std::wstring& defaultText) const;

  // Held apart so that this header needs only the tree's declaration.
  std::unique_ptr<Tree> tree_;
  bool localFileUnreadable_ = false;
};

}  // namespace tqagent
