// How far one log source has been read, keyed by collector, section and source.
#pragma once

#include <iosfwd>
#include <string>

namespace tqagent {

struct BookmarkKey {
  std::string collectorid;
  std::string sectionid;
  std::string sourceid;

  BookmarkKey() = default;
  BookmarkKey(std::string collector, std::string section, std::string source)
      : collectorid(std::move(collector)), sectionid(std::move(section)), sourceid(std::move(source)) {}
  // Parts are compared byte for byte, so case counts.
  bool operator==(const BookmarkKey& o) const {
    return collectorid == o.collectorid && sectionid == o.sectionid && sourceid == o.sourceid;
  }
};

struct Bookmark : BookmarkKey {
  // The position reached, kept as text that this type never interprets.
  std::string value;

  Bookmark() = default;
  Bookmark(std::string collector, std::string section, std::string source, std::string val)
      : BookmarkKey(std::move(collector), std::move(section), std::move(source)), value(std::move(val)) {}
  // Bookmarks of one source at different positions are unequal. To ask only whether the source is
  // the same, compare them as BookmarkKey.
  bool operator==(const Bookmark& o) const { return BookmarkKey::operator==(o) && value == o.value; }
};

// key:"collector|section|source"
std::wostream& operator<<(std::wostream& out, const BookmarkKey& key);

}  // namespace tqagent
