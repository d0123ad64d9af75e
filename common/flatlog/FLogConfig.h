// Settings of one [filelog|name] section: defaults, validation, and the file-name filter.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <string>

namespace tqagent {

class FLogConfig {
 public:
  FLogConfig() = default;
  // The five keys as written; include "*" and event_marker "^" when empty.
  FLogConfig(const std::wstring& name, const boost::property_tree::wptree& section);
  FLogConfig(const FLogConfig&) = default;
  FLogConfig(FLogConfig&&) = default;
  FLogConfig& operator=(const FLogConfig&) = default;
  FLogConfig& operator=(FLogConfig&&) = default;
  virtual ~FLogConfig() = default;

  // Excludes the archive kinds that no mask names and upper-cases the charset.
  virtual void SetDefaults();
  // Raises std::runtime_error (or the regular-expression error) for unusable settings.
  virtual void Validate() const;

  static void CheckInclude(const std::wstring& include);
  static void CheckExclude(const std::wstring& exclude);
  static void CheckCharset(const std::wstring& charset);
  static void CheckEventMarker(const std::wstring& marker);

  std::wstring name;
  std::wstring directory;
  std::wstring include;
  std::wstring exclude;
  std::wstring charset;
  std::wstring event_marker;

 private:
  void AddArchiveExclusion(const std::wstring& extension);
};

// A session's settings: the section plus the number of bytes its fingerprints cover. Copied and
// assigned member by member, so no copy leaves one behind.
class FLogSessionSettings final : public FLogConfig {
 public:
  static constexpr uint32_t kDefaultCrcDataSize = 256;
  static constexpr uint32_t kMinCrcDataSize = 32;
  static constexpr uint32_t kMaxCrcDataSize = 4096;

  FLogSessionSettings() = default;
  // An empty size text gives 256.
  FLogSessionSettings(const std::wstring& name, const boost::property_tree::wptree& section,
                      const std::wstring& crcSizeText);

  void Validate() const override;

  uint32_t crcDataSize = kDefaultCrcDataSize;
};

// Masks ("*" any run, "?" one character, ";" between masks) matched against whole file names, case
// folded by the process's C.UTF-8 handle. A match takes at most name length times mask length steps
// and never throws, whatever the name.
class FileNameFilter {
 public:
  FileNameFilter(const std::wstring& include, const std::wstring& exclude);

  bool Match(const std::wstring& fileName) const;

 private:
  // Folded once; ";" still between the masks.
  std::wstring include_;
  std::wstring exclude_;
};

}  // namespace tqagent
