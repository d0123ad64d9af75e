// Cuts the byte stream of a script's output into event texts at each match of an event marker
// (a Perl-syntax regular expression, compiled as log-file markers are). Where a read ends never changes
// the texts: a search sees the bytes before it, the begun event's marker is matched again as bytes come,
// and a marker that the end of a read may have decided waits for the next bytes, or for the end of the
// stream or the reader's deadline. Not thread-safe: its reader calls it from one strand only. It never
// keeps more than kMaxPending bytes pending (beside the bytes before them, and fewer of a begun event that it
// holds while a marker after them is undecided) and never hands over a longer text.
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

  // A malformed marker throws boost::regex_error, one that holds \K std::runtime_error.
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

  // Every byte that is not part of a UTF-8 sequence replaced by U+FFFD, blanks and control bytes
  // trimmed at both ends, at most kMaxPending bytes cut between characters. A text of kMaxPending
  // bytes or more was cut: a character begun at its end goes whole.
  static std::string MakeEntry(const char* begin, size_t size);

 private:
  // Cuts the bytes [e, end) that follow the context [base, e): e is where the unconsumed bytes begin, s where
  // the search goes on (s > e: an event has begun at e); both move on as texts are cut or bytes dropped.
  // Unless the bytes end the stream, a match that their end may have decided (a lookahead, "\b" or "$" with
  // nothing after it) waits for the next bytes.
  void Extract(const char* base, const char*& e, const char*& s, const char* end, bool final);
  // Nothing more fits and nothing was cut since `first`: a begun event is held up to where a marker may
  // begin, which stays; a possible marker that fills everything is dropped, or goes with a held text.
  void MakeRoom(const char* first, const char*& e, const char*& s, const char* end);
  // Keeps [e, end) pending for the next feed, behind the bytes before it; with `final` hands over a begun
  // event instead.
  void Keep(const char* e, const char* s, const char* end, bool final);
  // Hands over the held text, if any, and [begin, end) as one text.
  void Emit(const char* begin, const char* end);
  void Deliver();

  struct Matcher;

  std::unique_ptr<Matcher> matcher_;
  Handler handler_;
  // The context (bytes consumed already, which the next search sees before it), then the pending bytes.
  std::unique_ptr<char[]> pending_;
  size_t context_ = 0;
  size_t pendingCount_ = 0;
  size_t search_ = 0;
  // Where the marker of the begun event ends, from its start.
  size_t markerEnd_ = 0;
  // The begun event's bytes that left the pending bytes, which they filled up to a marker that the bytes to come
  // decide, so that the marker has all the room: the event ends there if the marker completes, else goes on in
  // the pending bytes.
  std::string held_;
  Entries entries_;
};

}  // namespace tqagent
