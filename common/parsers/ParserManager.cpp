/*
 * Builds user-defined parsers from the configuration tree and turns a parser's output into a
 * sorted field map. Configure seeds the parser map with the built-ins, then has DefineParser build
 * each section by cloning its base and applying the options; a parser that asks its Configurator
 * for another one leads back into DefineParser. GetParser later looks a name up and wraps the
 * parser in a ParseExecutor. The parser map, the disabled set and the section pointer sit behind
 * one mutex, which Configure and GetParser take and DefineParser expects to be held.
 */
#include "common/parsers/ParserManager.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <map>
#include <mutex>

#include "common/core/Config.h"
#include "common/parsers/ParserRegistry.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

const wchar_t kParserKind[] = L"parser";
const wchar_t kBaseParserKey[] = L"base_parser";
const wchar_t kForbiddenNameChars[] = L".,;:{}~!@#$%^&*()?<>[]'\"";

struct ManagerState {
  std::mutex lock;
  // Keyed by full name, prefix included. Configure puts the built-ins in here too, so an
  // unprefixed base name is found the same way as a user parser.
  std::map<std::wstring, BaseParser::Ptr> userParsers;
  // Full names left unfinished by a failed definition; DefineParser refuses them and GetParser
  // reports them.
  std::set<std::wstring> disabled;
  // The "parser" node of the configuration being read; set only inside Configure.
  const ParserManager::Tree* sections = nullptr;
};

ManagerState& State() {
  static ManagerState state;
  return state;
}

std::wstring FullName(const std::wstring& name, const std::wstring& prefix) {
  return prefix.empty() ? name : prefix + L"." + name;
}

std::wstring JoinQuoted(const std::set<std::wstring>& names) {
  std::wstring out;
  for (const auto& n : names) {
    if (!out.empty()) out += L",";
    out += L"'" + n + L"'";
  }
  return out;
}

// Start and length of a span inside the text, when 16 bits hold them.
bool SpanPosition(std::string_view span, const std::string& text, uint16_t& start, uint16_t& length) {
  if (span.data() == nullptr) return false;
  // Compared as integers, because ordering pointers into unrelated buffers with < has no portable
  // result.
  const auto p = reinterpret_cast<uintptr_t>(span.data());
  const auto b = reinterpret_cast<uintptr_t>(text.data());
  if (p < b || p + span.size() > b + text.size()) return false;
  // Offsets up to 65534 can be stored, while a length may reach 65535.
  const uintptr_t offset = p - b;
  // 0xFFFF marks "no position"; anything further cannot be stored without pointing elsewhere.
  if (offset >= FieldValue::kNoPosition || span.size() > 0xFFFF) return false;
  start = static_cast<uint16_t>(offset);
  length = static_cast<uint16_t>(span.size());
  return true;
}

// The bounds test of SpanPosition without the 16-bit limits, so that ToFieldValue can tell a span
// too far into the text from one outside it.
bool InsideText(std::string_view span, const std::string& text) {
  if (span.data() == nullptr) return false;
  const auto p = reinterpret_cast<uintptr_t>(span.data());
  const auto b = reinterpret_cast<uintptr_t>(text.data());
  return p >= b && p + span.size() <= b + text.size();
}

// A field the executor keeps, with its place among the kept ones (the last of the list first).
struct KeptField {
  ParsedField* field;
  uint32_t order;
};

// The map's order; of one name, the field nearer the end of the list first, so that it wins.
// Names are never empty here.
bool KeptBefore(const KeptField& a, const KeptField& b) {
  const std::string& x = a.field->name;
  const std::string& y = b.field->name;
  // A shortcut for the common case of different first characters. The unsigned comparison agrees
  // with std::string's own order, so both steps sort alike.
  if (x[0] != y[0]) return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
  const int c = x.compare(y);
  return c != 0 ? c < 0 : a.order < b.order;
}

