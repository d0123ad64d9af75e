// tqevtlog: creates, fills and reads the event-log store, like eventcreate and wevtutil do.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "eventlog/EventLogStore.h"
#include "eventlog/EventLogText.h"
#include "eventlog/SidGuid.h"

using namespace tqagent;

namespace {

// These values are listed in kUsageText and chosen in main, so the three have to agree.
enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kNoStore = 3, kNotFound = 4, kDisabled = 5, kExists = 6 };

const char* const kUsageText =
    "usage: tqevtlog [--store DIR] COMMAND\n"
    "  init\n"
    "  channel add NAME [--disabled] [--max-records N]\n"
    "  channel enable|disable|clear NAME\n"
    "  publisher add NAME [--guid G] [--message ID=TEMPLATE]... [--level N=NAME]... [--task N=NAME]...\n"
    "                     [--opcode N=NAME]... [--keyword BIT=NAME]...\n"
    "  write --channel C --provider P [--id N] [--level L | --type error|warning|information|success-audit|\n"
    "        failure-audit] [--task T] [--opcode O] [--keywords K] [--time ISO8601] [--computer H] [--sid SID]\n"
    "        [--data TEXT]... [--data-item NAME:TYPE:VALUE]... [--repeat N]\n"
    "  dump [--channel C] [--after N]\n"
    "  export --channel C FILE\n"
    "The store is DIR, else $TQ_EVENTLOG_DIR, else /var/lib/tq-eventlog.\n"
    "Exit codes: 0 done, 1 failed, 2 usage, 3 no usable store, 4 channel not found, 5 channel disabled,\n"
    "6 already exists.\n";

// Not a std::exception, so main needs a handler of its own for it; from there it becomes the
// message, the usage text and exit code 2.
struct UsageError {
  std::string message;
};

[[noreturn]] void Usage(const std::string& message) { throw UsageError{message}; }

// A cursor over the arguments left after the global options. Each command takes what it expects in
// order and so finds missing or surplus words itself.
class Args {
 public:
  Args(int argc, char** argv, int from) : args_(argv + from, argv + argc) {}

  bool Done() const { return pos_ >= args_.size(); }
  // Call it just when Done() is false, since it does not check the end.
  const std::string& Peek() const { return args_[pos_]; }
  std::string Take(const char* what) {
    if (Done()) Usage(std::string("missing ") + what);
    return args_[pos_++];
  }
  // Takes the next argument whatever it looks like, so a value may begin with a dash: "--data --x"
  // stores "--x".
  std::string Value(const std::string& option) {
    if (Done()) Usage(option + " needs a value");
    return args_[pos_++];
  }
  void End() {
    if (!Done()) Usage("unexpected argument: " + Peek());
  }

 private:
  std::vector<std::string> args_;
  size_t pos_ = 0;
};

// The limit is checked on the full 64-bit value, so callers can cast the result to a narrower type
// without losing bits, as with 65535 for a uint16_t.
uint64_t Number(const std::string& option, const std::string& text, uint64_t max) {
  uint64_t v = 0;
  if (!evtlog::ParseUnsigned(text, &v) || v > max)
    Usage(option + " takes a number up to " + std::to_string(max) + ": " + text);
  return v;
}

// "N=TEXT" pairs of the publisher options.
std::pair<uint32_t, std::string> Pair(const std::string& option, const std::string& text, uint64_t max) {
  // Splits at the first equals sign, so "1=a=b" gives 1 and "a=b", and "5=" gives an empty text.
  // An empty number is refused.
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) Usage(option + " takes N=TEXT: " + text);
  return {static_cast<uint32_t>(Number(option, text.substr(0, eq), max)), text.substr(eq + 1)};
}

