/*
 * Names an error number by searching a fixed table of this API's own codes, and falls back on the
 * system's description when the table has no match.
 */
#include "common/utils/SystemInfo.h"
#include "common/utils/Utf8.h"
#include "eventlog/EventLogApi.h"

namespace tqagent {

std::wstring EventLogErrorText(uint32_t code) {
  // Small numbers mean something else as errno values, so this API's own are named here.
  static const struct {
    // Each number is paired with a plain UTF-8 text, which is widened only when it is returned.
    uint32_t code;
    const char* text;
  } kTexts[] = {
      {kEvtErrorAccessDenied, "Access is denied."},
      {kEvtErrorInvalidHandle, "The handle is invalid."},
      {kEvtErrorInvalidData, "The data is invalid."},
      {kEvtErrorInvalidParameter, "The parameter is incorrect."},
      {kEvtErrorInsufficientBuffer, "The data area passed to a system call is too small."},
      {kEvtErrorAlreadyExists, "Cannot create a file when that file already exists."},
      {kEvtErrorNoMoreItems, "No more data is available."},
      {kEvtErrorSubscriptionInvalid, "The subscription is no longer valid; subscribe again."},
      {kEvtErrorStore, "The event-log store cannot be used."},
      {kEvtErrorInvalidBound, "The array bounds are invalid."},
      {kEvtErrorInvalidQuery, "The specified query is invalid."},
      {kEvtErrorPublisherNotFound, "The publisher is not registered."},
      {kEvtErrorChannelNotFound, "The specified channel could not be found."},
      {kEvtErrorMalformedXml, "The specified XML text was not well-formed."},
      {kEvtErrorMessageNotFound, "The message was not found in the publisher's message table."},
      {kEvtErrorUnresolvedValueInsert, "The substitution string for an insert index could not be found."},
  };
  // A linear search is enough for so short a table, and the first match returns at once.
  for (const auto& t : kTexts) {
    if (t.code == code) return L"Error Code: " + std::to_wstring(code) + L". " + FromUtf8(t.text);
  }
  // Reached only when no entry matched; the text comes back just as GetErrorText gives it, with no
  // prefix added at this place.
  return GetErrorText(code);
}

}  // namespace tqagent
