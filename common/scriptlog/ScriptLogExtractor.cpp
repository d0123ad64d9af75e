#include "common/scriptlog/ScriptLogExtractor.h"

#include <algorithm>
#include <boost/regex.hpp>
#include <cstring>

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
  explicit Matcher(const std::string& marker) : regex(marker, boost::regex::perl) {}
  boost::regex regex;
  boost::cmatch match;
};

ScriptLogExtractor::ScriptLogExtractor(const std::string& marker, Handler handler)
    : matcher_(std::make_unique<Matcher>(marker)),
      handler_(std::move(handler)),
      pending_(std::make_unique<char[]>(kMaxPending)) {}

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
  return std::string(reinterpret_cast<const char*>(p), n);
}

void ScriptLogExtractor::Extract(const char*& e, const char*& s, const char* end, bool afterLineFeed) {
  bool begun = s > e;
  boost::match_flag_type flags = boost::match_default | boost::match_partial;
  if (!afterLineFeed) flags |= boost::match_not_bol;
  const boost::regex& regex = matcher_->regex;
  boost::cmatch& match = matcher_->match;
  while (e < end) {
    bool found = false;
    try {
      found = boost::regex_search(s, end, match, regex, flags);
    } catch (const std::exception& ex) {
      TQ_LOG_LIMITED(error) << L"Exception while running regex_search: " << FromUtf8(ex.what());
      e = s = end;
      return;
    }
    if (!found) {
      s = end;
      if (begun && static_cast<size_t>(end - e) < kMaxPending) return;
      if (begun) entries_.push_back(MakeEntry(e, kMaxPending));
      e = end;
      return;
    }
    if (!match[0].matched) {
      // The bytes from here on may still grow into a marker.
      s = match[0].first;
      if (!begun) e = s;
      return;
    }
    const char* markerBegin = match[0].first;
    if (begun) {
      if (markerBegin == e) {
        TQ_LOG_LIMITED(error) << L"Regex search doesn't make any progress... something wrong with regex pattern.";
        e = s = end;
        return;
      }
      entries_.push_back(MakeEntry(e, markerBegin - e));
    }
    begun = true;
    e = markerBegin;
    s = match[0].second;
    flags |= boost::match_not_bol;
  }
}

void ScriptLogExtractor::Feed(const char* data, size_t size, bool final) {
  try {
    const char* in = data;
    size_t left = data ? size : 0;
    if (left == 0) {
      if (final && pendingCount_ > 0) {
        const char* const begin = pending_.get();
        FlushPending(begin, begin + search_, begin + pendingCount_);
      }
    }
    while (left > 0) {
      if (pendingCount_ > 0) {
        FeedPending(in, left, final);
      } else {
        FeedDirect(in, left, final);
      }
    }
  } catch (...) {
    Deliver();
    throw;
  }
  Deliver();
}

void ScriptLogExtractor::FeedPending(const char*& in, size_t& left, bool final) {
  char* const begin = pending_.get();
  const size_t take = std::min(left, kMaxPending - pendingCount_);
  std::memcpy(begin + pendingCount_, in, take);
  pendingCount_ += take;
  in += take;
  left -= take;

  const char* e = begin;
  const char* s = begin + search_;
  const char* const end = begin + pendingCount_;
  const char* const searchedFrom = s;
  Extract(e, s, end, afterLineFeed_);
  if (s > searchedFrom) afterLineFeed_ = s[-1] == '\n';
  if (e == end) {
    pendingCount_ = search_ = 0;
    return;
  }
  if (final && left == 0) {
    FlushPending(e, s, end);
    return;
  }
  if (e == begin && pendingCount_ == kMaxPending) {
    // Full, and the search could neither cut nor drop a byte: nothing more fits, so every later
    // search would see the same bytes. A begun event goes out as it is; a possible marker start
    // that never completed is dropped.
    FlushPending(e, s, end);
    return;
  }
  const size_t keep = end - e;
  std::memmove(begin, e, keep);
  pendingCount_ = keep;
  search_ = s - e;
}

void ScriptLogExtractor::FlushPending(const char* e, const char* s, const char* end) {
  if (s > e) entries_.push_back(MakeEntry(e, end - e));
  afterLineFeed_ = end[-1] == '\n';
  pendingCount_ = search_ = 0;
}

void ScriptLogExtractor::FeedDirect(const char*& in, size_t& left, bool final) {
  // At most one buffer's worth, so that whatever stays unconsumed fits into pending.
  const size_t chunk = std::min(left, kMaxPending);
  const char* e = in;
  const char* s = in;
  const char* const end = in + chunk;
  Extract(e, s, end, afterLineFeed_);
  if (s > in) afterLineFeed_ = s[-1] == '\n';
  in = end;
  left -= chunk;
  if (e == end) return;
  if (final && left == 0 && s > e) {
    entries_.push_back(MakeEntry(e, end - e));
    return;
  }
  std::memcpy(pending_.get(), e, end - e);
  pendingCount_ = end - e;
  search_ = s - e;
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