// For "add", all options are read and checked before the channel is added, so a bad one leaves no
// half-configured channel.
int Channel(EventLogStore* store, Args& args) {
  const std::string action = args.Take("channel action (add, enable, disable, clear)");
  const std::string name = args.Take("channel name");
  if (name.empty()) Usage("empty channel name");
  if (action == "add") {
    bool enabled = true;
    std::optional<uint64_t> max;
    while (!args.Done()) {
      const std::string opt = args.Take("option");
      if (opt == "--disabled")
        enabled = false;
      else if (opt == "--max-records")
        max = Number(opt, args.Value(opt), INT64_MAX);
      else
        Usage("unknown option: " + opt);
    }
    // Zero is refused here; leaving the option out passes no limit at all. The upper bound is
    // INT64_MAX because SQLite integers are signed.
    if (max && *max == 0) Usage("--max-records must be at least 1");
    store->AddChannel(name, enabled, max);
    return kOk;
  }
  // The other actions take just a name, so surplus words are refused before the store is changed.
  args.End();
  if (action == "enable" || action == "disable")
    store->SetChannelEnabled(name, action == "enable");
  else if (action == "clear")
    store->ClearChannel(name);
  else
    Usage("unknown channel action: " + action);
  return kOk;
}

// Collects the whole publisher first and hands it over in a single call, so a mistake in a later
// option adds nothing.
int Publisher(EventLogStore* store, Args& args) {
  if (args.Take("publisher action (add)") != "add") Usage("unknown publisher action");
  EventLogPublisher p;
  p.name = args.Take("publisher name");
  if (p.name.empty()) Usage("empty publisher name");
  while (!args.Done()) {
    const std::string opt = args.Take("option");
    if (opt == "--guid") {
      EvtGuid g;
      const std::string text = args.Value(opt);
      if (!ParseGuid(text, &g)) Usage("not a GUID: " + text);
      p.guid = g;
    } else if (opt == "--message") {
      p.messages.push_back(Pair(opt, args.Value(opt), UINT32_MAX));
    } else if (opt == "--level") {
      p.levels.push_back(Pair(opt, args.Value(opt), 255));
    } else if (opt == "--task") {
      p.tasks.push_back(Pair(opt, args.Value(opt), 65535));
    } else if (opt == "--opcode") {
      p.opcodes.push_back(Pair(opt, args.Value(opt), 255));
    } else if (opt == "--keyword") {
      // The key is a bit position from 0 to 63 in the 64-bit keywords, not a mask: 3 stands for
      // the bit with value 8.
      p.keywords.push_back(Pair(opt, args.Value(opt), 63));
    } else {
      Usage("unknown option: " + opt);
    }
  }
  store->AddPublisher(p);
  return kOk;
}

