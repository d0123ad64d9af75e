/*
 * Lets storage tests meet a disk that runs out of room or syncs slowly, and inspect databases,
 * logs and child processes from outside the storage. FullDisk registers a copy of SQLite's default
 * VFS; a file opened through it gets a method table that charges growth to a shared allowance
 * before handing the call to the system's methods. Allowance, refusal count and sync delay belong
 * to the process, so all FullDisk objects act on the same disk. PieceHold is a one-time meeting
 * point between the thread that runs its hook and the test that releases it.
 */
#include "tests/common/storage/StorageTestUtil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/storage/DbConnection.h"
#include "common/storage/DbStorage.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace tqtest {

namespace {

// ---- FullDisk: the system's default VFS with its files' write and truncation replaced

std::mutex g_roomMutex;
// One allowance for all files opened through this VFS, so growth of one file leaves less for the
// others.
int64_t g_room = -1;  // guarded by g_roomMutex; -1: no limit
uint64_t g_refusals = 0;
std::atomic<int64_t> g_syncMicros{0};
sqlite3_vfs* g_realVfs = nullptr;

// The methods that the system's VFS gives a kind of file, and the same with write and truncation below.
struct Methods {
  const sqlite3_io_methods* real;
  sqlite3_io_methods fullDisk;
};
std::mutex g_methodsMutex;
// Open files point into these entries, so none may be erased; a std::list also keeps them in place
// when another is added.
std::list<Methods> g_methods;  // addresses stay

// An open file's pMethods points at the fullDisk member of an entry, so stepping back by that
// member's offset gives the entry and its real table. This holds only for files that went through
// FullDiskOpen.
const sqlite3_io_methods* RealMethods(const sqlite3_file* f) {
  return reinterpret_cast<const Methods*>(reinterpret_cast<const char*>(f->pMethods) - offsetof(Methods, fullDisk))
      ->real;
}

int FullDiskWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 offset) {
  const sqlite3_io_methods* real = RealMethods(f);
  {
    // The size check and the charge share one lock, so two threads cannot spend the same room. The
    // write itself runs after the lock is released.
    std::lock_guard<std::mutex> lock(g_roomMutex);
    if (g_room >= 0) {
      sqlite3_int64 size = 0;
      const int rc = real->xFileSize(f, &size);
      if (rc != SQLITE_OK) return rc;
      // Writing 4096 bytes at offset 4096 of a 4096-byte file grows it by 4096. Rewriting the
      // first 4096 bytes of an 8192-byte file gives -4096, which passes even with no room left.
      const int64_t growth = offset + amt - size;
      if (growth > g_room) {
        ++g_refusals;
        return SQLITE_FULL;  // as the system's files answer ENOSPC
      }
      if (growth > 0) g_room -= growth;
    }
  }
  return real->xWrite(f, buf, amt, offset);
}

// The delay comes before the real sync and without g_roomMutex, so a slow sync does not block
// writes to other files.
int FullDiskSync(sqlite3_file* f, int flags) {
  const int64_t micros = g_syncMicros.load();
  if (micros > 0) std::this_thread::sleep_for(std::chrono::microseconds(micros));
  return RealMethods(f)->xSync(f, flags);
}

int FullDiskTruncate(sqlite3_file* f, sqlite3_int64 size) {
  const sqlite3_io_methods* real = RealMethods(f);
  sqlite3_int64 before = 0;
  // The old length must be read before truncating. If it can't be read, 0 makes the test below
  // fail and no room is given back.
  if (real->xFileSize(f, &before) != SQLITE_OK) before = 0;
  const int rc = real->xTruncate(f, size);
  std::lock_guard<std::mutex> lock(g_roomMutex);
  if (rc == SQLITE_OK && g_room >= 0 && before > size) g_room += before - size;
  return rc;
}

int FullDiskDelete(sqlite3_vfs*, const char* name, int syncDir) {
  struct stat st {};
  // The size is taken while the name still exists; after the delete there is nothing left to
  // measure.
  const bool known = stat(name, &st) == 0;
  const int rc = g_realVfs->xDelete(g_realVfs, name, syncDir);
  std::lock_guard<std::mutex> lock(g_roomMutex);
  if (rc == SQLITE_OK && known && g_room >= 0) g_room += st.st_size;
  return rc;
}

int FullDiskOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  // The system's VFS builds its own file object in f. The methods that are not replaced can
  // therefore run on it directly.
  const int rc = g_realVfs->xOpen(g_realVfs, name, f, flags, outFlags);
  // Without methods the file was not opened and there is nothing to wrap. With them it is wrapped
  // whatever rc says, since SQLite then still closes it.
  if (!f->pMethods) return rc;
  std::lock_guard<std::mutex> lock(g_methodsMutex);
  // Files that share a real table share one entry, so the list grows with the kinds of file and
  // not with the number of opens.
  auto it = std::find_if(g_methods.begin(), g_methods.end(), [&](const Methods& m) { return m.real == f->pMethods; });
  if (it == g_methods.end()) {
    it = g_methods.insert(g_methods.end(), Methods{f->pMethods, *f->pMethods});
    it->fullDisk.xWrite = FullDiskWrite;
    it->fullDisk.xTruncate = FullDiskTruncate;
    it->fullDisk.xSync = FullDiskSync;
  }
  f->pMethods = &it->fullDisk;
  return rc;
}

}  // namespace

