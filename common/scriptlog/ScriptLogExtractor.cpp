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

// Length of the UTF-8 sequence that the lead byte c opens.
size_t SequenceLength(unsigned char c) {
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  if ((c & 0xFC) == 0xF8) return 5;
  return 6;
}

}  // namespace

// The match results are kept between searches so that a search allocates nothing.
struct ScriptLogExtractor::Matcher {
  explicit Matcher(const std::string& marker) : regex(marker, kMarkerSyntax), lineStarts(marker == "^") {}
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
  const auto* p = reinterpret_cast<const unsigned char*>(begin);
  size_t first = 0;
  while (first < size && IsBlankByte(p[first])) ++first;
  p += first;
  size_t n = std::min(size - first, kMaxPending);
  for (size_t back = 1; back <= 6 && back <= n; ++back) {
    const unsigned char c = p[n - back];
    if (c < 0x80) break;
    if ((c & 0xC0) == 0xC0) {
      if (SequenceLength(c) != back) n -= back;
      break;
    }
  }
  while (n > 0 && IsBlankByte(p[n - 1])) --n;
  std::string entry(reinterpret_cast<const char*>(p), n);
  // The entry is sent as text: a byte that is not UTF-8 (a Latin-1 letter) would have the server
  // refuse the whole batch. Replacements are longer than the bytes they replace: cut to the limit
  // again, between two characters.
  if (!IsValidUtf8(entry)) entry = RepairUtf8(entry);
  if (entry.size() > kMaxPending) {
    n = kMaxPending;
    while ((static_cast<unsigned char>(entry[n]) & 0xC0) == 0x80) --n;
    while (n > 0 && IsBlankByte(static_cast<unsigned char>(entry[n - 1]))) --n;
    entry.resize(n);
  }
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
  // A search that throws (an expression too complex for the bytes) consumes them all.
  const auto searched = [&](const auto& search) {
    try {
      search();
      return true;
    } catch (const std::exception& ex) {
      TQ_LOG_LIMITED(error) << L"Exception while running regex_search: " << FromUtf8(ex.what());
      e = s = end;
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
  if (s > e && !searched(matchAgain)) return;
  while (e < end) {
    const bool begun = s > e;
    const char* at = nullptr;
    MarkerFound found = MarkerFound::kNone;
    if (!searched([&] { found = FindMarker(matcher.regex, text, s, match, at); })) return;
    if (found == MarkerFound::kNone) {
      // No marker begins in these bytes.
      s = end;
      if (begun && static_cast<size_t>(end - e) < kMaxPending) return;
      if (begun) entries_.push_back(MakeEntry(e, kMaxPending));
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
      if (begun) entries_.push_back(MakeEntry(e, end - e));
      e = s = end;
      return;
    }
    // The search began after e, so the text before the marker is never empty.
    if (begun) entries_.push_back(MakeEntry(e, at - e));
    e = at;
    // After a marker that matches no bytes the next search starts one byte on: from the same place it would
    // find that marker again.
    markerEnd_ = match[0].second - at;
    s = markerEnd_ != 0 ? match[0].second : at + 1;
  }
}

void ScriptLogExtractor::MakeRoom(const char* first, const char*& e, const char*& s, const char* end) {
  if (s > e) {
    entries_.push_back(MakeEntry(e, s - e));
    e = s;
  }
  if (e == first) e = s = end;
}

void ScriptLogExtractor::Keep(const char* e, const char* s, const char* end, bool final) {
  if (final) {
    if (s > e) entries_.push_back(MakeEntry(e, end - e));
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
