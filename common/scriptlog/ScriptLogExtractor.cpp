#include "common/scriptlog/ScriptLogExtractor.h"

#include <algorithm>
#include <boost/regex.hpp>
#include <cstring>

#include "common/core/MarkerLimit.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

bool IsBlankByte(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// Bytes at the end of a cut text that begin a character whose other bytes were cut off.
size_t CutCharacterLength(std::string_view text) {
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

// The match results are kept between searches so that a search allocates nothing.
struct ScriptLogExtractor::Matcher {
  explicit Matcher(const std::string& marker) : regex(CompileMarker(marker)), lineStarts(marker == "^") {}
  boost::regex regex;
  boost::cmatch match;
  // The default marker: a line start, which looks only at the byte before it.
  bool lineStarts;
};

ScriptLogExtractor::ScriptLogExtractor(const std::string& marker, Handler handler)
    : matcher_(std::make_unique<Matcher>(marker)),
      handler_(std::move(handler)),
      pending_(std::make_unique<char[]>(kMarkerContext + kMaxPending)) {}

ScriptLogExtractor::~ScriptLogExtractor() = default;

void ScriptLogExtractor::SetMarker(const std::string& marker, Handler handler) {
  try {
    matcher_ = std::make_unique<Matcher>(marker);
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Cannot use the new event marker: " << FromUtf8(e.what());
  }
  handler_ = std::move(handler);
}

std::string ScriptLogExtractor::MakeEntry(const char* begin, size_t size) {
  std::string_view text(begin, size);
  // Blanks and control bytes are ASCII, which the repair keeps as it is, and it writes none: trimming
  // the start here is trimming it after the repair, and leaves the limit to the text.
  size_t first = 0;
  while (first < size && IsBlankByte(static_cast<unsigned char>(text[first]))) ++first;
  text = text.substr(first, kMaxPending);
  // A text that fills the limit was cut there, maybe inside a character: the character goes whole
  // with its bytes that were cut off.
  if (size >= kMaxPending) text.remove_suffix(CutCharacterLength(text));
  // The entry is sent as text: a byte that is not UTF-8 (a Latin-1 letter) would have the server
  // refuse the whole batch, so each becomes U+FFFD.
  std::string entry = IsValidUtf8(text) ? std::string(text) : RepairUtf8(text);
  size_t n = entry.size();
  if (n > kMaxPending) {
    // U+FFFD is longer than the byte it replaces: cut to the limit again, between two characters.
    n = kMaxPending;
    while ((static_cast<unsigned char>(entry[n]) & 0xC0) == 0x80) --n;
  }
  while (n > 0 && IsBlankByte(static_cast<unsigned char>(entry[n - 1]))) --n;
  entry.resize(n);
  return entry;
}

void ScriptLogExtractor::Extract(const char* base, const char*& e, const char*& s, const char* end, bool final) {
  const Matcher& matcher = *matcher_;
  boost::cmatch& match = matcher_->match;
  // A match trusted before the stream ends must end before this. A line start is decided by the byte
  // before it, so the default marker waits only where a carriage return may be followed by its line feed.
  const char* trusted = nullptr;
  if (!final && !(matcher.lineStarts && end[-1] != '\r')) {
    trusted = base + TrustedMatchLimit(base, end - base, kMaxPending / 2);
  }
  const MarkerText<char> text{base, end, final, trusted, static_cast<size_t>(end - e) == kMaxPending ? e : nullptr};
  // A search that throws (an expression too complex for the bytes) consumes them all, and a held text with them.
  const auto searched = [&](const auto& search) {
    try {
      search();
      return true;
    } catch (const std::exception& ex) {
      TQ_LOG_LIMITED(error) << L"Exception while running regex_search: " << FromUtf8(ex.what());
      e = s = end;
      held_.clear();
      return false;
    }
  };
  // The begun event's marker, matched again with the bytes that came: one that runs on (a greedy "\D+" crosses
  // lines) takes them, as one search over the whole output finds it.
  const auto matchAgain = [&] {
    if (boost::regex_search(e, end, match, matcher.regex, boost::match_continuous, base) &&
        static_cast<size_t>(match[0].second - e) != markerEnd_) {
      markerEnd_ = match[0].second - e;
      s = markerEnd_ != 0 ? match[0].second : e + 1;
    }
  };
  // A held text's marker is not among these bytes.
  if (s > e && held_.empty() && !searched(matchAgain)) return;
  while (e < end) {
    const bool begun = s > e || !held_.empty();
    const char* at = nullptr;
    MarkerFound found = MarkerFound::kNone;
    if (!searched([&] { found = FindMarker(matcher.regex, text, s, match, at); })) return;
    if (found == MarkerFound::kNone) {
      // No marker begins in these bytes.
      s = end;
      if (begun && held_.size() + (end - e) < kMaxPending) return;
      if (begun) Emit(e, end);
      e = end;
      return;
    }
    if (found == MarkerFound::kUndecided) {
      // A marker may begin here: the bytes that decide it are still to come.
      s = at;
      if (!begun) e = at;
      return;
    }
    at = match[0].first;
    if (at == end) {
      // A marker that matches no bytes, at the very end: it ends the event before it and begins none.
      if (begun) Emit(e, end);
      e = s = end;
      return;
    }
    // The search began after e, or a text is held: the text before the marker is never empty.
    if (begun) Emit(e, at);
    e = at;
    // After a marker that matches no bytes the next search starts one byte on: from the same place it would
    // find that marker again.
    markerEnd_ = match[0].second - at;
    s = markerEnd_ != 0 ? match[0].second : at + 1;
  }
}

void ScriptLogExtractor::MakeRoom(const char* first, const char*& e, const char*& s, const char* end) {
  if (s > e) {
    // Held while that is below the limit of a text; beyond it, the text goes out as one search cuts it.
    if (held_.size() + (s - e) < kMaxPending) {
      held_.append(e, s);
    } else {
      Emit(e, s);
    }
    e = s;
  }
  if (e != first) return;
  // The marker at the first byte is still undecided with all the room: it never completes, and a held text goes
  // on over it.
  if (!held_.empty()) Emit(e, end);
  e = s = end;
}

void ScriptLogExtractor::Keep(const char* e, const char* s, const char* end, bool final) {
  if (final) {
    if (s > e || !held_.empty()) Emit(e, end);
    e = s = end;
  }
  // The bytes before e stay in front of it, for the next search to see.
  char* const base = pending_.get();
  const char* const from = e - std::min<size_t>(e - base, kMarkerContext);
  context_ = e - from;
  pendingCount_ = end - e;
  search_ = s - e;
  if (from != base) std::memmove(base, from, end - from);
}

void ScriptLogExtractor::Feed(const char* data, size_t size, bool final) {
  try {
    const char* in = data;
    size_t left = data ? size : 0;
    // With `final`, until what is pending has been handed over too.
    while (left > 0 || (final && pendingCount_ > 0)) {
      char* const first = pending_.get() + context_;
      const size_t take = std::min(left, kMaxPending - pendingCount_);
      if (take != 0) std::memcpy(first + pendingCount_, in, take);
      pendingCount_ += take;
      in += take;
      left -= take;
      const bool last = final && left == 0;
      const char* e = first;
      const char* s = first + search_;
      const char* const end = first + pendingCount_;
      Extract(pending_.get(), e, s, end, last);
      if (!last && e == first && pendingCount_ == kMaxPending) MakeRoom(first, e, s, end);
      Keep(e, s, end, last);
    }
  } catch (...) {
    Deliver();
    throw;
  }
  Deliver();
}

void ScriptLogExtractor::Emit(const char* begin, const char* end) {
  if (held_.empty()) {
    entries_.push_back(MakeEntry(begin, end - begin));
    return;
  }
  held_.append(begin, end);
  entries_.push_back(MakeEntry(held_.data(), held_.size()));
  held_.clear();
}

void ScriptLogExtractor::Deliver() {
  if (entries_.empty()) return;
  // The handler may take the texts over; the list is reused either way, also when it throws.
  struct ClearAtEnd {
    Entries& entries;
    ~ClearAtEnd() { entries.clear(); }
  } clear{entries_};
  if (handler_) handler_(entries_);
}

}  // namespace tqagent