// Fills the record the caller has prepared; options that are not given leave its fields as they
// were. Options may come in any order, so the checks that involve several of them wait until the
// loop is over. A repeated option replaces the earlier value, except --data and --data-item, which
// append.
void ParseWrite(Args& args, EventLogRecord* r, uint32_t* repeat) {
  bool haveLevel = false, haveType = false, haveKeywords = false;
  uint64_t typeKeywords = 0;
  while (!args.Done()) {
    const std::string opt = args.Take("option");
    if (opt == "--channel") {
      r->channel = args.Value(opt);
    } else if (opt == "--provider") {
      r->provider = args.Value(opt);
    } else if (opt == "--id") {
      r->eventId = static_cast<uint16_t>(Number(opt, args.Value(opt), 65535));
    } else if (opt == "--level") {
      r->level = static_cast<uint8_t>(Number(opt, args.Value(opt), 255));
      haveLevel = true;
    } else if (opt == "--type") {
      // Both audit types have level 0 and differ just in their keyword bit.
      static const struct {
        const char* name;
        uint8_t level;
        uint64_t keywords;
      } kTypes[] = {
          {"error", 2, kEvtKeywordClassic},
          {"warning", 3, kEvtKeywordClassic},
          {"information", 4, kEvtKeywordClassic},
          {"success-audit", 0, kEvtKeywordClassic | kEvtKeywordAuditSuccess},
          {"failure-audit", 0, kEvtKeywordClassic | kEvtKeywordAuditFailure},
      };
      const std::string type = args.Value(opt);
      // Cleared for each --type, so an unknown name is refused even after a valid one.
      haveType = false;
      for (const auto& t : kTypes) {
        if (evtlog::EqualsNoCase(type, t.name)) {
          r->level = t.level;
          typeKeywords = t.keywords;
          haveType = true;
        }
      }
      if (!haveType) Usage("unknown --type: " + type);
    } else if (opt == "--task") {
      r->task = static_cast<uint16_t>(Number(opt, args.Value(opt), 65535));
    } else if (opt == "--opcode") {
      r->opcode = static_cast<uint8_t>(Number(opt, args.Value(opt), 255));
    } else if (opt == "--keywords") {
      r->keywords = Number(opt, args.Value(opt), UINT64_MAX);
      haveKeywords = true;
    } else if (opt == "--time") {
      const std::string text = args.Value(opt);
      if (!ParseIsoFileTime(text, &r->timeCreated)) Usage("--time takes an ISO 8601 time: " + text);
    } else if (opt == "--computer") {
      r->computer = args.Value(opt);
      if (r->computer.empty()) Usage("--computer needs a name");
    } else if (opt == "--sid") {
      r->userSid = args.Value(opt);
      if (!IsValidSid(r->userSid)) Usage("not a SID: " + r->userSid);
    } else if (opt == "--data") {
      // The item gets no name and keeps the default type of EventLogItem.
      EventLogItem item;
      item.text = args.Value(opt);
      r->items.push_back(std::move(item));
    } else if (opt == "--data-item") {
      const std::string text = args.Value(opt);
      const size_t c1 = text.find(':');
      // Just the first two colons separate, so the value may hold more: "a:T:b:c" gives name a,
      // type T and value "b:c". If the first colon is missing, c2 becomes npos too and the single
      // check below covers both.
      const size_t c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
      if (c2 == std::string::npos) Usage("--data-item takes NAME:TYPE:VALUE: " + text);
      EventLogItem item;
      item.name = text.substr(0, c1);
      const std::string error = ParseEventLogItem(text.substr(c1 + 1, c2 - c1 - 1), text.substr(c2 + 1), &item);
      // An empty string from the item parser means success; otherwise it is the text of the error.
      if (!error.empty()) Usage("--data-item " + error);
      r->items.push_back(std::move(item));
    } else if (opt == "--repeat") {
      *repeat = static_cast<uint32_t>(Number(opt, args.Value(opt), 100000000));
      if (*repeat == 0) Usage("--repeat must be at least 1");
    } else {
      Usage("unknown option: " + opt);
    }
  }
  // Both options write r->level, so the result would depend on their order.
  if (haveLevel && haveType) Usage("--level and --type exclude each other");
  if (haveType) {
    // Keywords given explicitly replace those of the type entirely, the classic bit included,
    // wherever --keywords stands on the line.
    if (!haveKeywords) r->keywords = typeKeywords;
    r->qualifiers = 0;  // classic events carry qualifiers
  }
  if (r->channel.empty()) Usage("write needs --channel");
  if (r->provider.empty()) Usage("write needs --provider");
}

