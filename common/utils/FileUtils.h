// Folder copies for the updater's backup and rollback. Runs on the caller's thread; never follows a
// link (links are copied as links), so a link planted in a copied folder cannot make a privileged
// caller read or write anything outside the two trees.
#pragma once

#include <string>

namespace tqagent {

// Copies the tree of `source` into `destination`, creating the destination folder when missing
// (its parent must exist). A file (or link) is copied unless the destination has one of that name
// and kind with the same modification time (whole seconds); the copy keeps that time, the mode and,
// for root, the owner. Files that exist only in the destination stay. False when some file could
// not be copied; throws std::runtime_error when the source is missing or not a folder, or the
// destination is not a folder, and std::filesystem::filesystem_error when a folder cannot be
// created or listed.
bool CopyDirectory(const std::wstring& source, const std::wstring& destination);

}  // namespace tqagent
