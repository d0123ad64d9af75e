// Cuts the byte stream of a script's output into event texts at each match of an event marker
// (a Perl-syntax regular expression). Not thread-safe: its reader calls it from one strand only.
// It never holds more than kMaxPending bytes and never hands over a longer text.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tqagent {

class ScriptLogExtractor {
 public:
  static constexpr size_t kMaxPending = 16384;

  using Entries = std::vector<std::string>;
  // Receives the texts cut by one feed; it may take them over.
  using Handler = std::function<void(Entries& entries)>;

  // A malformed marker throws boost::regex_error.
  ScriptLogExtractor(const std::string& marker, Handler handler);
  ~ScriptLogExtractor();
  ScriptLogExtractor(const ScriptLogExtractor&) = delete;
  ScriptLogExtractor& operator=(const ScriptLogExtractor&) = delete;

  // Takes the bytes and hands complete texts to the handler (one call per feed); with `final`
  // also the rest of an event that has begun. Data may be null for a flush without bytes.
  void Feed(const char* data, size_t size, bool final);
  // The new marker applies from the next search on; a marker that does not compile is logged and
  // the old one stays. The handler is replaced in every case.
  void SetMarker(const std::string& marker, Handler handler);
  size_t PendingCount() const { return pendingCount_; }

  // Blanks and control bytes trimmed at both ends, at most kMaxPending bytes, and a UTF-8
  // sequence cut short at the end removed.
  static std::string MakeEntry(const char* begin, size_t size);

 private:
  // Searches [s, end) for markers; e is where the unconsumed bytes begin (e <= s), and moves on as
  // texts are cut or bytes discarded. afterLineFeed tells whether the byte before s is a line feed.
  void Extract(const char*& e, const char*& s, const char* end, bool afterLineFeed);
  void FeedPending(const char*& in, size_t& left, bool final);
  // Ends the pending bytes [e, end), which hold a begun event when s > e: that goes out whole.
  void FlushPending(const char* e, const char* s, const char* end);
  void FeedDirect(const char*& in, size_t& left, bool final);
  void Deliver();

  struct Matcher;

  std::unique_ptr<Matcher> matcher_;
  Handler handler_;
  std::unique_ptr<char[]> pending_;
  size_t pendingCount_ = 0;
  size_t search_ = 0;
  bool afterLineFeed_ = true;
  Entries entries_;
};

}  // namespace tqagent