// Reads the global options, settles the store folder and runs one command. Usage errors and store
// errors leave as exceptions and are turned into exit codes by main.
int Run(int argc, char** argv) {
  int i = 1;
  std::string dir;
  // Stops at the first word without a dash, which is the command, so --store has to come before
  // it.
  while (i < argc && argv[i][0] == '-') {
    const std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      std::fputs(kUsageText, stdout);
      return kOk;
    }
    if (opt != "--store") Usage("unknown option: " + opt);
    // An empty folder is refused, so an empty dir after the loop can just mean that the option was
    // not given.
    if (i + 1 >= argc || !*argv[i + 1]) Usage("--store needs a folder");
    dir = argv[i + 1];
    i += 2;
  }
  if (dir.empty()) dir = EventLogStoreDir();
  Args args(argc, argv, i);
  const std::string command = args.Take("command");

  if (command == "init") {
    args.End();
    EventLogStore::Open(dir, true)->Init();
    return kOk;
  }
  if (command == "channel") {
    // Only "add" may create the store.
    const bool create = !args.Done() && args.Peek() == "add";
    // The options are parsed after the opening, so a store that cannot be opened is reported
    // before a mistake in them.
    auto store = EventLogStore::Open(dir, create);
    return Channel(store.get(), args);
  }
  if (command == "publisher") {
    auto store = EventLogStore::Open(dir, true);
    return Publisher(store.get(), args);
  }
  if (command == "write") {
    EventLogRecord r;
    // The record carries the ids of this process and thread; no option overrides them.
    r.processId = static_cast<uint32_t>(getpid());
    r.threadId = static_cast<uint32_t>(syscall(SYS_gettid));
    uint32_t repeat = 1;
    // Parsing comes before opening, so a usage mistake is reported even where there is no store.
    ParseWrite(args, &r, &repeat);
    auto store = EventLogStore::Open(dir, false);
    std::string out;
    store->Write(r, repeat, [&](uint64_t id) {
      out += std::to_string(id);
      out += '\n';
      // Ids are gathered into large writes, and emptying the buffer past 60000 bytes keeps memory
      // bounded when --repeat is large. The rest is written after the call.
      if (out.size() > 60000) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
      }
    });
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Flushing here lets a full disk or closed pipe show up in the exit code.
    return std::fflush(stdout) == 0 ? kOk : kFailed;
  }
  if (command == "dump") {
    std::string channel;
    // Starts at 0, so without --after the dump asks for records from the beginning. The limit of
    // INT64_MAX keeps the id within SQLite's signed integers.
    uint64_t after = 0;
    while (!args.Done()) {
      const std::string opt = args.Take("option");
      if (opt == "--channel")
        channel = args.Value(opt);
      else if (opt == "--after")
        after = Number(opt, args.Value(opt), INT64_MAX);
      else
        Usage("unknown option: " + opt);
    }
    auto store = EventLogStore::Open(dir, false);
    store->ForEach(channel, after, [](const EventLogRecord& r) {
      const std::string line = EventLogRecordJson(r) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
    });
    return std::fflush(stdout) == 0 ? kOk : kFailed;
  }
  if (command == "export") {
    std::string channel, file;
    while (!args.Done()) {
      const std::string opt = args.Take("option");
      if (opt == "--channel")
        channel = args.Value(opt);
      else if (!opt.empty() && opt[0] == '-' && opt != "-")
        Usage("unknown option: " + opt);
      else if (file.empty())
        file = opt;
      else
        Usage("unexpected argument: " + opt);
    }
    if (channel.empty()) Usage("export needs --channel");
    if (file.empty()) Usage("export needs a FILE");
    // The store is opened before the file is truncated, so a failed opening leaves an existing
    // file untouched.
    auto store = EventLogStore::Open(dir, false);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
      std::fprintf(stderr, "tqevtlog: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
      return kFailed;
    }
    store->ForEach(channel, 0, [&](const EventLogRecord& r) { out << EventLogRecordXml(r) << '\n'; });
    out.close();
    // Stream errors stick and close() flushes the rest, so this one check covers the writes of the
    // whole export.
    if (!out) {
      std::fprintf(stderr, "tqevtlog: cannot write %s\n", file.c_str());
      return kFailed;
    }
    return kOk;
  }
  // Usage does not return, so the function needs no value here.
  Usage("unknown command: " + command);
}

}  // namespace

// Maps each kind of failure to an exit code, with messages on stderr so that they do not mix with
// ids or JSON on stdout. The usage text is printed just for UsageError; an invalid parameter
// reported by the store also gives code 2, but with its message alone.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tqevtlog: %s\n%s", e.message.c_str(), kUsageText);
    return kUsage;
  } catch (const EventLogError& e) {
    std::fprintf(stderr, "tqevtlog: %s\n", e.what());
    switch (e.code()) {
      case kEvtErrorStore:
        return kNoStore;
      case kEvtErrorChannelNotFound:
        return kNotFound;
      case kEvtErrorAccessDenied:
        return kDisabled;
      case kEvtErrorAlreadyExists:
        return kExists;
      case kEvtErrorInvalidParameter:
        return kUsage;
      default:
        return kFailed;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tqevtlog: %s\n", e.what());
    return kFailed;
  }
}
