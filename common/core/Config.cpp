#include "common/core/Config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/utils/ErrorReport.h"
#include "common/utils/FileUtils.h"
#include "common/utils/Logger.h"
#include "common/utils/OpenFileShared.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

constexpr std::array<std::wstring_view, 4> kSingleKinds{L"server", L"storage", L"logging", L"update"};
constexpr std::array<std::wstring_view, 5> kNamedKinds{L"winlog", L"filelog", L"parser", L"scriptlog", L"common"};

struct ProtectedKey {
  const wchar_t* section;
  const wchar_t* key;
};
constexpr ProtectedKey kServerProtectedKeys[] = {
    {L"server", L"proto"},          {L"server", L"hostname"},    {L"server", L"port"},         {L"server", L"ssl"},
    {L"server", L"ssl_accept_any"}, {L"update", L"auto_update"}, {L"update", L"package_type"},
};

constexpr wchar_t kLocalForbidden[] = L".,;:{}~!@#$%^&*()?<>[]'\"";
constexpr wchar_t kServerForbidden[] = L",;:{}~!@#$%^&*()?<>[]'\"";

bool Contains(const std::array<std::wstring_view, 4>& kinds, std::wstring_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}
bool Contains(const std::array<std::wstring_view, 5>& kinds, std::wstring_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::wstring ErrnoText(int err) { return FromUtf8(std::generic_category().message(err)); }

// OpenFileShared tells anything but a regular file or a folder by EINVAL.
std::wstring OpenErrorText(int err) { return err == EINVAL ? L"Not a regular file" : ErrnoText(err); }

std::wstring Key(std::wstring_view section, std::wstring_view key) {
  std::wstring out(section);
  out += L'.';
  out += key;
  return out;
}

const wchar_t* YesNo(bool value) { return value ? L"yes" : L"no"; }

// The whole text as a decimal signed 32-bit number; blanks around it are tolerated.
bool ParseInt32(const std::wstring& text, int32_t& value) {
  const std::wstring t = TrimSpace(text);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == L'+' || t[i] == L'-')) negative = t[i++] == L'-';
  if (i == t.size()) return false;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < L'0' || t[i] > L'9') return false;
    v = v * 10 + (t[i] - L'0');
    if (v > int64_t{1} << 32) return false;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

void RemoveCommentsFrom(Config::Tree& tree) {
  for (auto it = tree.begin(); it != tree.end();) {
    if (!it->first.empty() && it->first[0] == L';') {
      it = tree.erase(it);
    } else {
      RemoveCommentsFrom(it->second);
      ++it;
    }
  }
}

std::wstring CreationTime(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  const long long micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string text(buf);
  if (micros > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", micros);
    text += frac;
  }
  return FromUtf8(text);
}

}  // namespace

Config::Config(const std::wstring& localPath, std::string_view serverText) : tree_(std::make_unique<Tree>()) {
  Tree local;
  Tree server;
  try {
    localFileUnreadable_ = !ReadFile(localPath, local);
    ParseText(serverText, server);
    RemoveProtectedKeys(server);
    Merge(local, server, true);
  } catch (const std::exception& e) {
    TQ_LOG(error) << FromUtf8(e.what());
  }
  tree_->swap(local);
}

Config::Config(std::string_view serverText) : tree_(std::make_unique<Tree>()) {
  try {
    ParseText(serverText, *tree_);
  } catch (const std::exception& e) {
    TQ_LOG(error) << FromUtf8(e.what());
  }
}

bool Config::ReadFile(const std::wstring& path, Tree& tree) {
  std::string bytes;
  int err = 0;
  // Regular files only, opened without blocking: a FIFO here would hold the configuring thread for good.
  const int fd = OpenFileShared(path);
  if (fd < 0) {
    err = errno;
  } else {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        bytes.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        err = errno;
        break;
      }
    }
    ::close(fd);
  }
  if (err != 0) {
    const std::wstring message =
        L"Cannot open config file: " + path + L". " + (fd < 0 ? OpenErrorText(err) : ErrnoText(err));
    ReportEventLogError(message);
    TQ_LOG(error) << message;
    return err == ENOENT;
  }

  TQ_LOG(trace) << L"Reading configuration from: " << path;
  try {
    StrictUtf8Buf buf(bytes);
    std::wistream in(&buf);
    IniFileParser().Parse(in, tree, &Config::ValidateSectionName, false);
  } catch (const std::exception& e) {
    const std::wstring message = L"Cannot parse config from " + path + L". " + FromUtf8(e.what());
    ReportEventLogError(message);
    TQ_LOG(error) << message << Logger::kLineBreak << Logger::kLineBreak
                  << L"            ERROR! Cannot read configuration file. Please make sure that congif.ini is "
                     L"correct and encoded in UTF8 format."
                  << Logger::kLineBreak;
    return false;
  }
  return true;
}