FieldValue ToFieldValue(const ParsedField& f, const std::string& text) {
  uint16_t start = 0;
  uint16_t length = 0;
  if (!f.value.IsEmpty()) {
    // A typed value with no span in this text gets position 0 and length 0. If its span lies
    // inside but out of 16-bit reach, say at byte 70000, the value is built without a position.
    if (f.span.empty() || !InsideText(f.span, text)) return FieldValue(f.value, 0, 0);
    if (SpanPosition(f.span, text, start, length)) return FieldValue(f.value, start, length);
    return FieldValue(f.value);
  }
  // Without a typed value the span is the value: a position when the text holds it within reach,
  // otherwise a copied string.
  if (!f.span.empty()) {
    if (SpanPosition(f.span, text, start, length)) return FieldValue(Value(), start, length);
    return FieldValue(Value(std::string(f.span)));
  }
  // An empty field still becomes an empty string value, with its place when the span points into
  // the text; a null span has none.
  if (SpanPosition(f.span, text, start, length)) return FieldValue(Value(std::string()), start, 0);
  return FieldValue(Value(std::string()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
FieldMap ParseExecutor::Execute(const std::string& text, FieldMap* collected) const {
  static TimeCounter counter("ParseExecutor::Execute", true);
  const ScopedTimer timer(counter);
  FieldMap map;
  FieldMap none;
  // Moved from, never swapped: a swap of arrays held inside the maps moves every field three times.
  FieldMap& own = collected ? *collected : none;
  // Without a parser the collector's fields are the whole result. The clear is needed because a
  // move alone does not promise an empty source.
  if (!parser_) {
    map = std::move(own);
    own.clear();
    return map;
  }
  try {
    // kept holds pointers into this list and spans may point into its values, so it must not grow,
    // shrink or be reordered before the merge ends.
    FieldList list = parser_->Execute(text.data(), text.size(), std::string());
    // The kept fields, from the last backwards, then ordered by name: the map is adopted sorted
    // in one step instead of shifting its array at every insert.
    boost::container::small_vector<KeptField, 32> kept;
    const bool d = parser_->IsDebug();
    const std::wstring& parserName = parser_->GetName();
    // Going backwards gives later fields the lower order. For a=1, b=2, a=3 the sort yields a=3,
    // a=1, b=2, and the merge keeps a=3.
    for (auto f = list.rbegin(); f != list.rend(); ++f) {
      if (f->name.empty()) {
        if (d) {
          TQ_LOG(trace) << L"Field without name returned by parser '" << parserName << L"'. Ignoring the field.";
        }
        continue;
      }
      // An unusable timestamp is dropped before names are compared, so it cannot hide a usable one
      // earlier in the list or in the collector's fields.
      if (f->name == kFieldTimestamp) {
        if (f->value.IsEmpty()) {
          if (d) {
            TQ_LOG(trace) << L"Field '" << L"timestamp" << L"' returned by parser '" << parserName
                          << L"' has a string type instead of time type. Ignoring the field. To set the event "
                             L"time-stamp by the parsed '"
                          << L"timestamp" << L"' field value, please use '" << L"field_decoder"
                          << L"' option in the parser section "
                          << L"to explicitly specify the field decoding by 'timestamp' parser."
                          << L" ex. field_decoder = {\"timestamp\":\"timestamp\"}";
          }
          continue;
        }
        if (f->value.GetType() != Value::TimeType) {
          if (d) {
            TQ_LOG(trace) << L"Field '" << L"timestamp" << L"' returned by parser '" << parserName << L"' has a "
                          << f->value.GetTypeName() << L" type instead of time type. Ignoring the field.";
          }
          continue;
        }
        if (f->value.ToTime().is_not_a_date_time()) {
          if (d) {
            TQ_LOG(trace) << L"Field '" << L"timestamp" << L"' returned by parser '" << parserName
                          << L" is not a date-time. Ignoring the field.";
          }
          continue;
        }
      }
      kept.push_back(KeptField{&*f, static_cast<uint32_t>(kept.size())});
    }
    // Lists of thousands of fields come in any order (the json parser's come reversed).
    std::sort(kept.begin(), kept.end(), KeptBefore);
    // The collector's fields join in the same pass; the parser's field stays where both have a name.
    FieldMap::sequence_type sorted;
    // One allocation: most parses give more fields than the map holds in place.
    sorted.reserve(kept.size() + own.size());
    auto o = own.begin();
    for (const KeptField& k : kept) {
      std::string& name = k.field->name;
      // Equal names are neighbours after the sort with the winner first, so a look at the last
      // name taken is enough.
      if (!sorted.empty() && name == sorted.back().first) continue;
      // Both sides are in name order. With collected a, c and parsed b, c: a moves over before b,
      // the collected c is passed over, and the parsed c goes in.
      for (; o != own.end() && o->first <= name; ++o) {
        if (o->first != name) sorted.push_back(std::move(*o));
      }
      // Only names move: spans may point into other fields' values.
      FieldValue value = ToFieldValue(*k.field, text);
      sorted.emplace_back(std::move(name), std::move(value));
    }
    for (; o != own.end(); ++o) sorted.push_back(std::move(*o));
    own.clear();
    // The tag promises a sorted sequence without repeated names, which the container adopts
    // without sorting; the merge above has to keep that true.
    map.adopt_sequence(boost::container::ordered_unique_range, std::move(sorted));
  } catch (const std::exception& e) {
    // When the parser itself throws, the collector's fields have not been touched yet and are
    // returned alone.
    TQ_LOG(debug) << L"Parser execute throw exception: " << FromUtf8(e.what());
    map = std::move(own);
    own.clear();
  }
  return map;
}

// ---------------------------------------------------------------------------------------------
void ParserManager::Configure(const Config& config) { Configure(config.GetTree()); }

void ParserManager::Configure(const Tree& tree) {
  ManagerState& state = State();
  // Held until the rebuild ends, so GetParser on another thread waits and does not see a
  // half-filled map.
  std::lock_guard<std::mutex> guard(state.lock);
  // Executors handed out earlier share ownership of their parser and go on working with it after
  // this.
  state.userParsers.clear();
  state.disabled.clear();
  for (const auto& [name, parser] : ParserRegistry::GetAll()) state.userParsers.emplace(name, parser);

  const auto node = tree.find(kParserKind);
  if (node == tree.not_found()) {
    TQ_LOG(debug) << L"There isn't any <" << kParserKind
                  << L"> section in the configuration. Only built in parsers are enabled.";
    return;
  }
  const Tree& sections = node->second;
  state.sections = &sections;
  try {
    for (const auto& child : sections) {
      const std::wstring& custom = child.first;
      // This section may have failed already as part of an earlier one's chain, and was reported
      // then.
      if (state.disabled.count(custom) != 0) continue;
      // The last dot separates prefix and name: "a.b.web" gives prefix "a.b" and name "web".
      const size_t dot = custom.rfind(L'.');
      const std::wstring prefix = dot == std::wstring::npos ? std::wstring() : custom.substr(0, dot);
      const std::wstring name = dot == std::wstring::npos ? custom : custom.substr(dot + 1);
      // The bare name counts too: under a prefix DefineParser picks a built-in of that name first,
      // so such a section would never be read.
      if (ParserRegistry::Find(custom) || ParserRegistry::Find(name)) {
        TQ_LOG(error) << L"Parser name '" << custom << L"' is defined as built-in parser, ignoring parser definition";
        continue;
      }
      std::set<std::wstring> chain;
      try {
        DefineParser(name, prefix, chain);
        continue;
      } catch (const BaseParser::ConfigError& e) {
        e.Report();
      } catch (const std::exception& e) {
        // An empty text comes from DefineParser when a disabled parser is referred to; that
        // failure was logged before, but the chain below is still disabled.
        if (*e.what() != '\0') {
          TQ_LOG(error) << FromUtf8(e.what());
        }
      }
      // Holds the definitions that were begun and not finished. If a is based on b and b fails,
      // both are disabled; if b was finished and a fails, only a is.
      if (!chain.empty()) {
        TQ_LOG(warng) << L"Disabling the following parsers: " << JoinQuoted(chain);
        state.disabled.insert(chain.begin(), chain.end());
      }
    }
  } catch (const std::exception& e) {
    TQ_LOG(error) << L"Unexpected exception: " << FromUtf8(e.what());
  }
  // Points into the caller's tree, so it must not outlive this call.
  state.sections = nullptr;
}

// Returns a known parser or builds it from its section, recursively for its base. The full name
// enters chain before anything else is resolved and leaves it only on success, so a throw leaves
// the unfinished names for Configure to disable.
BaseParser::Ptr ParserManager::DefineParser(const std::wstring& name, const std::wstring& prefix,
                                            std::set<std::wstring>& chain) {
  ManagerState& state = State();
  if (name.empty()) throw std::runtime_error("Parser name cannot be empty.");
  if (name.find_first_of(kForbiddenNameChars) != std::wstring::npos) {
    throw std::runtime_error("Invalid parser name '" + ToUtf8(name) +
                             "'. Parser name cannot contain following characters: " + ToUtf8(kForbiddenNameChars) +
                             ".");
  }
  const std::wstring full = FullName(name, prefix);
  // Must come before the lookups: with a based on b and b on a, the second request for a stops
  // here instead of recursing without end.
  if (chain.count(full) != 0) throw std::runtime_error("Circular references detected while configuring parsers.");
  if (state.disabled.count(full) != 0) throw std::runtime_error(std::string());
  // Built-ins are stored without a prefix, so the lookup by full name below would miss them.
  if (!prefix.empty()) {
    if (BaseParser::Ptr builtin = ParserRegistry::Find(name)) return builtin;
  }
  if (auto it = state.userParsers.find(full); it != state.userParsers.end()) return it->second;
  if (state.sections == nullptr) {
    throw std::runtime_error("Unknown parser '" + ToUtf8(name) + "'. Cannot find parser definition section [" +
                             "parser" + "|" + ToUtf8(full) + "]");
  }

  chain.insert(full);
  TQ_LOG(debug) << L"Reading configuration for '" << full << L"' parser.";
  Configurator configurator(*state.sections, name, prefix, chain);
  std::wstring base;
  if (!configurator.GetOption(kBaseParserKey, base)) {
    throw std::runtime_error("'" + std::string("base_parser") + "' key is unspecified or empty in section [" +
                             "parser" + "|" + ToUtf8(full) + "]");
  }
  const BaseParser::Ptr baseParser = DefineParser(base, prefix, chain);
  // Options go onto a clone, since the base is a shared instance that other parsers may build on
  // or use directly.
  BaseParser::Ptr parser = baseParser->Clone();
  parser->SetName(full);
  try {
    parser->Configure(configurator);
    parser->Validate();
  } catch (const BaseParser::ConfigError& e) {
    // An error from a nested definition already names its section and passes unchanged; one
    // without a section gets this parser's.
    if (!e.GetSection().empty()) throw;
    throw BaseParser::ConfigError(e, std::wstring(kParserKind) + L"|" + full);
  }
  // Makes sense only after Configure and Validate, when the options the parser reads have been
  // asked for; base_parser was marked by the read above.
  const std::wstring unused = configurator.GetUnusedOptions();
  if (!unused.empty()) {
    TQ_LOG(warng) << L"The following options in the [" << kParserKind << L"|" << full
                  << L"] section are invalid or not applicable: " << unused << L".";
  }
  chain.erase(full);
  state.userParsers[full] = parser;
  return parser;
}

std::unique_ptr<ParseExecutor> ParserManager::GetParser(const std::wstring& name, const std::wstring& prefix) {
  if (name.empty()) return nullptr;
  ManagerState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  std::wstring full = name;
  // Built-ins are found by bare name first, whatever the prefix.
  BaseParser::Ptr parser = ParserRegistry::Find(name);
  if (!parser) {
    full = FullName(name, prefix);
    const auto it = state.userParsers.find(full);
    if (it == state.userParsers.end()) {
      if (state.disabled.count(full) != 0) {
        TQ_LOG(warng) << L"Cannot use parser '" << full << L"', because it's disabled.";
      } else {
        TQ_LOG(warng) << L"Cannot find definition for parser '" << full << L"'.";
      }
      return nullptr;
    }
    parser = it->second;
  }
  try {
    // A default instance may lack a required option: a RegexParser without a format throws here.
    parser->Validate();
  } catch (const BaseParser::ConfigError& e) {
    TQ_LOG(warng) << L"Cannot use parser '" << full << L"', required configuration option '" << e.GetOption()
                  << L"' is missed.";
    return nullptr;
  }
  // ParseExecutor needs a parser that yields a list of fields; other kinds are refused.
  auto fieldParser = std::dynamic_pointer_cast<FieldParser>(parser);
  if (!fieldParser) {
    TQ_LOG(error) << L"Parser '" << full << L"' can be used only within '" << L"field_decoder" << L"' option.";
    return nullptr;
  }
  return std::make_unique<ParseExecutor>(std::move(fieldParser));
}

// ---------------------------------------------------------------------------------------------
std::wstring ParserManager::Configurator::GetFullName() const { return FullName(name_, prefix_); }

bool ParserManager::Configurator::GetOption(const std::wstring& key, std::wstring& value) {
  // Marked even if absent, which is harmless: GetUnusedOptions walks only the keys present in the
  // section.
  used_.insert(key);
  const std::wstring full = GetFullName();
  // find looks for a direct child by its exact key, so the dots of a full name are not read as a
  // path.
  const auto section = sections_.find(full);
  if (section == sections_.not_found()) {
    throw std::runtime_error("Unknown parser '" + ToUtf8(name_) + "'. Cannot find parser definition section [" +
                             "parser" + "|" + ToUtf8(full) + "]");
  }
  const auto entry = section->second.find(key);
  // The caller's value stays as it was. A key that is present with empty text returns true.
  if (entry == section->second.not_found()) return false;
  value = entry->second.data();
  TQ_LOG(debug) << L"Read '" << full << L"' parser option " << key << L" = " << value;
  return true;
}

BaseParser::Ptr ParserManager::Configurator::GetParser(const std::wstring& name) {
  // Passing on the same chain lets a circle through an option be caught like one through
  // base_parser.
  return ParserManager::DefineParser(name, prefix_, chain_);
}

std::wstring ParserManager::Configurator::GetUnusedOptions() const {
  std::wstring out;
  const auto section = sections_.find(GetFullName());
  if (section == sections_.not_found()) return out;
  for (const auto& entry : section->second) {
    // Comment entries are never keys.
    if (!entry.first.empty() && entry.first[0] == L';') continue;
    if (used_.count(entry.first) != 0) continue;
    if (!out.empty()) out += L", ";
    out += L"'" + entry.first + L"'";
  }
  return out;
}

}  // namespace tqagent
