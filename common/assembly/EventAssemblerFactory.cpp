/*
 * Turns configuration sections into EventAssembler objects. Configure gathers tags, excluded
 * fields and a parser name from the common sections, and CreateAssembler lays one section's own
 * keys over them, compiles its filters and obtains its parser. SetIndexedVariables and Configure
 * must run before CreateAssembler, because an assembler takes its settings at construction and
 * later changes don't reach it. Option errors are logged and cost at most the option concerned, so
 * an assembler is still built.
 */
#include "common/assembly/EventAssemblerFactory.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "common/core/Config.h"
#include "common/core/FieldNames.h"
#include "common/core/JsonValue.h"
#include "common/parsers/ParserDiagnostics.h"
#include "common/parsers/ParserManager.h"
#include "common/utils/LogHint.h"
#include "common/utils/Logger.h"
#include "common/utils/StringUtils.h"
#include "common/utils/Utf8.h"

namespace tqagent {

namespace {

const wchar_t kTagsKey[] = L"tags";
const wchar_t kExcludeFieldsKey[] = L"exclude_fields";
const wchar_t kWhitelistKey[] = L"whitelist";
const wchar_t kBlacklistKey[] = L"blacklist";
const wchar_t kParserKey[] = L"parser";

// The range from tab to carriage return covers the codes 9 to 13; other Unicode spaces are not
// matched.
bool IsAsciiSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

}  // namespace

std::wstring GetSectionString(const boost::property_tree::wptree& section, const std::wstring& key) {
  return section.get<std::wstring>(key, std::wstring());
}

// The second list has priority, but the order of the first is kept: a=1, b=2 merged with b=3, c=4
// gives a=1, b=3, c=4.
EventAssembler::TagList MergeTags(const EventAssembler::TagList& first, const EventAssembler::TagList& second) {
  EventAssembler::TagList out = first;
  for (const auto& entry : second) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == entry.first; });
    if (it != out.end())
      it->second = entry.second;
    else
      out.push_back(entry);
  }
  return out;
}

EventAssembler::NameList MergeExcludeFields(const EventAssembler::NameList& first,
                                            const EventAssembler::NameList& second) {
  EventAssembler::NameList out = first;
  for (const auto& name : second) {
    // Only the first list is searched, so the second must be free of repeats, which
    // ParseExcludeFields ensures.
    if (std::find(first.begin(), first.end(), name) == first.end()) out.push_back(name);
  }
  return out;
}

EventAssemblerFactory::EventAssemblerFactory() = default;

// The expression parser and the assemblers get the same map, so that an index used in a filter
// means the same property as in the assembler.
void EventAssemblerFactory::SetIndexedVariables(const std::map<std::string, int32_t>& variables) {
  sourceProperties_ = variables;
  parser_.SetIndexedVariables(variables);
}

// Errors have two levels. Bad JSON, a value that is not an object or a nested tag value discards
// the whole option, while a bad, reserved or repeated name discards just that tag.
EventAssemblerFactory::TagList EventAssemblerFactory::ParseTags(const std::wstring& text,
                                                                const std::wstring& sectionName) {
  TagList tags;
  if (text.empty()) return tags;
  const std::string utf8 = ToUtf8(text);
  rapidjson::Document doc;
  doc.Parse(utf8.c_str(), utf8.size());
  if (doc.HasParseError()) {
    // The hint column counts characters; the reader reports a byte offset.
    const size_t offset = std::min(doc.GetErrorOffset(), utf8.size());
    const auto position = static_cast<int32_t>(Utf8CharCounter(utf8).CharsBefore(offset));
    std::wostringstream message;
    message << L"Improper JSON encoded 'tags' in section [" << sectionName << L"]," << Logger::kLineBreak << L"    "
            << text;
    // The 4 matches the four spaces written before the text, so that the hint lines up with it.
    WriteParseErrorHint(message, 4,
                        ParseErrorHint{position, 0, FromUtf8(rapidjson::GetParseError_En(doc.GetParseError()))});
    message << L" Ignoring 'tags'.";
    TQ_LOG(error) << message.str();
    return tags;
  }
  if (!doc.IsObject()) {
    TQ_LOG(error) << L"Invalid '" << kTagsKey << L"' value in section [" << sectionName
                  << L"]. Tags must be defined in JSON format."
                  << L" Ex: tags = {\"tag1_name\" : \"tag1_value\", \"tag2_name\" : \"tag2_value\"} ."
                  << L" Ignoring 'tags'.";
    return tags;
  }
  // A separate pass before any tag is stored, so that one nested value rejects the option as a
  // whole and never leaves a partial list.
  for (const auto& member : doc.GetObject()) {
    if (member.value.IsObject() || member.value.IsArray()) {
      TQ_LOG(error) << L"Invalid '" << kTagsKey << L"' value in section [" << sectionName
                    << L"]. Tag value cannot be object or array type." << L" Ignoring 'tags'.";
      return tags;
    }
  }
  for (const auto& member : doc.GetObject()) {
    // Lower case makes the later comparisons independent of spelling: "Env" and "env" are the same
    // tag, and excluded names are lowered in the same way.
    const std::string name = ToLowerUtf8(member.name.GetString());  // up to the first zero
    std::string error;
    if (!ValidateTagName(name, &error)) {
      TQ_LOG(warng) << L"Error while parsing 'tags' in section [" << sectionName << L"]: " << FromUtf8(error)
                    << L" Ignoring tag.";
      continue;
    }
    if (name == kFieldTimestamp) {
      TQ_LOG(warng) << L"Error while parsing 'tags' in section [" << sectionName << L"]: " << L"'" << FromUtf8(name)
                    << L"' is not allowed to use as field name. Ignoring tag.";
      continue;
    }
    // Within one option the first occurrence wins, unlike in MergeTags, where the later list does.
    if (std::any_of(tags.begin(), tags.end(), [&](const auto& t) { return t.first == name; })) {
      TQ_LOG(warng) << L"Ignoring duplicated tag: " << FromUtf8(name) << L" in section [" << sectionName << L"].";
      continue;
    }
    tags.emplace_back(name, JsonToValue(member.value));
  }
  return tags;
}