void Config::ParseText(std::string_view text, Tree& tree) {
  try {
    std::wistringstream in(FromUtf8(text));
    IniFileParser().Parse(in, tree, &Config::ValidateServerSectionName, true);
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Cannot parse config: " << FromUtf8(e.what());
  }
}

void Config::RemoveProtectedKeys(Tree& tree) {
  for (const auto& p : kServerProtectedKeys) {
    const auto section = tree.find(p.section);
    if (section == tree.not_found()) continue;
    if (section->second.find(p.key) == section->second.not_found()) continue;
    TQ_LOG(warng) << L"Config key [" << p.section << L"]." << p.key << L" received from server will be ignored.";
    section->second.erase(p.key);
  }
}

void Config::Merge(Tree& destination, const Tree& source, bool overwrite) {
  for (const auto& [name, child] : source) {
    try {
      Tree* target;
      const auto existing = destination.find(name);
      if (existing != destination.not_found()) {
        target = &existing->second;
        if (overwrite) target->data() = child.data();
      } else {
        target = &destination.push_back(Tree::value_type(name, Tree(child.data())))->second;
      }
      if (child.empty()) continue;
      std::wstring priority;
      if (const auto p = child.find(L"merge_priority"); p != child.not_found()) {
        priority = p->second.data();
      } else if (const auto q = target->find(L"merge_priority"); q != target->not_found()) {
        priority = q->second.data();
      }
      Merge(*target, child, priority != L"agent");
    } catch (const std::exception& e) {
      TQ_LOG(error) << FromUtf8(e.what());
    }
  }
}

Config::Config(const Config& other)
    : tree_(std::make_unique<Tree>(*other.tree_)), localFileUnreadable_(other.localFileUnreadable_) {}
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(Config&&) noexcept = default;
Config::~Config() = default;

void Config::RemoveComments() { RemoveCommentsFrom(*tree_); }

void Config::DumpEffectiveConfig(const std::wstring& path) const {
  DumpEffectiveConfig(path, std::chrono::system_clock::now());
}

