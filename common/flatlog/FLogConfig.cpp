#include "common/flatlog/FLogConfig.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>
#include <stdexcept>
#include <vector>

#include "common/assembly/EventAssemblerFactory.h"
#include "common/core/MarkerLimit.h"
#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

const wchar_t* const kArchiveExtensions[] = {L".zip", L".gz", L".bz2", L".7z"};

std::wstring TranslateMasks(std::wstring masks) {
  boost::replace_all(masks, L"/", L"\\");
  for (const wchar_t* c : {L"\\", L"^", L".", L"$", L"|", L"(", L")", L"[", L"]", L"{", L"}", L"*", L"+", L"?", L"/"})
    boost::replace_all(masks, c, std::wstring(L"\\") + c);
  boost::replace_all(masks, L"\\?", L".");
  boost::replace_all(masks, L"\\*", L".*");
  boost::replace_all(masks, L";", L"|");
  return masks;
}

// Case is folded on both sides by the process's C.UTF-8 handle: the regular expression's own folding
// goes by the global locale, which knows no letters beyond ASCII.
boost::wregex CompileMasks(const std::wstring& masks) {
  return boost::wregex(ToLower(TranslateMasks(masks)), boost::regex::perl);
}

void CheckQuote(const std::wstring& text, const char* key) {
  const size_t quote = text.find(L'"');
  if (quote == std::wstring::npos) return;
  throw std::runtime_error("Invalid character ('" + ToUtf8(std::wstring_view(text).substr(quote)) + "') in the '" +
                           key + "' pattern.");
}

}  // namespace

FLogConfig::FLogConfig(const std::wstring& sectionName, const boost::property_tree::wptree& section)
    : name(sectionName),
      directory(GetSectionString(section, L"directory")),
      include(GetSectionString(section, L"include")),
      exclude(GetSectionString(section, L"exclude")),
      charset(GetSectionString(section, L"charset")),
      event_marker(GetSectionString(section, L"event_marker")) {
  if (include.empty()) include = L"*";
  if (event_marker.empty()) event_marker = L"^";
}

void FLogConfig::AddArchiveExclusion(const std::wstring& extension) {
  std::vector<std::wstring> pieces;
  const std::wstring joined = include + L";" + exclude;
  boost::split(pieces, joined, [](wchar_t c) { return c == L';'; });
  for (const auto& piece : pieces) {
    const size_t at = piece.find(extension);
    if (at != std::wstring::npos && at + extension.size() == piece.size()) return;
  }
  exclude += L";*" + extension;
}

void FLogConfig::SetDefaults() {
  for (const wchar_t* extension : kArchiveExtensions) AddArchiveExclusion(extension);
  for (wchar_t& c : charset)
    if (c >= L'a' && c <= L'z') c = c - L'a' + L'A';
}

void FLogConfig::CheckInclude(const std::wstring& text) { CheckQuote(text, "include"); }
void FLogConfig::CheckExclude(const std::wstring& text) { CheckQuote(text, "exclude"); }

void FLogConfig::CheckCharset(const std::wstring& text) {
  if (text.empty() || text == L"UTF-8" || text == L"UTF-16LE" || text == L"UTF-16BE") return;
  throw std::runtime_error("Invalid character set specification ('" + ToUtf8(text) + "').");
}

void FLogConfig::CheckEventMarker(const std::wstring& marker) { CompileMarker(marker); }

void FLogConfig::Validate() const {
  if (name.empty()) throw std::runtime_error("Missing or invalid channel name.");
  if (directory.empty()) throw std::runtime_error("Missing or invalid directory specification.");
  CheckInclude(include);
  CheckExclude(exclude);
  CheckCharset(charset);
  if (event_marker.empty()) throw std::runtime_error("Missing event marker pattern.");
  CheckEventMarker(event_marker);
}

FLogSessionSettings::FLogSessionSettings(const std::wstring& sectionName, const boost::property_tree::wptree& section,
                                         const std::wstring& crcSizeText)
    : FLogConfig(sectionName, section) {
  if (!crcSizeText.empty()) {
    // Out of range or not a number reads as 0, which Validate refuses.
    try {
      const unsigned long long v = std::stoull(crcSizeText);
      crcDataSize = v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
    } catch (const std::exception&) {
      crcDataSize = 0;
    }
  }
}

void FLogSessionSettings::Validate() const {
  FLogConfig::Validate();
  if (crcDataSize < kMinCrcDataSize || crcDataSize > kMaxCrcDataSize)
    throw std::runtime_error("CRC data size should reside within [" + std::to_string(kMinCrcDataSize) + ", " +
                             std::to_string(kMaxCrcDataSize) + "].");
}

void CheckGlobPattern(const std::wstring& masks) { CompileMasks(masks); }

struct FileNameFilter::Impl {
  boost::wregex include;
  boost::wregex exclude;
};

FileNameFilter::FileNameFilter(const std::wstring& include, const std::wstring& exclude)
    : impl_(new Impl{CompileMasks(include), CompileMasks(exclude)}) {}
FileNameFilter::~FileNameFilter() = default;
FileNameFilter::FileNameFilter(FileNameFilter&&) noexcept = default;
FileNameFilter& FileNameFilter::operator=(FileNameFilter&&) noexcept = default;

bool FileNameFilter::Match(const std::wstring& fileName) const {
  std::wstring name = ToLower(fileName);
  boost::replace_all(name, L"/", L"\\");
  return boost::regex_match(name, impl_->include) && !boost::regex_match(name, impl_->exclude);
}

}  // namespace tqagent