// Splits at ";" or ",". For "a; b ,,c" the result is a, b, c with one warning for the gap between
// the two commas. A single separator at the end is silent, since the loop stops when it reaches
// the end of the text.
EventAssemblerFactory::NameList EventAssemblerFactory::ParseExcludeFields(const std::wstring& text,
                                                                          const std::wstring& sectionName) {
  NameList names;
  size_t pos = 0;
  while (pos < text.size()) {
    const wchar_t c = text[pos];
    if (c == L';' || c == L',') {
      TQ_LOG(warng) << L"Empty field in section [" << sectionName << L"]. Ignoring field.";
      ++pos;
      continue;
    }
    if (IsAsciiSpace(c)) {
      ++pos;
      continue;
    }
    // Leading spaces are already skipped, so pos stands on the first character of the item. In "a;
    // b ,,c" the item b starts at 3, its separator is at 5 and trimming moves the end to 4.
    const size_t separator = text.find_first_of(L";,", pos);
    size_t end = text.size();
    size_t next = text.size();
    if (separator != std::wstring::npos) {
      end = separator;
      while (end > pos && IsAsciiSpace(text[end - 1])) --end;
      next = separator + 1;
    }
    const std::string item = ToLowerUtf8(ToUtf8(std::wstring_view(text).substr(pos, end - pos)));
    // Advanced before the checks below, because each of their continue statements would otherwise
    // read the same item forever.
    pos = next;
    if (std::find(names.begin(), names.end(), item) != names.end()) continue;
    std::string error;
    if (!ValidateTagName(item, &error)) {
      TQ_LOG(warng) << L"Error while parsing 'exclude_fields' in section [" << sectionName << L"]: " << FromUtf8(error)
                    << L" Ignoring the field.";
      continue;
    }
    // The timestamp may be neither set by a tag nor removed by an exclusion.
    if (item == kFieldTimestamp) {
      TQ_LOG(warng) << L"Error while parsing 'exclude_fields' in section [" << sectionName << L"]: " << L"Field "
                    << FromUtf8(item) << L" cannot be excluded. Ignoring the field.";
      continue;
    }
    names.push_back(item);
  }
  return names;
}

// Null means no filter at all, so an expression that can't be compiled lets events through instead
// of dropping them.
ExprNodePtr EventAssemblerFactory::CompileFilter(const std::wstring& sectionName, const std::wstring& key,
                                                 const std::wstring& text) {
  if (text.empty()) return nullptr;
  try {
    std::wistringstream in(text);
    ExprNodePtr root = parser_.Parse(in);
    // The assembler's truth test takes even the string "0" as true, so a string expression would
    // not work as a condition.
    if (root->IsString()) {
      TQ_LOG(warng) << L"Invalid '" << key << L"' value in section [" << sectionName
                    << L"]. Expected boolean type expression.";
      return nullptr;
    }
    return root;
  } catch (const std::exception& e) {
    TQ_LOG(warng) << L"Invalid '" << key << L"' value in section [" << sectionName << L"]. " << FromUtf8(e.what());
    return nullptr;
  }
}