void Config::DumpEffectiveConfig(const std::wstring& path, std::chrono::system_clock::time_point now) const {
  const std::string narrow = ToUtf8(path);
  // Read-only for the owner alone: the file carries server.password.
  const auto makeReadOnly = [&] {
    struct stat st {};
    if (::lstat(narrow.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::chmod(narrow.c_str(), S_IRUSR) != 0) {
      throw std::runtime_error(std::generic_category().message(errno));
    }
  };
  try {
    // Neither a link (it would lead the secrets elsewhere) nor a FIFO or device is written or replaced.
    struct stat st {};
    if (::lstat(narrow.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      TQ_LOG(warng) << L"Cannot open " << path << L" file for write operation. "
                    << (S_ISLNK(st.st_mode) ? ErrnoText(ELOOP) : std::wstring(L"Not a regular file"));
      return;
    }
    // A new file renamed over the old one: a descriptor or a second name that others took of an older
    // file, readable while it was, never reaches the new one.
    FreshFile fresh(narrow);
    if (!fresh.valid()) {
      const int err = errno;
      TQ_LOG(warng) << L"Cannot open " << path << L" file for write operation. " << ErrnoText(err);
      makeReadOnly();
      return;
    }
    std::wostringstream out;
    out << L"; Dynamic file representing the effective configuration of Ostwin Tessaro Agent "
           L"(merged server-side and client-side configuration)\n"
        << L";     DO NOT EDIT THIS FILE BY HAND -- YOUR CHANGES WILL BE OVERWRITTEN\n"
        << L"; Creation time: " << CreationTime(now) << L'\n';
    WriteIni(out, *tree_, std::wstring());
    const std::string utf8 = ToUtf8(out.str());
    std::string bytes;
    bytes.reserve(utf8.size() + utf8.size() / 8);
    for (const char c : utf8) {
      if (c == '\n') bytes += '\r';
      bytes += c;
    }
    if (!WriteAll(fresh.fd(), bytes) || !fresh.PutInPlace(S_IRUSR)) {
      throw std::runtime_error(std::generic_category().message(errno));
    }
    TQ_LOG(trace) << L"The current effective configuration is dumped into file " << path;
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Cannot write config to " << path << L". " << FromUtf8(e.what());
    try {
      makeReadOnly();
    } catch (const std::exception&) {
    }
  }
}

bool Config::ValidateSectionName(const std::wstring& name, std::wstring& error) {
  if (name.find_first_of(kLocalForbidden) != std::wstring::npos) {
    error = std::wstring(L"Section name cannot contain following characters: ") + kLocalForbidden + L".";
    return false;
  }
  return CheckSectionKind(name, error);
}

bool Config::ValidateServerSectionName(const std::wstring& name, std::wstring& error) {
  if (name.find_first_of(kServerForbidden) != std::wstring::npos) {
    error = std::wstring(L"Section name cannot contain following characters: ") + kServerForbidden + L".";
    return false;
  }
  return CheckSectionKind(name, error);
}

bool Config::CheckSectionKind(const std::wstring& name, std::wstring& error) {
  const size_t bar = name.find(L'|');
  if (bar == std::wstring::npos) {
    const std::wstring kind = TrimSpace(name);
    if (Contains(kSingleKinds, kind)) return true;
    if (Contains(kNamedKinds, kind)) {
      error = L"Section '" + kind + L"' should have custom name delimited by | character.";
    } else {
      error = L"Unknown section '" + kind + L"'.";
    }
    return false;
  }
  const std::wstring kind = TrimSpace(std::wstring_view(name).substr(0, bar));
  if (Contains(kSingleKinds, kind)) {
    error = L"Section '" + kind + L"' cannot contain | character.";
    return false;
  }
  if (!Contains(kNamedKinds, kind)) {
    error = L"Unknown section '" + kind + L"'.";
    return false;
  }
  if (name.find(L'|', bar + 1) != std::wstring::npos) {
    error = L"Section name can contain only one | character.";
    return false;
  }
  const std::wstring custom = TrimSpace(std::wstring_view(name).substr(bar + 1));
  if (custom.empty()) {
    error = L"No custom name mentioned for section '" + kind + L"'.";
    return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t dot = custom.find(L'.', start);
    if ((dot == std::wstring::npos ? custom.size() : dot) == start) {
      error = L"Section custom name '" + custom + L"' contains empty parts.";
      return false;
    }
    if (dot == std::wstring::npos) return true;
    start = dot + 1;
  }
}

const Config::Tree* Config::FindSection(std::wstring_view section, const std::wstring& customName,
                                        std::wstring_view key, bool logMissing, const std::wstring& defaultText) const {
  const auto found = tree_->get_child_optional(Tree::path_type(std::wstring(section), L'.'));
  if (!found) {
    if (logMissing) {
      TQ_LOG(warng) << L"Cannot find section for " << Key(section, key) << L" in config" << defaultText;
    }
    return nullptr;
  }
  if (customName.empty()) return &*found;
  const auto named = found->find(customName);
  if (named == found->not_found()) {
    TQ_LOG(warng) << L"Cannot find section for " << section << L'|' << customName << L'.' << key << L" in config"
                  << defaultText;
    return nullptr;
  }
  return &named->second;
}

int32_t Config::GetInt(const std::wstring& customName, const ConfigIntKey& key) const {
  const bool normal = key.mode == ConfigKeyMode::Normal;
  const std::wstring usingDefault = L". Using default: " + std::to_wstring(key.defaultValue);
  const Tree* section = FindSection(key.section, customName, key.key, normal, usingDefault);
  if (!section) return key.defaultValue;
  const auto it = section->find(std::wstring(key.key));
  if (it == section->not_found()) {
    if (normal) {
      TQ_LOG(trace) << L"Configuration key " << Key(key.section, key.key) << L" is not specified" << usingDefault;
    }
    return key.defaultValue;
  }
  const std::wstring& text = it->second.data();
  const std::wstring suffix = normal ? usingDefault : std::wstring();
  int32_t value = 0;
  if (ParseInt32(text, value)) {
    if (value >= key.minimum && value <= key.maximum) {
      if (key.mode != ConfigKeyMode::Private) {
        TQ_LOG(trace) << L"Read config param " << Key(key.section, key.key) << L" = " << value;
      }
      return value;
    }
    TQ_LOG(warng) << L"Config param " << Key(key.section, key.key) << L" = " << value << L" is out of range ("
                  << key.minimum << L',' << key.maximum << L')' << suffix;
  } else if (text.empty()) {
    TQ_LOG(warng) << L"Config param " << Key(key.section, key.key) << L" is empty" << suffix;
  } else {
    TQ_LOG(warng) << L"Wrong value is specified for config param " << Key(key.section, key.key)
                  << L". The value should be an integer in range (" << key.minimum << L',' << key.maximum << L')'
                  << suffix;
  }
  return key.defaultValue;
}

std::wstring Config::GetString(const std::wstring& customName, const ConfigStringKey& key) const {
  const bool normal = key.mode == ConfigKeyMode::Normal;
  const std::wstring usingDefault = L". Using default: " + std::wstring(key.defaultValue);
  const Tree* section = FindSection(key.section, customName, key.key, normal, usingDefault);
  if (!section) return std::wstring(key.defaultValue);
  const auto it = section->find(std::wstring(key.key));
  if (it == section->not_found()) {
    if (normal) {
      TQ_LOG(trace) << L"Configuration key " << Key(key.section, key.key) << L" is not specified" << usingDefault;
    }
    return std::wstring(key.defaultValue);
  }
  const std::wstring& value = it->second.data();
  if (value.empty()) {
    TQ_LOG(warng) << L"Config param " << Key(key.section, key.key) << L" is empty" << usingDefault;
    return std::wstring(key.defaultValue);
  }
  if (key.mode != ConfigKeyMode::Private) {
    TQ_LOG(trace) << L"Read config param " << Key(key.section, key.key) << L" = " << value;
  }
  return value;
}

bool Config::GetBool(const ConfigBoolKey& key) const {
  const bool normal = key.mode == ConfigKeyMode::Normal;
  const auto section = tree_->get_child_optional(Tree::path_type(std::wstring(key.section), L'.'));
  if (!section) {
    if (normal) {
      TQ_LOG(warng) << L"Cannot find section for " << Key(key.section, key.key) << L" in config. Using default: "
                    << YesNo(key.defaultValue);
    }
    return key.defaultValue;
  }
  return GetSectionBool(key, *section, std::wstring(key.section), normal);
}

bool Config::GetSectionBool(const ConfigBoolKey& key, const Tree& section, const std::wstring& displayName,
                            bool verbose) {
  const auto it = section.find(std::wstring(key.key));
  if (it == section.not_found()) {
    if (key.mode == ConfigKeyMode::Normal) {
      TQ_LOG(trace) << L"Configuration key " << displayName << L'.' << key.key << L" is not specified. Using default: "
                    << YesNo(key.defaultValue);
    }
    return key.defaultValue;
  }
  std::wstring value = it->second.data();
  for (auto& c : value) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  const bool isTrue = value == L"1" || value == L"yes";
  if (isTrue || value == L"0" || value == L"no") {
    if (verbose && key.mode != ConfigKeyMode::Private) {
      TQ_LOG(trace) << L"Read config param " << displayName << L'.' << key.key << L" = " << value;
    }
    return isTrue;
  }
  if (verbose) {
    TQ_LOG(warng) << L"Invalid value for key '" << key.key << L"' in section [" << displayName
                  << L"]. Only 'yes', 1, 'no' or 0 are acceptable. Using default: " << YesNo(key.defaultValue);
  }
  return key.defaultValue;
}

const Config::Tree* Config::FindKind(const std::wstring& kind) const {
  const auto it = tree_->find(kind);
  return it == tree_->not_found() ? nullptr : &it->second;
}

std::vector<std::pair<std::wstring, const Config::Tree*>> Config::GetCommonSections(const std::wstring& kind) const {
  std::vector<std::pair<std::wstring, const Tree*>> sections;
  const auto common = tree_->find(L"common");
  if (common == tree_->not_found()) return sections;
  for (const std::wstring& name : {std::wstring(L"global"), kind}) {
    const auto it = common->second.find(name);
    if (it != common->second.not_found()) sections.emplace_back(L"common|" + name, &it->second);
  }
  return sections;
}

std::wstring Config::GetSectionNamespace(const std::wstring& sectionName) {
  const size_t bar = sectionName.find(L'|');
  const std::wstring name = TrimSpace(bar == std::wstring::npos ? std::wstring_view(sectionName)
                                                                : std::wstring_view(sectionName).substr(bar + 1));
  const size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? std::wstring() : name.substr(0, dot);
}

}  // namespace tqagent