FullDisk::FullDisk() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The real VFS must be looked up before the copy becomes the default; otherwise the copy would
    // find itself and call itself without end.
    g_realVfs = sqlite3_vfs_find(nullptr);
    // Static because SQLite keeps the pointer after registration. The copy also keeps the file
    // object size that the system's xOpen relies on.
    static sqlite3_vfs vfs = *g_realVfs;
    vfs.pNext = nullptr;
    vfs.zName = "tq-full-disk";
    vfs.xOpen = FullDiskOpen;
    vfs.xDelete = FullDiskDelete;
    // The 1 makes it the default, so opens that name no VFS use it. An exception leaves the once
    // flag unset, and the next FullDisk tries again.
    if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) throw std::runtime_error("cannot register the full-disk VFS");
  });
}

void FullDisk::SetRoom(int64_t bytes) {
  std::lock_guard<std::mutex> lock(g_roomMutex);
  g_room = bytes;
}

void FullDisk::SetSyncCost(std::chrono::microseconds cost) { g_syncMicros = cost.count(); }

// The count is not reset by SetRoom or by a new FullDisk, so a test should compare it with an
// earlier reading.
uint64_t FullDisk::Refusals() const {
  std::lock_guard<std::mutex> lock(g_roomMutex);
  return g_refusals;
}

uint64_t FullDisk::Room() {
  std::lock_guard<std::mutex> lock(g_roomMutex);
  return g_room < 0 ? UINT64_MAX : static_cast<uint64_t>(g_room);
}

// Only the first call waits: later ones find the state no longer kFree and return. A Release that
// comes first also lets the hook pass.
std::function<void()> PieceHold::Hook() {
  return [this] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ != kFree) return;
    state_ = kHeld;
    changed_.notify_all();
    // The wait gives up the mutex, so WaitHeld and Release can proceed. After 30 seconds without a
    // release the thread goes on and the flag stays false.
    heldUntilReleased_ = changed_.wait_for(lock, std::chrono::seconds(30), [&] { return state_ == kReleased; });
  };
}

bool PieceHold::WaitHeld() {
  std::unique_lock<std::mutex> lock(mutex_);
  // True also once released, so a caller that arrives late does not wait for a hold that is
  // already over.
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return state_ != kFree; });
}

void PieceHold::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = kReleased;
  }
  changed_.notify_all();
}

bool PieceHold::HeldUntilReleased() {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldUntilReleased_;
}

std::wstring W(const std::filesystem::path& p) { return tqagent::FromUtf8(p.string()); }

// Meant for comparing two readings, not for parsing: nanoseconds are not padded, so 5 ns after
// second 100 reads "100.5". Any failure of stat gives "missing".
std::string FileStatus(const std::filesystem::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

RawDb::RawDb(const std::filesystem::path& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open " + path.string());
}

RawDb::~RawDb() { sqlite3_close(db_); }

void RawDb::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before SQLite's buffer is freed, as the exception needs it afterwards.
    std::string text = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(sql + ": " + text);
  }
}

std::vector<std::string> RawDb::Column(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
  std::vector<std::string> out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // The byte count keeps text with embedded zero bytes whole. An SQL NULL becomes the marker
    // "<null>", which Int relies on.
    out.emplace_back(text ? std::string(text, sqlite3_column_bytes(stmt, 0)) : std::string("<null>"));
  }
  sqlite3_finalize(stmt);
  return out;
}

// No row and an SQL NULL both give 0, so a sum over an empty table can be read directly.
int64_t RawDb::Int(const std::string& sql) {
  const auto rows = Column(sql);
  return rows.empty() || rows[0] == "<null>" ? 0 : std::stoll(rows[0]);
}

std::string RawDb::Text(const std::string& sql) {
  const auto rows = Column(sql);
  return rows.empty() ? std::string() : rows[0];
}

// The statement must take the id as its first parameter and the bytes as its second.
void RawDb::InsertBlob(const std::string& sql, int64_t id, const std::string& bytes) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
  sqlite3_bind_int64(stmt, 1, id);
  sqlite3_bind_blob(stmt, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
}

std::string RawDb::Blob(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
    // An SQL NULL or empty blob has a null data pointer, so it is read as an empty string, as is a
    // result without rows.
    out.assign(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  return out;
}

pid_t SpawnChild(const std::string& mode, const std::filesystem::path& folder, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {STORAGE_HELPER_PATH, mode, folder.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change or grow from here until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output is discarded, while its standard error stays that of the test.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  return pid;
}

// A child ended by SIGKILL gives -9 and one that exits with 4 gives 4, so the sign tells the two
// apart.
int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::string StartLog(const std::filesystem::path& folder) {
  tqagent::Logger::Init(W(folder), L"tqagent");
  return folder.string();
}

// Files are joined in directory order, which is unspecified; look for text in the result rather
// than rely on order across files.
std::string ReadLog(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".log") all += ReadFile(entry.path());
  return all;
}

}  // namespace tqtest