// Syntax problems are logged inside ParseTags; this catch keeps any other failure within the one
// option, so that the section's remaining keys still take effect.
EventAssemblerFactory::TagList EventAssemblerFactory::ReadTags(const Tree& section, const std::wstring& sectionName) {
  try {
    return ParseTags(GetSectionString(section, kTagsKey), sectionName);
  } catch (const std::exception& e) {
    TQ_LOG(warng) << L"Invalid '" << kTagsKey << L"' value in section [" << sectionName << L"]. " << FromUtf8(e.what());
    return {};
  }
}

EventAssemblerFactory::NameList EventAssemblerFactory::ReadExcludeFields(const Tree& section,
                                                                         const std::wstring& sectionName) {
  try {
    return ParseExcludeFields(GetSectionString(section, kExcludeFieldsKey), sectionName);
  } catch (const std::exception& e) {
    TQ_LOG(warng) << L"Invalid '" << kExcludeFieldsKey << L"' value in section [" << sectionName << L"]. "
                  << FromUtf8(e.what());
    return {};
  }
}

// Later sections override tags and the parser name of earlier ones, while exclusions add up. Null
// sections are skipped.
void EventAssemblerFactory::Configure(const SectionList& commonSections) {
  // Cleared first, so that a default removed from the configuration doesn't survive a second call.
  commonTags_.clear();
  commonExcludedFields_.clear();
  commonParserName_.clear();
  for (const auto& [name, section] : commonSections) {
    if (!section) continue;
    const TagList tags = ReadTags(*section, name);
    if (!tags.empty()) commonTags_ = MergeTags(commonTags_, tags);
    const NameList excluded = ReadExcludeFields(*section, name);
    if (!excluded.empty()) commonExcludedFields_ = MergeExcludeFields(commonExcludedFields_, excluded);
    // A key that is present but empty erases the name from an earlier section; a missing key
    // leaves it.
    if (const auto parser = section->get_child_optional(kParserKey)) commonParserName_ = parser->data();
  }
}

std::unique_ptr<EventAssembler> EventAssemblerFactory::CreateAssembler(const Tree& section, const std::wstring& name) {
  const TagList sectionTags = ReadTags(section, name);
  // The common tags go first, so that the section's own values override them.
  TagList tags = sectionTags.empty() ? commonTags_ : MergeTags(commonTags_, sectionTags);
  const NameList sectionExcluded = ReadExcludeFields(section, name);
  NameList excluded =
      sectionExcluded.empty() ? commonExcludedFields_ : MergeExcludeFields(commonExcludedFields_, sectionExcluded);
  // Filters come from the section alone; there are no common ones to fall back on.
  ExprNodePtr whitelist = CompileFilter(name, kWhitelistKey, GetSectionString(section, kWhitelistKey));
  ExprNodePtr blacklist = CompileFilter(name, kBlacklistKey, GetSectionString(section, kBlacklistKey));

  const auto parserKey = section.get_child_optional(kParserKey);
  // An empty parser key in the section switches the common parser off, because the common name is
  // used only when the key is missing.
  const std::wstring parserName = parserKey ? parserKey->data() : commonParserName_;
  std::unique_ptr<ParseExecutor> parser;
  if (!parserName.empty()) parser = ParserManager::GetParser(parserName, Config::GetSectionNamespace(name));
  // The assembler is still built without its parser, but filters that test parsed fields won't
  // find them.
  if (!parser && !parserName.empty() && (whitelist || blacklist)) {
    TQ_LOG(warng) << L"Filter may not function properly for section [" << name << L"] due to parser misconfiguration.";
  }

  // Exclusion beats tagging even across levels: a field excluded in a common section also removes
  // a tag that this section sets. Tag names are unique here, so the first match is the only one.
  for (const auto& field : excluded) {
    auto it = std::find_if(tags.begin(), tags.end(), [&](const auto& t) { return t.first == field; });
    if (it == tags.end()) continue;
    TQ_LOG(warng) << L"Field '" << FromUtf8(field) << L"' specified in both '" << kTagsKey << L"' and '"
                  << kExcludeFieldsKey << L"' options, and will be excluded from events.";
    tags.erase(it);
  }
  return std::make_unique<EventAssembler>(std::move(tags), std::move(excluded), std::move(parser), sourceProperties_,
                                          std::move(whitelist), std::move(blacklist));
}

}  // namespace tqagent
