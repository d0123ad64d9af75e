// Conversions of rendered event-log values into field values: every value type a record can carry,
// security identifiers as account names, GUIDs in registry form and file times.
#pragma once

#include <cstdint>
#include <string>

#include "common/core/Value.h"
#include "eventlog/EventLogTypes.h"

namespace tqagent {

// Longest text taken from one rendered string, in UTF-16 units (and then in UTF-8 bytes).
constexpr size_t kMaxEvtStringUnits = 65536;

// Throws std::runtime_error for a type that has no field form (binary, system times, XML, ...).
Value EvtVariantToValue(const EvtVariant& value);

// "DOMAIN\name" of an account of this computer; empty when the identifier does not resolve.
Value SidToValue(const wchar_t* sid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
Value GuidToValue(const EvtGuid& guid);
// 100 ns intervals since 1601-01-01 UTC; no time-zone conversion. Throws std::out_of_range beyond
// the years the date type holds.
Time FileTimeToPtime(uint64_t fileTime);

// UTF-8 of at most the first kMaxEvtStringUnits UTF-16 units of a wide text (a pair that would be
// cut in half is left out), then cut to at most 65,536 bytes at a character boundary.
std::string EvtStringToUtf8(const wchar_t* text);

}  // namespace tqagent
