// Folder copies and removals for the updater's backup and rollback and the agent's download folders,
// which never follow a link (links are copied and removed as links), so a link planted in a tree
// cannot make a privileged caller read, write or delete anything outside it; and the programs' own
// private folders. Runs on the caller's thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils/UniqueFd.h"

namespace tqagent {

// Copies the tree of `source` into `destination`, creating the destination folder when missing
// (its parent must exist). A file (or link) is copied unless the destination has one of that name,
// kind, mode, owner and modification second with the same bytes (or link target); the copy keeps
// that time, the mode and, for root, the owner. Files that exist only in the destination stay.
// False when some file could not be copied; throws std::runtime_error when the source is missing
// or not a folder, or the destination is not a folder, and std::filesystem::filesystem_error when
// a folder cannot be created or listed. Entries of the source folder itself named in `skipped` are
// left out.
bool CopyDirectory(const std::wstring& source, const std::wstring& destination,
                   const std::set<std::wstring>& skipped = {});

// Writes the bytes of the plain file `from`, from `offset` to its end, to `to` at its own position. False
// when a read or write fails, with errno telling why.
bool CopyFileBytes(int from, off_t offset, int to);

// Opens `path` to write (with `flags` such as O_APPEND), creating it with `mode` when missing, but only
// when it is a plain file with one name: in a folder that others can write, a link, a second name of
// another file or a FIFO put there would make a privileged caller write where they chose, or wait for
// good. Owns nothing otherwise, with the reason in `why`; a system error leaves `why` empty and errno set.
UniqueFd OpenPlainFileToWrite(const std::string& path, int flags, mode_t mode, std::string& why);

// OpenPlainFileToWrite for appending, a system error's text in `why` too.
UniqueFd OpenFileToAppend(const std::string& path, mode_t mode, std::string& why);

// A new file, 0600, beside `path` and named like it with "-" and six random characters before its
// extension ("msi_update-a1B2c3.log"); never one that existed. Owns nothing when none could be
// made, with errno telling why; the name made in `created`.
UniqueFd CreateFreshFileBeside(const std::string& path, std::string& created);

// Writes all of `bytes` at the descriptor's position; false with errno telling why.
bool WriteAll(int fd, const std::string& bytes);

// A new file of this account, 0600 whatever the umask, beside `name` in its folder under the hidden name
// ".<name>.XXXXXX" (six random characters): never a file that existed, so nobody else has it open or
// knows it by a second name. Put in place, it replaces `name` in one rename: readers see the old file or
// the new one whole, and no descriptor or other name of the old file reaches the new one. Whatever its
// hidden name holds when the object goes is removed, unless it was put in place.
class FreshFile {
 public:
  // In the open folder `folder`, which must stay open while the object lives.
  FreshFile(int folder, const std::string& name);
  // Beside the file `path`, in its folder opened by name.
  explicit FreshFile(const std::string& path);
  ~FreshFile();
  FreshFile(const FreshFile&) = delete;
  FreshFile& operator=(const FreshFile&) = delete;

  // False when it could not be made, with errno telling why.
  bool valid() const { return file_.valid(); }
  int fd() const { return file_.get(); }
  const std::string& hiddenName() const { return hidden_; }

  // Its bytes on disk, then `mode`, then its place: false, with errno telling why, when a step failed.
  // Without `replace`, it fails with EEXIST when something has the name already.
  bool PutInPlace(mode_t mode, bool replace = true);
  // The descriptor, kept open after the object has gone.
  UniqueFd TakeFile() { return std::move(file_); }

 private:
  void Create();

