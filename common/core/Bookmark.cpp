/*
 * Prints a key as quoted wide text; a Bookmark passed here prints as its key, without the value.
 */
#include "common/core/Bookmark.h"

#include <ostream>

#include "common/utils/Utf8.h"

namespace tqagent {

std::wostream& operator<<(std::wostream& out, const BookmarkKey& key) {
  return out << L"key:\"" << FromUtf8(key.collectorid) << L'|' << FromUtf8(key.sectionid) << L'|'
             << FromUtf8(key.sourceid) << L'"';
}

}  // namespace tqagent
