/*
 * Builds the agent's version text from the version constants and the TQ_BUILD_NUMBER macro, and
 * tells whether another version text is newer. IsNewerVersion joins the pieces: ParseVersion
 * splits the text into four integers and VersionLess compares them with the built-in four. The
 * build number is kept as text and becomes a number only for that comparison.
 */
#include "common/utils/Version.h"

#include <boost/lexical_cast.hpp>
#include <boost/tokenizer.hpp>
#include <cctype>
#include <cstdio>
#include <stdexcept>

// Two levels are needed because # does not expand its argument: with a build number of 57 the pair
// gives "57", while the inner macro alone would give "TQ_BUILD_NUMBER".
#define TQ_STRINGIFY2(x) #x
#define TQ_STRINGIFY(x) TQ_STRINGIFY2(x)

namespace tqagent {

namespace {
struct PunctOrSpace {
  bool operator()(char c) const {
    const auto u = static_cast<unsigned char>(c);
    return std::ispunct(u) || std::isspace(u);
  }
};

// Splits at every character that PunctOrSpace accepts, dropping them and empty tokens.
struct VersionSeparator {
  void reset() {}
  template <typename It, typename Token>
  bool operator()(It& next, It end, Token& tok) {
    PunctOrSpace sep;
    while (next != end && sep(*next)) ++next;
    // Trailing separators end the split without an empty token, so "4.0.0.57." still has four
    // parts. A minus sign is a separator too, so no part comes out negative.
    if (next == end) return false;
    It start = next;
    while (next != end && !sep(*next)) ++next;
    tok.assign(start, next);
    return true;
  }
};
}  // namespace

std::string GetBuildNumber() { return TQ_STRINGIFY(TQ_BUILD_NUMBER); }

std::string GetAgentVersion() {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%s", kVersionMajor, kVersionMinor, kVersionRevision,
                GetBuildNumber().c_str());
  return buf;
}

std::vector<int32_t> ParseVersion(const std::string& text) {
  std::vector<int32_t> parts;
  boost::tokenizer<VersionSeparator> tokens(text, VersionSeparator());
  for (const auto& token : tokens) {
    if (parts.size() == 4) {
      throw std::runtime_error("The provided version string has more than4components: " + text);
    }
    parts.push_back(boost::lexical_cast<int32_t>(token));
  }
  if (parts.size() < 4) throw std::runtime_error("Not enough components in the version string: " + text);
  return parts;
}

bool VersionLess(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  if (a.size() != 4 || b.size() != 4) {
    throw std::runtime_error("Invalid format for the first or the second version.");
  }
  for (size_t i = 0; i < 4; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

bool IsNewerVersion(const std::string& text) {
  const std::vector<int32_t> own{kVersionMajor, kVersionMinor, kVersionRevision,
                                 boost::lexical_cast<int32_t>(GetBuildNumber())};
  return VersionLess(own, ParseVersion(text));
}

}  // namespace tqagent