  UniqueFd ownFolder_;
  int folder_ = -1;
  std::string name_;
  std::string hidden_;
  UniqueFd file_;
  bool placed_ = false;
};

// Deletes a file, a link (never what it points to) or a folder with everything in it; false when
// anything stayed. Each folder is opened below the descriptor of the one that holds it without following
// a link and emptied through its own, so a folder swapped for a link meanwhile sends no deletion
// elsewhere; the walk goes back up through "..", only to the very folder it came from, and holds one
// folder open at a time without recursing, so no depth exhausts its stack or descriptors. Folders being
// emptied gain their owner's write bit.
bool RemoveTree(const std::wstring& path);

// Why `folder` is no private folder of this process's user: a real folder (not a link) of that
// user that group and others cannot write. Empty when it is one.
std::string PrivateFolderProblem(const std::wstring& folder);

// A folder that a program will not use: one that another account could lead elsewhere (a level of its
// path, or a link on the way, of another account, or one that others may write), or, for its own data,
// another account's folder or one shared by all (sticky).
class FolderRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes `folder` a folder for this program's own data, whatever the umask. Its path is walked from "/"
// one level at a time, through descriptors, never following a link before it is judged: every level and
// every link on the way must belong to root or this program's account, and no level may be writable by
// other accounts, except a sticky one (such as /tmp), whose entries only their owners may move (the next
// level, of root or this account, is then safe there). Once so judged, nobody but root and this account
// can change where the path leads, so later uses by name reach this folder. Missing levels are made
// mode 0700; the folder itself must belong to this account, not be sticky, and loses any bits of group
// and others. When others could write it, every entry that they could have put there is removed: a
// link (never followed), anything but a plain file or folder, and what belongs to neither root nor this
// account (a folder is first moved aside under a hidden name in it, so that its name is free whatever is
// left of it). A plain file of root or this account that others could write, or that has a second name,
// may be held open or reached by them still: it is replaced by a private copy (FreshFile). Its
// sub-folders are judged when they are used, on their own. Returns the log lines that say what was
// tightened, removed and copied. Throws FolderRefused, and std::filesystem::filesystem_error when a
// level cannot be made, opened or is no folder.
std::vector<std::wstring> MakePrivateFolder(const std::wstring& folder);

// For a program that only reads in `folder`: the refusal (FolderRefused's text) when some level of its
// path is not to be trusted, judged as MakePrivateFolder does, the folder itself like the levels above
// it; empty when every level is trusted, or when the path cannot be followed to its end (there is
// nothing there to read, and the reader says so).
std::string RefusalToRead(const std::wstring& folder);

// The file that a name runs, found at the end of its links.
struct FileToRun {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  // 0 where the file system keeps no birth time. With device and inode it tells a file from a later
  // one that was given the same inode number.
  int64_t birthNs = 0;
  // Of another account, or writable by group or others; so found also behind a refused folder.
  bool refusedItself = false;
  // Found behind a folder that is refused: whoever may write that folder may put another file there.
  bool behindRefusedFolder = false;
};

// Why the file at `path`, as `st` (of lstat or of the open file) describes it, is not one that only
// root and this program's account could have written: the refusal ("The file <path> is a link; it is not
// used.", "... is not a plain file ...", "... belongs to uid N, not to root or this program's account
// (uid M) ...", "... is writable by other accounts (mode 0666) ..." and, with `oneName`, "... has N
// names ..."); empty when it is one.
std::string RefusalOfFile(const std::string& path, const struct stat& st, bool oneName);

// For a program that runs the file `file` as its own account: the refusal when the folder that holds it is
// refused (RefusalToRead) or cannot be followed to its end, when it is a link of another account than root
// or this one, or when what it is (at the end of its links, each of whose folders is judged in turn) is no
// plain file, belongs to neither root nor this account or is writable by group or others. Once so judged
// nobody else can change what the name leads to. Empty when it may run, or when there is no file at the end
// (the runner says so). The plain file found at the end (or behind the refused folder) goes to `found`.
std::string RefusalToRun(const std::string& file, FileToRun* found = nullptr);

// RemoveTree for a folder at a name that others may know or make: deletes it only when what it opens
// there is a private folder (above). True when nothing is left there (it was missing or is deleted);
// else false with the reason in `why`.
bool RemovePrivateFolder(const std::wstring& folder, std::string& why);

// The agent downloads each package into a new folder of its own, named with this and a lower-case
// UUID, directly in the temporary folder.
extern const char kDownloadFolderPrefix[];

// The download folder that holds `packagePath` when the path is exactly
// "<tempFolder>/tqagent_updates_<uuid>/<file>" (absolute, no empty, "." or ".." parts); else empty.
std::string DownloadFolderOf(const std::string& packagePath, const std::string& tempFolder);

// Once its package is installed or failed: removes the download folder of `packagePath` when it is a
// private folder of this user (anybody who can list the temporary folder knows its name, and may have
// made it anew); logs why not otherwise.
void RemoveDownloadFolder(const std::string& packagePath, const std::string& tempFolder);

// Tests only: called with the path of each entry that RemoveTree deleted, before the next one.
using RemoveTreeHook = void (*)(const std::string& deleted);
void SetRemoveTreeHookForTests(RemoveTreeHook hook);

}  // namespace tqagent
