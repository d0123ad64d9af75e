// Which files the script collector may run as the agent's account: the script that a section names and
// each interpreter that a "#!" line names on the way, judged as RefusalToRun judges a file; and no file
// that was once refused as one that another account could write (writable by group or others, or of
// another account). Such a file stays refused, whatever its mode and owner become, until a new file takes
// its name: whoever could write it may still hold it open and write through that descriptor after any
// change of mode or owner. Those files are remembered by identity (device, inode and birth time) in a file
// of the agent's data folder, so that a restart goes on refusing them.
//
// Threads: any; the launches of all sessions share one. Its mutex takes no other.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "common/utils/Mutex.h"

namespace tqagent {

class ScriptTrust {
 public:
  // The name of the file, in the data folder, that remembers the refused files.
  static constexpr const char* kMemoryFileName = "refused-scripts";

  // Remembers in `memoryFile` (read at once, written anew at each file refused), or for this process's
  // life only when empty.
  explicit ScriptTrust(std::string memoryFile = std::string());

  // Why the file at `path`, run with `workingFolder` as its current folder (where a relative interpreter
  // is looked for), may not run; empty when it may.
  std::string Refusal(const std::string& path, const std::string& workingFolder) EXCLUDES(mutex_);

 private:
  // Names this one in its lock order.
  friend class ScriptLogSession;
  using Identity = std::tuple<uint64_t, uint64_t, int64_t>;  // device, inode, birth time

  std::string Judge(const std::string& path, const std::string& workingFolder, int depth) EXCLUDES(mutex_);
  bool Remembered(const Identity& identity) const REQUIRES(mutex_);
  void Load() REQUIRES(mutex_);
  void Save() REQUIRES(mutex_);

  const std::string memoryFile_;
  Mutex mutex_;
  std::set<Identity> refused_ GUARDED_BY(mutex_);
  // By path, the latest file refused behind a refused folder: whoever may write that folder can put one
  // file after another there, and only the one found last can still be there once the folder is mended.
  // Kept among the others from the next start on.
  std::map<std::string, Identity> behindRefusedFolders_ GUARDED_BY(mutex_);
};

}  // namespace tqagent
