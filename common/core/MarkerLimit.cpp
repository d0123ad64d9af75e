#include "common/core/MarkerLimit.h"

#include <stdexcept>

#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

// Perl syntax, with "." stopping at a line separator as in Perl: a greedy ".*" would otherwise run to the
// end of whatever has been read, so the texts would depend on where reads end. "(?s)" in a marker lets it
// cross lines again.
constexpr boost::regex_constants::syntax_option_type kMarkerSyntax =
    boost::regex_constants::perl | boost::regex_constants::no_mod_s;

// Whether the compiled expression holds a \K. Its program is read rather than its text, so that only what the
// library took for \K counts: not "\\K", "[\K]", "\Q\K\E", nor a \K in a comment. Every state of the program
// lies on the chain of `next`, in the order it was compiled; \K is the mark of index -5.
template <class Char>
bool HoldsKeepOut(const boost::basic_regex<Char>& re) {
  namespace detail = boost::BOOST_REGEX_DETAIL_NS;
  for (const detail::re_syntax_base* state = re.get_first_state(); state; state = state->next.p) {
    if (state->type == detail::syntax_element_startmark && static_cast<const detail::re_brace*>(state)->index == -5) {
      return true;
    }
  }
  return false;
}

std::string Shown(const std::string& marker) { return marker; }
std::string Shown(const std::wstring& marker) { return ToUtf8(marker); }

template <class Char>
boost::basic_regex<Char> Compile(const std::basic_string<Char>& marker) {
  boost::basic_regex<Char> re(marker, kMarkerSyntax);
  if (HoldsKeepOut(re)) {
    throw std::runtime_error("The event marker '" + Shown(marker) + "' holds \\K, which event markers cannot use.");
  }
  return re;
}

}  // namespace

boost::wregex CompileMarker(const std::wstring& marker) { return Compile(marker); }
boost::regex CompileMarker(const std::string& marker) { return Compile(marker); }

}  // namespace tqagent
