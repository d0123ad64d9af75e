#include "common/flatlog/FLogConfig.h"

#include <wctype.h>

#include <algorithm>
#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/ptree.hpp>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/assembly/EventAssemblerFactory.h"
#include "common/core/MarkerLimit.h"
#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

const wchar_t* const kArchiveExtensions[] = {L".zip", L".gz", L".bz2", L".7z"};

// The form in which masks and names meet: lower case by the process's C.UTF-8 handle up to the first
// NUL, as ToLower folds, and "/" written as a backslash. No character folds to "*", "?", ";" or a slash.
std::wstring_view FoldInto(std::wstring_view text, wchar_t* out) {
  text = text.substr(0, text.find(L'\0'));
  const locale_t loc = Utf8Locale();
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L'/')
      out[i] = L'\\';
    else if (c < 0x80)  // folded as the handle folds it, without the call
      out[i] = c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c;
    else
      out[i] = static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), loc));
  }
  return std::wstring_view(out, text.size());
}

std::wstring FoldMasks(const std::wstring& masks) {
  std::wstring folded(masks.size(), L'\0');
  folded.resize(FoldInto(masks, folded.data()).size());
  return folded;
}

// Greedy: a "*" first takes nothing, and on a mismatch the latest "*" takes one character more. Only
// the latest needs remembering, since whatever an earlier one could take the latest can take as well;
// each retry starts one name character further on, so the work is at most name times mask length.
bool MatchesMask(std::wstring_view mask, std::wstring_view name) {
  constexpr size_t kNoStar = std::wstring_view::npos;
  size_t m = 0, n = 0, afterStar = kNoStar, retryAt = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == L'*') {
      afterStar = ++m;
      retryAt = n;
    } else if (m < mask.size() && (mask[m] == L'?' || mask[m] == name[n])) {
      ++m;
      ++n;
    } else if (afterStar != kNoStar) {
      m = afterStar;
      n = ++retryAt;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == L'*') ++m;
  return m == mask.size();
}

// An empty mask matches the empty name only.
bool MatchesAnyMask(std::wstring_view masks, std::wstring_view name) {
  for (size_t begin = 0;;) {
    const size_t end = std::min(masks.find(L';', begin), masks.size());
    if (MatchesMask(masks.substr(begin, end - begin), name)) return true;
    if (end == masks.size()) return false;
    begin = end + 1;
  }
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

FileNameFilter::FileNameFilter(const std::wstring& include, const std::wstring& exclude)
    : include_(FoldMasks(include)), exclude_(FoldMasks(exclude)) {}

bool FileNameFilter::Match(const std::wstring& fileName) const {
  // File names here are at most 255 bytes and fit the stack; a longer text is folded on the heap.
  wchar_t onStack[256];
  std::wstring onHeap;
  wchar_t* buffer = onStack;
  if (fileName.size() > std::size(onStack)) {
    onHeap.resize(fileName.size());
    buffer = onHeap.data();
  }
  const std::wstring_view name = FoldInto(fileName, buffer);
  return MatchesAnyMask(include_, name) && !MatchesAnyMask(exclude_, name);
}

}  // namespace tqagent
