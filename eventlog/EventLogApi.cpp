/*
 * Implements an event log interface of numeric handles over a store database. Subscribe fixes a
 * position in a channel, Next turns the records after it into event handles, and Render and
 * FormatMessage turn those into values, XML or message text. Bookmarks carry positions from one
 * subscription to another. One mutex guards the handle map and the database connection, which is
 * checked against the file before use. A background thread, started by Subscribe, watches the
 * store's folder and signals subscriptions that have new records or no longer match the store.
 */
#include "eventlog/EventLogApi.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/utils/Utf8.h"
#include "eventlog/EventLogStore.h"
#include "eventlog/EventLogText.h"
#include "eventlog/SidGuid.h"
#include "eventlog/StoreDb.h"
#include "eventlog/WaitObject.h"

namespace tqagent {

using namespace evtlog;

namespace {

// ---------------------------------------------------------------------------------------------
// Handle objects

enum class Kind { Subscription, Event, Bookmark, RenderContext, Publisher, ChannelConfig };

// Base of everything a handle can refer to. The kind tag lets Find check the type before its
// static_cast, so each derived constructor must pass its own kind. The virtual destructor lets the
// handle map free objects through the base pointer.
struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
};

// Reading state of one subscriber. It belongs to one store ID and one channel generation; when
// either differs, record numbers can no longer be compared with position and the subscription
// becomes stale for good.
struct Subscription : Object {
  Subscription() : Object(Kind::Subscription) {}
  ~Subscription() override {
    if (signalFd >= 0) close(signalFd);
  }
  // Writes one 8-byte value to the descriptor and repeats the write when a signal interrupts it.
  // Other write errors are dropped.
  void Signal() const {
    const uint64_t one = 1;
    while (write(signalFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  // Duplicate of the caller's descriptor, owned by this object and closed with it.
  int signalFd = -1;
  int64_t channelId = 0;
  std::string storeId;
  uint64_t generation = 0;
  uint64_t position = 0;       // last record handed out
  uint64_t signalledUpTo = 0;  // last record the signal has been set for
  bool stale = false;          // answers 570 until closed
  // Set once Check has announced the mismatch, so a dead subscription is not signalled again on
  // every pass.
  bool staleSignalled = false;
};

// Holds its own record and shares the publisher data, so an event handle stays usable after its
// subscription is closed or the store is replaced.
struct EventObject : Object {
  EventObject() : Object(Kind::Event) {}
  EventLogRecord record;
  std::shared_ptr<const PublisherMeta> publisher;  // the record's own publisher, when known
};

struct BookmarkEntry {
  std::string channel;
  uint64_t recordId = 0;
};

struct BookmarkObject : Object {
  BookmarkObject() : Object(Kind::Bookmark) {}
  std::vector<BookmarkEntry> entries;
  // Index into entries of the one marked as current, or -1 when none is.
  int current = -1;
};

enum class Path {
  ProviderName,
  ProviderGuid,
  EventSourceName,
  EventId,
  Qualifiers,
  Version,
  Level,
  Task,
  Opcode,
  Keywords,
  TimeCreated,
  EventRecordId,
  ActivityId,
  RelatedActivityId,
  ProcessId,
  ThreadId,
  Channel,
  Computer,
  UserId,
  EventData,
  EventDataNamed,
  UserDataNamed,
  Unknown
};

// The name is filled only for the two named paths, which look up an item by it.
struct PathSpec {
  Path path = Path::Unknown;
  std::string name;
};

struct RenderContextObject : Object {
  RenderContextObject() : Object(Kind::RenderContext) {}
  std::vector<PathSpec> paths;
};

struct PublisherObject : Object {
  PublisherObject() : Object(Kind::Publisher) {}
  std::shared_ptr<const PublisherMeta> meta;
};

// The flag is copied when the handle is opened; a later change in the store does not show through
// an open handle.
struct ChannelConfigObject : Object {
  ChannelConfigObject() : Object(Kind::ChannelConfig) {}
  bool enabled = true;
};

// Counting starts at 1, which leaves 0 free to mean no handle. The counter is shared by all API
// objects in the process, each with its own mutex, and therefore has to be atomic.
std::atomic<EvtHandle> g_nextHandle{1};

// ---------------------------------------------------------------------------------------------
// XPaths

PathSpec ParsePath(const std::string& text) {
  static const std::pair<const char*, Path> kPaths[] = {
      {"Event/System/Provider/@Name", Path::ProviderName},
      {"Event/System/Provider/@Guid", Path::ProviderGuid},
      {"Event/System/Provider/@EventSourceName", Path::EventSourceName},
      {"Event/System/EventID", Path::EventId},
      {"Event/System/EventID/@Qualifiers", Path::Qualifiers},
      {"Event/System/Version", Path::Version},
      {"Event/System/Level", Path::Level},
      {"Event/System/Task", Path::Task},
      {"Event/System/Opcode", Path::Opcode},
      {"Event/System/Keywords", Path::Keywords},
      {"Event/System/TimeCreated/@SystemTime", Path::TimeCreated},
      {"Event/System/EventRecordID", Path::EventRecordId},
      {"Event/System/Correlation/@ActivityID", Path::ActivityId},
      {"Event/System/Correlation/@RelatedActivityID", Path::RelatedActivityId},
      {"Event/System/Execution/@ProcessID", Path::ProcessId},
      {"Event/System/Execution/@ThreadID", Path::ThreadId},
      {"Event/System/Channel", Path::Channel},
      {"Event/System/Computer", Path::Computer},
      {"Event/System/Security/@UserID", Path::UserId},
      {"Event/EventData/Data", Path::EventData},
  };
  // Leading slashes are dropped, so a path matches with or without them.
  std::string p = text;
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  PathSpec selector;
  for (const auto& entry : kPaths) {
    if (p == entry.first) {
      selector.path = entry.second;
      return selector;
    }
  }
  // Event/EventData/Data[@Name='X'] (either quote)
  static const std::string kNamed = "Event/EventData/Data[@Name=";
  // The extra 3 stands for two quotes and the closing bracket, so the test demands a name of at
  // least one character. For Data[@Name='X'] the prefix has 27 characters and the whole path 31,
  // and the name is the 31 - 27 - 3 = 1 character at offset 28.
  if (p.size() > kNamed.size() + 3 && p.compare(0, kNamed.size(), kNamed) == 0 && p.back() == ']') {
    const char q = p[kNamed.size()];
    if ((q == '\'' || q == '"') && p[p.size() - 2] == q) {
      selector.path = Path::EventDataNamed;
      selector.name = p.substr(kNamed.size() + 1, p.size() - kNamed.size() - 3);
      return selector;
    }
  }
  // The asterisk is matched literally. Everything after the prefix becomes the name, including any
  // further slashes. A path that fits no form is returned as Unknown, which is not an error and
  // renders as a null value.
  static const std::string kUser = "Event/UserData/*/";
  if (p.size() > kUser.size() && p.compare(0, kUser.size(), kUser) == 0) {
    selector.path = Path::UserDataNamed;
    selector.name = p.substr(kUser.size());
  }
  return selector;
}

// ---------------------------------------------------------------------------------------------
// Rendering into EvtVariant values: built with offsets first, relocated into the caller's buffer.

class ValueLayout {
 public:
  // Every slot starts as null, so a value that is not filled in needs no further handling. An
  // offset of -1 marks a slot without data outside itself; other offsets count from the start of
  // data_.
  explicit ValueLayout(size_t count) : vars_(count), offsets_(count, -1) {
    for (auto& v : vars_) {
      v.UInt64Val = 0;
      v.Count = 0;
      v.Type = kEvtVarTypeNull;
    }
  }

  EvtVariant& var(size_t i) { return vars_[i]; }

  // Appends bytes and returns their offset rather than an address, because data_ may move as it
  // grows. Padding is counted from the start of data_: after 3 bytes, a block with alignment 4
  // starts at offset 4.
  size_t Put(const void* p, size_t n, size_t align) {
    while (data_.size() % align) data_.push_back(0);
    const size_t at = data_.size();
    data_.insert(data_.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return at;
  }
  size_t PutWide(const std::string& utf8) {
    const std::wstring w = FromUtf8(utf8);
    // The terminating zero is counted in, so readers of the buffer can treat the result as a C
    // string.
    return Put(w.c_str(), (w.size() + 1) * sizeof(wchar_t), alignof(wchar_t));
  }
  size_t PutAnsi(const std::string& text) { return Put(text.c_str(), text.size() + 1, 1); }
  void Point(size_t i, size_t offset) { offsets_[i] = static_cast<int64_t>(offset); }
  // An array of pointers to data at the given offsets.
  size_t PutPointers(const std::vector<size_t>& offsets) {
    while (data_.size() % 8) data_.push_back(0);
    const size_t at = data_.size();
    // Each element first holds an offset, and its own place is noted in relocs_ so that Write can
    // turn it into an address. data_ is already a multiple of 8 long here, so Put adds no padding
    // and the noted place is exact.
    for (size_t off : offsets) {
      relocs_.push_back(data_.size());
      const uint64_t v = off;
      Put(&v, sizeof v, 8);
    }
    return at;
  }

  // The slots come first and the data follows directly; Write depends on the same arrangement.
  size_t Size() const { return vars_.size() * sizeof(EvtVariant) + data_.size(); }

  // Needs a buffer of at least Size() bytes. The stored addresses point into that very buffer, so
  // its contents cannot be moved or copied elsewhere and still be read through them. The layout
  // itself is not changed. The copies use memcpy, so the buffer needs no particular alignment
  // here.
  void Write(void* buffer) const {
    auto* base = static_cast<uint8_t*>(buffer);
    uint8_t* data = base + vars_.size() * sizeof(EvtVariant);
    if (!data_.empty()) std::memcpy(data, data_.data(), data_.size());
    // Replaces each offset inside the pointer arrays by the final address of the data it refers
    // to.
    for (size_t r : relocs_) {
      uint64_t off;
      std::memcpy(&off, data + r, sizeof off);
      const uintptr_t ptr = reinterpret_cast<uintptr_t>(data + off);
      std::memcpy(data + r, &ptr, sizeof ptr);
    }
    for (size_t i = 0; i < vars_.size(); ++i) {
      EvtVariant v = vars_[i];
      // Slots with outside data get the address; the others keep the scalar stored in them.
      if (offsets_[i] >= 0) {
        const uintptr_t ptr = reinterpret_cast<uintptr_t>(data + offsets_[i]);
        std::memcpy(&v.UInt64Val, &ptr, sizeof ptr);
      }
      std::memcpy(base + i * sizeof(EvtVariant), &v, sizeof v);
    }
  }

 private:
  std::vector<EvtVariant> vars_;
  std::vector<int64_t> offsets_;
  std::vector<uint8_t> data_;
  std::vector<size_t> relocs_;
};

EvtSystemTime ToSystemTime(uint64_t ft) {
  const std::string iso = FileTimeToIso(ft);  // "YYYY-MM-DDTHH:MM:SS.fffffffZ"
  // The fields are cut from fixed positions in the ISO text, such as the month from positions 5
  // and 6. The fraction is not read from the text.
  EvtSystemTime st{};
  st.Year = static_cast<uint16_t>(std::stoi(iso.substr(0, 4)));
  st.Month = static_cast<uint16_t>(std::stoi(iso.substr(5, 2)));
  st.Day = static_cast<uint16_t>(std::stoi(iso.substr(8, 2)));
  st.Hour = static_cast<uint16_t>(std::stoi(iso.substr(11, 2)));
  st.Minute = static_cast<uint16_t>(std::stoi(iso.substr(14, 2)));
  st.Second = static_cast<uint16_t>(std::stoi(iso.substr(17, 2)));
  // A file time counts units of 100 ns, so dividing by 10000 gives milliseconds, of which the last
  // three digits are kept.
  st.Milliseconds = static_cast<uint16_t>(ft / 10000 % 1000);
  // Sunday is 0. Day 0 gives 1, a Monday, and day 6 gives 7 % 7 = 0, a Sunday.
  st.DayOfWeek = static_cast<uint16_t>((ft / 10000000ull / 86400 + 1) % 7);  // 1601-01-01 was a Monday
  return st;
}

EvtGuid GuidOf(const std::string& text) {
  EvtGuid g;
  ParseGuid(text, &g);
  return g;
}

void PutGuid(ValueLayout& l, size_t i, const std::optional<EvtGuid>& g) {
  // A missing GUID leaves the slot null, which the reader can tell from a GUID of zeros.
  if (!g) return;
  l.var(i).Type = kEvtVarTypeGuid;
  l.Point(i, l.Put(&*g, sizeof *g, 4));
}

// The type is a parameter because a SID is also stored as wide text and differs from a string only
// in its tag.
void PutString(ValueLayout& l, size_t i, const std::string& text, uint32_t type = kEvtVarTypeString) {
  l.var(i).Type = type;
  l.Point(i, l.PutWide(text));
}

// Stores the item's value as the scalar at index i.
void PutItem(ValueLayout& l, size_t i, const EventLogItem& item) {
  // This reference stays valid while data is added, since Put grows data_ and the slots are not
  // resized.
  EvtVariant& v = l.var(i);
  v.Type = item.type;
  switch (item.type) {
    case kEvtVarTypeString:
      l.Point(i, l.PutWide(item.text));
      break;
    case kEvtVarTypeAnsiString:
      l.Point(i, l.PutAnsi(item.text));
      break;
    case kEvtVarTypeSid:
      l.Point(i, l.PutWide(item.text));
      break;
    case kEvtVarTypeGuid: {
      const EvtGuid g = GuidOf(item.text);
      l.Point(i, l.Put(&g, sizeof g, 4));
      break;
    }
    case kEvtVarTypeBinary:
      // Binary data has no terminator, so its length in bytes travels in Count.
      v.Count = static_cast<uint32_t>(item.bytes.size());
      l.Point(i, l.Put(item.bytes.data(), item.bytes.size(), 1));
      break;
    case kEvtVarTypeSysTime: {
      const EvtSystemTime st = ToSystemTime(item.bits);
      l.Point(i, l.Put(&st, sizeof st, 2));
      break;
    }
    case kEvtVarTypeSByte:
      v.SByteVal = static_cast<int8_t>(item.bits);
      break;
    case kEvtVarTypeByte:
      v.ByteVal = static_cast<uint8_t>(item.bits);
      break;
    case kEvtVarTypeInt16:
      v.Int16Val = static_cast<int16_t>(item.bits);
      break;
    case kEvtVarTypeUInt16:
      v.UInt16Val = static_cast<uint16_t>(item.bits);
      break;
    case kEvtVarTypeInt32:
      v.Int32Val = static_cast<int32_t>(item.bits);
      break;
    case kEvtVarTypeUInt32:
      v.UInt32Val = static_cast<uint32_t>(item.bits);
      break;
    case kEvtVarTypeHexInt32:
      v.HexInt32Val = static_cast<uint32_t>(item.bits);
      break;
    case kEvtVarTypeBoolean:
      v.BooleanVal = item.bits ? 1 : 0;
      break;
    case kEvtVarTypeSingle:
      v.SingleVal = static_cast<float>(item.real);
      break;
    case kEvtVarTypeDouble:
      v.DoubleVal = item.real;
      break;
    default:
      v.UInt64Val = item.bits;  // 64-bit integers, sizes, file times
  }
}

// Several items: an array of their common type, or of their texts when the types differ.
void PutItems(ValueLayout& l, size_t i, const std::vector<const EventLogItem*>& items) {
  // No items leave the slot null, and a single item becomes a plain scalar. Readers must therefore
  // expect an array only from two items on.
  if (items.empty()) return;
  if (items.size() == 1) return PutItem(l, i, *items[0]);
  uint32_t type = items[0]->type;
  // One item of another type turns the whole array into strings: a UInt32 next to a string gives
  // two strings. Binary items do so too, because Count holds the number of elements here and
  // leaves no room for each element's length.
  for (const auto* item : items)
    if (item->type != type || item->type == kEvtVarTypeBinary) type = kEvtVarTypeString;
  EvtVariant& v = l.var(i);
  v.Type = type | kEvtVarTypeArray;
  v.Count = static_cast<uint32_t>(items.size());
  // Converts the items into one contiguous run of T and points the slot at it. T comes from the
  // converter's return type, so the converter alone decides the element width; align has to suit
  // that type.
  auto putEach = [&](auto convert, size_t align) {
    using T = decltype(convert(*items[0]));
    std::vector<T> values;
    for (const auto* item : items) values.push_back(convert(*item));
    l.Point(i, l.Put(values.data(), values.size() * sizeof(T), align));
  };
  switch (type) {
    case kEvtVarTypeString:
    case kEvtVarTypeSid:
    case kEvtVarTypeAnsiString: {
      std::vector<size_t> offsets;
      // The texts are stored first, since the pointer array needs their offsets. Items in a string
      // array may have other types and go through EventLogItemText, while SID and ANSI arrays use
      // the stored text directly.
      for (const auto* item : items) {
        const std::string text = type == kEvtVarTypeString ? EventLogItemText(*item) : item->text;
        offsets.push_back(type == kEvtVarTypeAnsiString ? l.PutAnsi(text) : l.PutWide(text));
      }
      l.Point(i, l.PutPointers(offsets));
      break;
    }
    case kEvtVarTypeGuid:
      putEach([](const EventLogItem& it) { return GuidOf(it.text); }, 4);
      break;
    case kEvtVarTypeSysTime:
      putEach([](const EventLogItem& it) { return ToSystemTime(it.bits); }, 2);
      break;
    case kEvtVarTypeSByte:
      putEach([](const EventLogItem& it) { return static_cast<int8_t>(it.bits); }, 1);
      break;
    case kEvtVarTypeByte:
      putEach([](const EventLogItem& it) { return static_cast<uint8_t>(it.bits); }, 1);
      break;
    case kEvtVarTypeInt16:
      putEach([](const EventLogItem& it) { return static_cast<int16_t>(it.bits); }, 2);
      break;
    case kEvtVarTypeUInt16:
      putEach([](const EventLogItem& it) { return static_cast<uint16_t>(it.bits); }, 2);
      break;
    case kEvtVarTypeInt32:
    // Array elements of boolean type take four bytes each, like 32-bit integers.
    case kEvtVarTypeBoolean:
      putEach([](const EventLogItem& it) { return static_cast<int32_t>(it.bits); }, 4);
      break;
    case kEvtVarTypeUInt32:
    case kEvtVarTypeHexInt32:
      putEach([](const EventLogItem& it) { return static_cast<uint32_t>(it.bits); }, 4);
      break;
    case kEvtVarTypeSingle:
      putEach([](const EventLogItem& it) { return static_cast<float>(it.real); }, 4);
      break;
    case kEvtVarTypeDouble:
      putEach([](const EventLogItem& it) { return it.real; }, 8);
      break;
    default:
      putEach([](const EventLogItem& it) { return it.bits; }, 8);
  }
}

// Slot i answers path i, so the layout must have been made with one slot per path. Fields that are
// optional in the record leave their slot null when absent, which keeps a missing value distinct
// from 0.
void RenderValues(const RenderContextObject& ctx, const EventLogRecord& r, ValueLayout& l) {
  for (size_t i = 0; i < ctx.paths.size(); ++i) {
    EvtVariant& v = l.var(i);
    const PathSpec& selector = ctx.paths[i];
    switch (selector.path) {
      case Path::ProviderName:
        PutString(l, i, r.provider);
        break;
      case Path::ProviderGuid:
        PutGuid(l, i, r.providerGuid);
        break;
      case Path::EventSourceName:
        if (!r.eventSource.empty()) PutString(l, i, r.eventSource);
        break;
      case Path::EventId:
        v.Type = kEvtVarTypeUInt16;
        v.UInt16Val = r.eventId;
        break;
      case Path::Qualifiers:
        if (r.qualifiers) {
          v.Type = kEvtVarTypeUInt16;
          v.UInt16Val = *r.qualifiers;
        }
        break;
      case Path::Version:
        v.Type = kEvtVarTypeByte;
        v.ByteVal = r.version;
        break;
      case Path::Level:
        v.Type = kEvtVarTypeByte;
        v.ByteVal = r.level;
        break;
      case Path::Task:
        v.Type = kEvtVarTypeUInt16;
        v.UInt16Val = r.task;
        break;
      case Path::Opcode:
        v.Type = kEvtVarTypeByte;
        v.ByteVal = r.opcode;
        break;
      case Path::Keywords:
        v.Type = kEvtVarTypeHexInt64;
        v.HexInt64Val = r.keywords;
        break;
      case Path::TimeCreated:
        v.Type = kEvtVarTypeFileTime;
        v.FileTimeVal = r.timeCreated;
        break;
      case Path::EventRecordId:
        v.Type = kEvtVarTypeUInt64;
        v.UInt64Val = r.recordId;
        break;
      case Path::ActivityId:
        PutGuid(l, i, r.activityId);
        break;
      case Path::RelatedActivityId:
        PutGuid(l, i, r.relatedActivityId);
        break;
      case Path::ProcessId:
        v.Type = kEvtVarTypeUInt32;
        v.UInt32Val = r.processId;
        break;
      case Path::ThreadId:
        v.Type = kEvtVarTypeUInt32;
        v.UInt32Val = r.threadId;
        break;
      case Path::Channel:
        PutString(l, i, r.channel);
        break;
      case Path::Computer:
        PutString(l, i, r.computer);
        break;
      case Path::UserId:
        if (!r.userSid.empty()) PutString(l, i, r.userSid, kEvtVarTypeSid);
        break;
      case Path::EventData: {
        // Gathers pointers into the record, which must outlive the call to PutItems. User data
        // items are left out, as they are reached by name through their own path.
        std::vector<const EventLogItem*> items;
        for (const auto& item : r.items)
          if (!item.userData) items.push_back(&item);
        PutItems(l, i, items);
        break;
      }
      case Path::EventDataNamed:
      case Path::UserDataNamed: {
        // Both named paths share one search and differ only in which group of items they accept.
        const bool user = selector.path == Path::UserDataNamed;
        // The first item with exactly this name wins, letter case included. Without a match the
        // slot stays null.
        for (const auto& item : r.items) {
          if (item.userData == user && item.name == selector.name) {
            PutItem(l, i, item);
            break;
          }
        }
        break;
      }
      case Path::Unknown:
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Bookmark XML

class XmlScanner {
 public:
  // Keeps a reference, so the text must outlive the scanner.
  explicit XmlScanner(const std::string& text) : s_(text) {}

  // Skips blanks, comments and XML declarations in any sequence. An unterminated comment or
  // declaration moves the position to the end, where the caller's next token is not found and
  // parsing fails.
  void SkipSpace() {
    while (true) {
      while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r' || s_[p_] == '\n')) ++p_;
      if (s_.compare(p_, 4, "<!--") == 0) {
        const size_t end = s_.find("-->", p_ + 4);
        p_ = end == std::string::npos ? s_.size() : end + 3;
        continue;
      }
      if (s_.compare(p_, 5, "<?xml") == 0) {
        const size_t end = s_.find("?>", p_);
        p_ = end == std::string::npos ? s_.size() : end + 2;
        continue;
      }
      return;
    }
  }
  // Moves forward only on a match. A failed attempt leaves the position alone, so callers can try
  // one token after another.
  bool Take(const char* token) {
    const size_t n = std::strlen(token);
    if (s_.compare(p_, n, token) != 0) return false;
    p_ += n;
    return true;
  }
  // Name="value" pairs up to ">" or "/>"; closed tells which.
  bool Attributes(std::vector<std::pair<std::string, std::string>>* attrs, bool* selfClosed) {
    while (true) {
      SkipSpace();
      if (Take("/>")) {
        *selfClosed = true;
        return true;
      }
      if (Take(">")) {
        *selfClosed = false;
        return true;
      }
      const size_t start = p_;
      while (p_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[p_])) || s_[p_] == '_' || s_[p_] == ':'))
        ++p_;
      // Neither a tag end nor a name character stands here, so the tag is malformed. This also
      // ends the loop when the text runs out inside a tag.
      if (p_ == start) return false;
      std::string name = s_.substr(start, p_ - start);
      SkipSpace();
      if (!Take("=")) return false;
      SkipSpace();
      if (p_ >= s_.size() || (s_[p_] != '\'' && s_[p_] != '"')) return false;
      // The value ends at the next quote of the same sort, so the other sort may appear inside it.
      const char q = s_[p_++];
      const size_t end = s_.find(q, p_);
      if (end == std::string::npos) return false;
      std::string value;
      if (!Unescape(s_.substr(p_, end - p_), &value)) return false;
      p_ = end + 1;
      attrs->emplace_back(std::move(name), std::move(value));
    }
  }
  // Accepts zero characters as well as blanks after the document, so text passed with its
  // terminator still counts as complete. A comment there does not.
  bool AtEnd() {
    while (p_ < s_.size() && (s_[p_] == '\0' || s_[p_] == ' ' || s_[p_] == '\r' || s_[p_] == '\n' || s_[p_] == '\t'))
      ++p_;
    return p_ == s_.size();
  }

 private:
  static bool Unescape(const std::string& in, std::string* out) {
    // Knows the five named entities only. A numeric reference such as &#65;, a bare ampersand or a
    // raw less-than sign makes the value invalid.
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '&') {
        if (in[i] == '<') return false;
        *out += in[i];
        continue;
      }
      static const std::pair<const char*, char> kEntities[] = {
          {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}};
      bool found = false;
      for (const auto& e : kEntities) {
        const size_t n = std::strlen(e.first);
        if (in.compare(i, n, e.first) == 0) {
          *out += e.second;
          // The loop's own increment supplies the last step past the entity.
          i += n - 1;
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }

  const std::string& s_;
  // Stays at or below the text's size, which compare requires of a start position.
  size_t p_ = 0;
};

// Adds entries as it reads, so a failure can leave the object partly filled; CreateBookmark then
// discards it. A self-closed list is valid and gives a bookmark without entries.
bool ParseBookmark(const std::string& xml, BookmarkObject* bm) {
  XmlScanner x(xml);
  x.SkipSpace();
  if (!x.Take("<BookmarkList")) return false;
  std::vector<std::pair<std::string, std::string>> attrs;
  bool closed = false;
  if (!x.Attributes(&attrs, &closed)) return false;
  if (!closed) {
    while (true) {
      x.SkipSpace();
      if (x.Take("</BookmarkList")) {
        x.SkipSpace();
        if (!x.Take(">")) return false;
        break;
      }
      if (!x.Take("<Bookmark")) return false;
      // Attributes appends to the list, so values of the previous element must be cleared or they
      // would be taken for this one's.
      attrs.clear();
      bool selfClosed = false;
      if (!x.Attributes(&attrs, &selfClosed)) return false;
      if (!selfClosed) {
        x.SkipSpace();
        if (!x.Take("</Bookmark")) return false;
        x.SkipSpace();
        if (!x.Take(">")) return false;
      }
      BookmarkEntry entry;
      bool haveChannel = false, haveRecord = false, current = false;
      for (const auto& a : attrs) {
        if (EqualsNoCase(a.first, "Channel")) {
          entry.channel = a.second;
          haveChannel = !a.second.empty();
        } else if (EqualsNoCase(a.first, "RecordId")) {
          // The digit test rejects an empty value, signs and spaces before the number is parsed.
          if (a.second.empty() || a.second.find_first_not_of("0123456789") != std::string::npos ||
              !ParseUnsigned(a.second, &entry.recordId))
            return false;
          haveRecord = true;
        } else if (EqualsNoCase(a.first, "IsCurrent")) {
          current = EqualsNoCase(a.second, "true");
        }
      }
      // Channel and RecordId are both required, and an empty channel counts as missing. Other
      // attributes are ignored.
      if (!haveChannel || !haveRecord) return false;
      bm->entries.push_back(entry);
      // If several elements are marked current, the last one wins.
      if (current) bm->current = static_cast<int>(bm->entries.size() - 1);
    }
  }
  return x.AtEnd();
}

// Writes the form that ParseBookmark reads, with the entries in their stored order. The channel
// name is escaped because it stands inside a quoted attribute.
std::string BookmarkXml(const BookmarkObject& bm) {
  std::string out = "<BookmarkList>\r\n";
  for (size_t i = 0; i < bm.entries.size(); ++i) {
    out += "  <Bookmark Channel='";
    AppendXmlEscaped(out, bm.entries[i].channel, true);
    out += "' RecordId='" + std::to_string(bm.entries[i].recordId) + "'";
    if (static_cast<int>(i) == bm.current) out += " IsCurrent='true'";
    out += "/>\r\n";
  }
  out += "</BookmarkList>";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Messages

const char* StandardLevel(uint32_t level) {
  // Level 0 has no standard name, and neither do levels from 6 up; the null result makes the
  // caller fall back to an empty name.
  static const char* const kNames[] = {nullptr, "Critical", "Error", "Warning", "Information", "Verbose"};
  return level < 6 ? kNames[level] : nullptr;
}

const char* StandardOpcode(uint32_t opcode) {
  static const char* const kNames[] = {"Info", "Start", "Stop"};
  return opcode < 3 ? kNames[opcode] : nullptr;
}

const char* StandardKeyword(uint32_t bit) {
  static const char* const kNames[] = {"Response Time", "WDI Context",   "WDI Diag",         "SQM",
                                       "Audit Failure", "Audit Success", "Correlation Hint", "Classic"};
  // The names start at bit 48, so bit 52 selects index 4, Audit Failure.
  return bit >= 48 && bit <= 55 ? kNames[bit - 48] : nullptr;
}

// Expands %1..%99, %%, %n, %r, %t, %space, %., %! and %0 the way message files do.
// An insert without a value stays in the text as written and is reported.
std::string ExpandMessage(const std::string& tmpl, const EventLogRecord& r, bool* unresolved) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  for (size_t i = 0; i < tmpl.size(); ++i) {
    const char c = tmpl[i];
    // A percent sign that ends the template has nothing to escape and is kept as text.
    if (c != '%' || i + 1 == tmpl.size()) {
      out += c;
      continue;
    }
    const char n = tmpl[++i];
    if (n >= '1' && n <= '9') {
      size_t index = static_cast<size_t>(n - '0');
      const size_t start = i - 1;
      // At most two digits are read: %123 means insert 12 followed by the character 3.
      if (i + 1 < tmpl.size() && tmpl[i + 1] >= '0' && tmpl[i + 1] <= '9') index = index * 10 + (tmpl[++i] - '0');
      // In %1!s! everything up to the second exclamation mark is skipped. Without a closing mark
      // nothing is skipped and the rest stays as text.
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '!') {  // printf-style selector: the value is inserted as text
        const size_t end = tmpl.find('!', i + 2);
        if (end != std::string::npos) i = end;
      }
      // Inserts count from 1, and the first digit cannot be 0, so index - 1 stays in range.
      // Inserted text is not expanded again, so percent signs in event data stay as they are.
      if (index <= r.items.size()) {
        out += EventLogItemText(r.items[index - 1]);
      } else {
        *unresolved = true;
        // Copies from the percent sign through the last character consumed, so %3!d! with two
        // items stays whole.
        out.append(tmpl, start, i + 1 - start);
      }
      continue;
    }
    switch (n) {
      case '0':
        // Ends the message at once; whatever follows in the template is dropped.
        return out;
      case 'n':
        out += "\r\n";
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '%':
      case ' ':
      case '.':
      case '!':
        out += n;
        break;
      default:
        out += '%';
        out += n;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The API over the store

class StoreEventLogApi : public EventLogApi {
 public:
  StoreEventLogApi(const std::string& dir, const EventLogApiOptions& options) : dir_(dir), options_(options) {}

  // The thread uses the members, so it has to be joined before they are destroyed.
  ~StoreEventLogApi() override { StopNotifier(); }

  uint32_t Subscribe(const WaitObject& signal, const std::wstring& channel, const std::wstring& query,
                     EvtHandle bookmark, uint32_t flags, EvtHandle* subscription) override {
    if (!subscription) return kEvtErrorInvalidParameter;
    *subscription = 0;
    // Subscriptions cover a whole channel; an empty query and a lone asterisk both mean that.
    if (!query.empty() && query != L"*") return kEvtErrorInvalidQuery;
    if (flags < kEvtSubscribeToFutureEvents || flags > kEvtSubscribeStartAfterBookmark || channel.empty())
      return kEvtErrorInvalidParameter;
    std::lock_guard<std::mutex> lock(mutex_);
    const BookmarkObject* bm = nullptr;
    // The bookmark handle matters for this flag alone and is not looked at for the others.
    if (flags == kEvtSubscribeStartAfterBookmark) {
      bm = Find<BookmarkObject>(bookmark, Kind::Bookmark);
      if (!bm) return kEvtErrorInvalidHandle;
    }
    try {
      if (!EnsureDb()) return kEvtErrorChannelNotFound;
      ChannelRow row;
      if (!FindChannel(*db_, ToUtf8(channel), &row)) return kEvtErrorChannelNotFound;
      auto sub = std::make_unique<Subscription>();
      // The subscription keeps its own descriptor, so it does not depend on the caller keeping the
      // original open. From here on, each early return or exception closes it through the
      // Subscription destructor.
      sub->signalFd = fcntl(signal.fd(), F_DUPFD_CLOEXEC, 0);
      if (sub->signalFd < 0) return kEvtErrorInvalidHandle;
      sub->channelId = row.id;
      sub->storeId = db_->storeId();
      sub->generation = row.info.generation;
      const uint64_t last = row.info.lastRecordId;
      if (flags == kEvtSubscribeToFutureEvents) {
        sub->position = last;
      } else if (flags == kEvtSubscribeStartAtOldestRecord) {
        sub->position = 0;
      } else {
        // A bookmark without this channel starts with future records; one past the channel's last
        // record comes from another store, whose records are all new here.
        sub->position = last;
        // With a last record of 100, a bookmark at 40 continues with the records after 40, while
        // one at 250 starts from the beginning. If the bookmark lists the channel more than once,
        // the last entry decides.
        for (const auto& e : bm->entries) {
          if (EqualsNoCase(e.channel, row.info.name)) sub->position = e.recordId <= last ? e.recordId : 0;
        }
      }
      // Records up to here are announced by the next line, so the notifier has to report only
      // later ones.
      sub->signalledUpTo = last;
      if (last > sub->position) sub->Signal();
      *subscription = Add(std::move(sub));
      // The mutex is still held, so the thread's first Check waits for this call to finish.
      // Records written before the folder watch is in place are found by the periodic recheck.
      StartNotifier();
      return kEvtOk;
    } catch (const EventLogError& e) {
      return e.code() == kEvtErrorStore ? kEvtErrorChannelNotFound : e.code();
    }
  }

  // Returns at most count records after the subscription's position and does not wait for new
  // ones; the unnamed argument is ignored. Each event handle returned belongs to the caller and
  // stays in the map until it is closed.
  uint32_t Next(EvtHandle subscription, uint32_t count, EvtHandle* events, uint32_t, uint32_t* returned) override {
    if (!returned || !events) return kEvtErrorInvalidParameter;
    *returned = 0;
    if (count == 0) return kEvtErrorInvalidParameter;
    std::lock_guard<std::mutex> lock(mutex_);
    Subscription* sub = Find<Subscription>(subscription, Kind::Subscription);
    if (!sub) return kEvtErrorInvalidHandle;
    if (sub->stale) return kEvtErrorSubscriptionInvalid;
    std::vector<EventLogRecord> records;
    try {
      // EnsureDb may just have opened a different file under the same name. Record numbers of
      // another store mean nothing to this subscription, so it is marked stale and later calls
      // fail early.
      if (!EnsureDb() || db_->storeId() != sub->storeId) {
        sub->stale = true;
        return kEvtErrorSubscriptionInvalid;
      }
      // One transaction covers the generation check and the loading, so both see the same state of
      // the store.
      db_->Exec("BEGIN");
      try {
        Stmt& gen = ChannelGenerationStmt();
        gen.Reset();
        gen.Bind(1, sub->channelId);
        const bool found = gen.Step();
        const uint64_t generation = found ? static_cast<uint64_t>(gen.Int(0)) : 0;
        const std::string name = found ? gen.Text(1) : std::string();
        // Name and generation are copied out first, since the reset ends the row they are read
        // from. It also finishes the cached statement before the transaction is closed.
        gen.Reset();
        if (!found || generation != sub->generation) {
          db_->Exec("COMMIT");
          sub->stale = true;
          return kEvtErrorSubscriptionInvalid;
        }
        ChannelRow row;
        row.id = sub->channelId;
        row.info.name = name;
        loader_->Load(row, sub->position, count, records);
        db_->Exec("COMMIT");
      } catch (...) {
        // A failing rollback must not replace the error that led here, so it is swallowed and the
        // first one is thrown on.
        try {
          db_->Exec("ROLLBACK");
        } catch (...) {
        }
        throw;
      }
    } catch (const EventLogError& e) {
      return e.code() == kEvtErrorStore ? kEvtErrorSubscriptionInvalid : e.code();
    }
    if (records.empty()) return kEvtErrorNoMoreItems;
    // A single record is delivered whatever its size, or the reader could not get past it. A
    // larger batch over the limit is refused before position moves, so the caller can ask again
    // with a smaller count.
    if (records.size() > 1) {
      size_t bytes = 0;
      for (const auto& r : records) bytes += RecordBytes(r);
      if (bytes > options_.maxBatchBytes) return kEvtErrorInvalidBound;
    }
    // Moved only after all checks have passed, so a failed call loses no records.
    sub->position = records.back().recordId;
    // Metadata is loaded once per provider in a batch, and a provider without any is remembered as
    // null. The lookup uses the record's provider name and so has to come before the record is
    // moved into the event.
    std::unordered_map<std::string, std::shared_ptr<const PublisherMeta>> publishers;
    for (size_t i = 0; i < records.size(); ++i) {
      auto ev = std::make_unique<EventObject>();
      auto it = publishers.find(records[i].provider);
      if (it == publishers.end()) it = publishers.emplace(records[i].provider, LoadMeta(records[i].provider)).first;
      ev->publisher = it->second;
      ev->record = std::move(records[i]);
      events[i] = Add(std::move(ev));
    }
    *returned = static_cast<uint32_t>(records.size());
    return kEvtOk;
  }

  uint32_t CreateBookmark(const wchar_t* xml, EvtHandle* bookmark) override {
    if (!bookmark) return kEvtErrorInvalidParameter;
    *bookmark = 0;
    auto bm = std::make_unique<BookmarkObject>();
    // Null or empty text gives an empty bookmark, ready for UpdateBookmark. Parsing needs no lock,
    // because the object is not in the map yet.
    if (xml && *xml && !ParseBookmark(ToUtf8(xml), bm.get())) return kEvtErrorMalformedXml;
    std::lock_guard<std::mutex> lock(mutex_);
    *bookmark = Add(std::move(bm));
    return kEvtOk;
  }

  uint32_t UpdateBookmark(EvtHandle bookmark, EvtHandle event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    BookmarkObject* bm = Find<BookmarkObject>(bookmark, Kind::Bookmark);
    const EventObject* ev = Find<EventObject>(event, Kind::Event);
    if (!bm || !ev) return kEvtErrorInvalidHandle;
    // An existing entry for the channel, compared without letter case, is updated in place and
    // entries of other channels are kept. The touched entry becomes the current one.
    auto it = std::find_if(bm->entries.begin(), bm->entries.end(),
                           [&](const BookmarkEntry& e) { return EqualsNoCase(e.channel, ev->record.channel); });
    if (it == bm->entries.end()) it = bm->entries.insert(bm->entries.end(), BookmarkEntry{ev->record.channel, 0});
    it->channel = ev->record.channel;
    it->recordId = ev->record.recordId;
    bm->current = static_cast<int>(it - bm->entries.begin());
    return kEvtOk;
  }

  uint32_t CreateRenderContext(const std::vector<std::wstring>& xpaths, EvtHandle* context) override {
    if (!context) return kEvtErrorInvalidParameter;
    *context = 0;
    if (xpaths.empty()) return kEvtErrorInvalidParameter;
    auto ctx = std::make_unique<RenderContextObject>();
    for (const auto& p : xpaths) {
      // An empty path fails the whole call, while an unrecognised one is accepted and renders as
      // null.
      if (p.empty()) return kEvtErrorInvalidQuery;
      ctx->paths.push_back(ParsePath(ToUtf8(p)));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    *context = Add(std::move(ctx));
    return kEvtOk;
  }

  // Sizes are in bytes. With valid arguments, used receives the size needed even when the buffer
  // is missing or too small, so a caller can ask first and call again with enough room.
  uint32_t Render(EvtHandle context, EvtHandle fragment, uint32_t flags, uint32_t bufferSize, void* buffer,
                  uint32_t* used, uint32_t* propertyCount) override {
    if (!used) return kEvtErrorInvalidParameter;
    *used = 0;
    if (propertyCount) *propertyCount = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (flags == kEvtRenderEventValues) {
      const auto* ctx = Find<RenderContextObject>(context, Kind::RenderContext);
      const auto* ev = Find<EventObject>(fragment, Kind::Event);
      if (!ctx || !ev) return kEvtErrorInvalidHandle;
      ValueLayout layout(ctx->paths.size());
      RenderValues(*ctx, ev->record, layout);
      const size_t size = layout.Size();
      *used = static_cast<uint32_t>(size);
      if (propertyCount) *propertyCount = static_cast<uint32_t>(ctx->paths.size());
      if (!buffer || bufferSize < size) return kEvtErrorInsufficientBuffer;
      layout.Write(buffer);
      return kEvtOk;
    }
    if (flags != kEvtRenderEventXml && flags != kEvtRenderBookmark) return kEvtErrorInvalidParameter;
    // A render context applies to values only, so passing one with the other forms is an error.
    if (context) return kEvtErrorInvalidParameter;
    std::string xml;
    if (flags == kEvtRenderEventXml) {
      const auto* ev = Find<EventObject>(fragment, Kind::Event);
      if (!ev) return kEvtErrorInvalidHandle;
      xml = EventLogRecordXml(ev->record);
    } else {
      const auto* bm = Find<BookmarkObject>(fragment, Kind::Bookmark);
      if (!bm) return kEvtErrorInvalidHandle;
      xml = BookmarkXml(*bm);
    }
    const std::wstring wide = FromUtf8(xml);
    // The terminator is included: with a four-byte wchar_t, two characters need (2 + 1) * 4 = 12
    // bytes.
    const size_t size = (wide.size() + 1) * sizeof(wchar_t);
    *used = static_cast<uint32_t>(size);
    if (!buffer || bufferSize < size) return kEvtErrorInsufficientBuffer;
    std::memcpy(buffer, wide.c_str(), size);
    return kEvtOk;
  }

  // Works like Render in reporting the needed size first, but counts in characters instead of
  // bytes, terminator included.
  uint32_t FormatMessage(EvtHandle publisher, EvtHandle event, uint32_t messageId, uint32_t flags, uint32_t bufferChars,
                         wchar_t* buffer, uint32_t* used) override {
    if (!used) return kEvtErrorInvalidParameter;
    *used = 0;
    if (flags < kEvtFormatMessageEvent || flags > kEvtFormatMessageKeyword) return kEvtErrorInvalidParameter;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* ev = Find<EventObject>(event, Kind::Event);
    if (!ev) return kEvtErrorInvalidHandle;
    // The event's own publisher data serves as the default; a publisher handle, when given,
    // replaces it.
    const PublisherMeta* meta = ev->publisher.get();
    if (publisher) {
      const auto* pub = Find<PublisherObject>(publisher, Kind::Publisher);
      if (!pub) return kEvtErrorInvalidHandle;
      meta = pub->meta.get();
    }
    const EventLogRecord& r = ev->record;
    // The publisher's own name goes first, then the standard one. An empty result means that
    // neither exists.
    auto named = [&](const std::map<uint32_t, std::string>* names, uint32_t value, const char* standard) {
      if (names) {
        auto it = names->find(value);
        if (it != names->end()) return it->second;
      }
      return standard ? std::string(standard) : std::string();
    };
    std::wstring text;  // keyword names separated by 0 characters
    bool unresolved = false;
    switch (flags) {
      case kEvtFormatMessageEvent: {
        if (!meta) return kEvtErrorMessageNotFound;
        // A message ID of 0 selects the message of the event's own ID.
        auto it = meta->messages.find(messageId ? messageId : r.eventId);
        if (it == meta->messages.end()) return kEvtErrorMessageNotFound;
        text = FromUtf8(ExpandMessage(it->second, r, &unresolved));
        break;
      }
      case kEvtFormatMessageLevel:
        text = FromUtf8(named(meta ? &meta->levels : nullptr, r.level, StandardLevel(r.level)));
        break;
      case kEvtFormatMessageTask:
        text = FromUtf8(named(meta ? &meta->tasks : nullptr, r.task, nullptr));
        break;
      case kEvtFormatMessageOpcode:
        text = FromUtf8(named(meta ? &meta->opcodes : nullptr, r.opcode, StandardOpcode(r.opcode)));
        break;
      case kEvtFormatMessageKeyword:
        // Goes from the lowest bit up and skips bits without a name. Bits 53 and 55 with standard
        // names give Audit Success and Classic, each followed by a zero; the final terminator
        // makes 14 + 8 + 1 = 23 characters and closes the list with two zeros.
        for (uint32_t bit = 0; bit < 64; ++bit) {
          if (!(r.keywords >> bit & 1)) continue;
          const std::string name = named(meta ? &meta->keywords : nullptr, bit, StandardKeyword(bit));
          if (name.empty()) continue;
          text += FromUtf8(name);
          text += L'\0';
        }
        break;
    }
    if (text.empty() && !unresolved) return kEvtErrorMessageNotFound;
    const size_t chars = text.size() + 1;
    *used = static_cast<uint32_t>(chars);
    if (!buffer || bufferChars < chars) return kEvtErrorInsufficientBuffer;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = L'\0';
    // The text has already been copied at this point, so the caller gets a usable message along
    // with the notice that some inserts remain in it.
    return unresolved ? kEvtErrorUnresolvedValueInsert : kEvtOk;
  }

  uint32_t OpenPublisherMetadata(const std::wstring& publisher, EvtHandle* metadata) override {
    if (!metadata) return kEvtErrorInvalidParameter;
    *metadata = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto meta = LoadMeta(ToUtf8(publisher));
    if (!meta) return kEvtErrorPublisherNotFound;
    auto obj = std::make_unique<PublisherObject>();
    // The handle keeps the data loaded now, so later formatting through it does not read the
    // store.
    obj->meta = std::move(meta);
    *metadata = Add(std::move(obj));
    return kEvtOk;
  }

  uint32_t OpenChannelConfig(const std::wstring& channel, EvtHandle* config) override {
    if (!config) return kEvtErrorInvalidParameter;
    *config = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      ChannelRow row;
      if (!EnsureDb() || !FindChannel(*db_, ToUtf8(channel), &row)) return kEvtErrorChannelNotFound;
      auto obj = std::make_unique<ChannelConfigObject>();
      obj->enabled = row.info.enabled;
      *config = Add(std::move(obj));
      return kEvtOk;
    } catch (const EventLogError&) {
      return kEvtErrorChannelNotFound;
    }
  }

  uint32_t GetChannelConfigProperty(EvtHandle config, uint32_t propertyId, uint32_t bufferSize, EvtVariant* buffer,
                                    uint32_t* used) override {
    if (!used) return kEvtErrorInvalidParameter;
    *used = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* cfg = Find<ChannelConfigObject>(config, Kind::ChannelConfig);
    if (!cfg) return kEvtErrorInvalidHandle;
    if (propertyId != kEvtChannelConfigEnabled) return kEvtErrorInvalidParameter;
    *used = sizeof(EvtVariant);
    if (!buffer || bufferSize < sizeof(EvtVariant)) return kEvtErrorInsufficientBuffer;
    // Clears the whole value first, so the bytes that the boolean does not cover are defined.
    buffer->UInt64Val = 0;
    buffer->BooleanVal = cfg->enabled ? 1 : 0;
    buffer->Count = 0;
    buffer->Type = kEvtVarTypeBoolean;
    return kEvtOk;
  }

  uint32_t Close(EvtHandle handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing destroys the object, which for a subscription also closes its descriptor. Holding
    // the mutex keeps this from happening while Check uses the object.
    return handles_.erase(handle) ? kEvtOk : kEvtErrorInvalidHandle;
  }

 private:
  template <typename T>
  T* Find(EvtHandle h, Kind kind) {
    // Unknown handles and handles of another kind both give null. The pointer is good only while
    // the caller holds the mutex, since Close may free the object afterwards.
    auto it = handles_.find(h);
    return it != handles_.end() && it->second->kind == kind ? static_cast<T*>(it->second.get()) : nullptr;
  }

  // Takes ownership; the caller must hold the mutex.
  EvtHandle Add(std::unique_ptr<Object> obj) {
    const EvtHandle h = g_nextHandle++;
    handles_.emplace(h, std::move(obj));
    return h;
  }

  // The connection follows the file: a store replaced under the same name is opened anew.
  bool EnsureDb() {
    struct stat st;
    const std::string path = dir_ + "/" + kDbFileName;
    const bool exists = stat(path.c_str(), &st) == 0;
    // Device and inode identify the file itself, so a new file under the old name is noticed
    // although the path is unchanged.
    if (db_ && exists && st.st_dev == db_->dev() && st.st_ino == db_->ino()) return true;
    // The statement and the loader work on the connection, so they are released before it.
    genStmt_ = Stmt();
    loader_.reset();
    db_.reset();
    if (!exists) return false;
    try {
      db_ = std::make_unique<Db>(dir_, false);
      loader_ = std::make_unique<RecordLoader>(*db_);
    } catch (const EventLogError&) {
      // Both are dropped together, so after a true result callers may use db_ and loader_ without
      // further tests.
      loader_.reset();
      db_.reset();
      return false;
    }
    return true;
  }

  Stmt& ChannelGenerationStmt() {
    // Prepared on first use and then kept. EnsureDb clears it whenever it drops the connection, so
    // it belongs to the current one.
    if (!genStmt_.Prepared()) genStmt_ = Stmt(db_->handle(), "SELECT generation, name FROM channels WHERE id = ?1");
    return genStmt_;
  }

  // Turns store errors, a missing store and an unknown publisher alike into null, so missing
  // metadata does not fail the delivery of events.
  std::shared_ptr<const PublisherMeta> LoadMeta(const std::string& name) {
    try {
      if (!EnsureDb()) return nullptr;
      auto meta = std::make_shared<PublisherMeta>();
      if (!LoadPublisher(*db_, name, meta.get())) return nullptr;
      return meta;
    } catch (const EventLogError&) {
      return nullptr;
    }
  }

  // --- notifier: sets the signal of every subscription that has records waiting ---

  void StartNotifier() {
    // Subscribe calls this each time while holding the mutex; a running thread makes it a no-op.
    if (notifier_.joinable()) return;
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // If this fails the descriptor is -1, and the thread relies on its periodic recheck alone.
    inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (stopFd_ < 0) return;  // the subscriptions still work; only wake-ups are missing
    AddWatch();
    notifier_ = std::thread([this] { NotifierLoop(); });
  }

  void StopNotifier() {
    if (notifier_.joinable()) {
      const uint64_t one = 1;
      while (write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      // Must not be called with the mutex held, because the thread may be waiting for it in Check.
      // The descriptors are closed only after the join, as the thread polls them until then.
      notifier_.join();
    }
    if (inotifyFd_ >= 0) close(inotifyFd_);
    if (stopFd_ >= 0) close(stopFd_);
    inotifyFd_ = stopFd_ = -1;
  }

  void AddWatch() {
    if (inotifyFd_ < 0 || watching_) return;
    watching_ = inotify_add_watch(inotifyFd_, dir_.c_str(),
                                  IN_CLOSE_WRITE | IN_ATTRIB | IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE |
                                      IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF) >= 0;
  }

  void NotifierLoop() {
    const int recheck = static_cast<int>(options_.recheckPeriod.count());
    while (true) {
      struct pollfd fds[2] = {{stopFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
      // A recheck period of 0 or less falls back to 1000 ms. Without inotify only the stop
      // descriptor is polled.
      const int rc = poll(fds, inotifyFd_ >= 0 ? 2 : 1, recheck > 0 ? recheck : 1000);
      // An interrupted poll leaves revents at their initial zeros, so the pass simply goes on to
      // Check.
      if (rc < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) return;
      if (rc > 0 && (fds[1].revents & POLLIN)) {
        alignas(struct inotify_event) char buf[4096];
        // Reads until the non-blocking descriptor is empty, so a burst of file changes leads to
        // one Check instead of many.
        while (true) {
          const ssize_t n = read(inotifyFd_, buf, sizeof buf);
          if (n <= 0) break;
          for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
            // The folder was removed or moved away, so the path has to be watched anew.
            if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) watching_ = false;
            // Events vary in length: ev->len counts the name bytes that follow the fixed part.
            off += sizeof(struct inotify_event) + ev->len;
          }
        }
      }
      if (rc == 0 && !watching_) AddWatch();  // the folder may have appeared
      // Runs after timeouts as well, so a missed file event delays a signal but does not lose it.
      Check();
    }
  }

  // Compares each subscription with the current state of its channel, which is read once for all
  // of them. It leaves position and stale alone; those belong to Next.
  void Check() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Subscription*> subs;
    for (auto& h : handles_)
      if (h.second->kind == Kind::Subscription) subs.push_back(static_cast<Subscription*>(h.second.get()));
    if (subs.empty()) return;
    std::unordered_map<int64_t, EventLogChannelInfo> channels;
    bool haveDb = false;
    try {
      haveDb = EnsureDb();
      if (haveDb)
        for (auto& row : AllChannels(*db_)) channels.emplace(row.id, std::move(row.info));
    } catch (const EventLogError&) {
      haveDb = false;
    }
    for (Subscription* sub : subs) {
      auto it = channels.find(sub->channelId);
      if (sub->stale || !haveDb || db_->storeId() != sub->storeId || it == channels.end() ||
          it->second.generation != sub->generation) {
        // Wakes a waiting reader even though no records came, so that it calls Next and learns of
        // the error.
        if (!sub->staleSignalled) sub->Signal();
        sub->staleSignalled = true;
        continue;
      }
      const uint64_t last = it->second.lastRecordId;
      // With position 10 and signalledUpTo 15, a last record of 15 stays quiet and 16 signals.
      // Records already announced or already read cause no further wake-up.
      if (last > std::max(sub->position, sub->signalledUpTo)) {
        sub->signalledUpTo = last;
        sub->Signal();
      }
    }
  }

  const std::string dir_;
  const EventLogApiOptions options_;
  // Guards the handles, the objects behind them, and the connection with its loader and statement.
  // It is taken by the public calls and by the notifier's Check; the private helpers that use this
  // state expect it to be held.
  std::mutex mutex_;
  std::unique_ptr<Db> db_;
  std::unique_ptr<RecordLoader> loader_;
  // Declared after db_, so it is destroyed before the connection it was prepared on.
  Stmt genStmt_;
  std::map<EvtHandle, std::unique_ptr<Object>> handles_;
  std::thread notifier_;
  int stopFd_ = -1;
  int inotifyFd_ = -1;
  // Atomic because the notifier thread changes it without the mutex, while StartNotifier sets it
  // from the subscribing thread.
  std::atomic<bool> watching_{false};
};

}  // namespace

// Opens nothing yet: the store is looked up when a call first needs it, so the folder may still be
// empty or absent here.
std::unique_ptr<EventLogApi> OpenEventLogApi(const std::string& dir, const EventLogApiOptions& options) {
  return std::make_unique<StoreEventLogApi>(dir, options);
}

}  // namespace tqagent
