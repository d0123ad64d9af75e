#include "tests/common/storage/StorageTestUtil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "common/storage/DbConnection.h"
#include "common/storage/DbStorage.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace tqtest {

namespace {

// ---- FullDisk: a pass-through VFS over the system's default one

std::atomic<bool> g_diskFull{false};
sqlite3_vfs* g_realVfs = nullptr;

struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;  // stored right behind this struct
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

int ShimClose(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int ShimRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 offset) {
  return Real(f)->pMethods->xRead(Real(f), buf, amt, offset);
}
int ShimWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 offset) {
  if (g_diskFull.load()) {
    sqlite3_int64 size = 0;
    const int rc = Real(f)->pMethods->xFileSize(Real(f), &size);
    if (rc != SQLITE_OK) return rc;
    if (offset + amt > size) return SQLITE_FULL;
  }
  return Real(f)->pMethods->xWrite(Real(f), buf, amt, offset);
}
int ShimTruncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int ShimSync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int ShimFileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int ShimLock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int ShimUnlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int ShimCheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int ShimFileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int ShimSectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int ShimDeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShimShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
}
int ShimShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShimShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShimShmUnmap(sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); }
int ShimFetch(sqlite3_file* f, sqlite3_int64 offset, int amt, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), offset, amt, out);
}
int ShimUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), offset, p);
}

const sqlite3_io_methods kShimMethods = {
    3,
    ShimClose,
    ShimRead,
    ShimWrite,
    ShimTruncate,
    ShimSync,
    ShimFileSize,
    ShimLock,
    ShimUnlock,
    ShimCheckReservedLock,
    ShimFileControl,
    ShimSectorSize,
    ShimDeviceCharacteristics,
    ShimShmMap,
    ShimShmLock,
    ShimShmBarrier,
    ShimShmUnmap,
    ShimFetch,
    ShimUnfetch,
};

int ShimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  shim->base.pMethods = nullptr;
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  const int rc = g_realVfs->xOpen(g_realVfs, name, shim->real, flags, outFlags);
  // Without methods SQLite does not close the file: neither may this one then.
  if (shim->real->pMethods) shim->base.pMethods = &kShimMethods;
  return rc;
}

int ShimDelete(sqlite3_vfs*, const char* name, int syncDir) { return g_realVfs->xDelete(g_realVfs, name, syncDir); }
int ShimAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_realVfs->xAccess(g_realVfs, name, flags, out);
}
int ShimFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_realVfs->xFullPathname(g_realVfs, name, n, out);
}
void* ShimDlOpen(sqlite3_vfs*, const char* name) { return g_realVfs->xDlOpen(g_realVfs, name); }
void ShimDlError(sqlite3_vfs*, int n, char* out) { g_realVfs->xDlError(g_realVfs, n, out); }
void (*ShimDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_realVfs->xDlSym(g_realVfs, handle, symbol);
}
void ShimDlClose(sqlite3_vfs*, void* handle) { g_realVfs->xDlClose(g_realVfs, handle); }
int ShimRandomness(sqlite3_vfs*, int n, char* out) { return g_realVfs->xRandomness(g_realVfs, n, out); }
int ShimSleep(sqlite3_vfs*, int micros) { return g_realVfs->xSleep(g_realVfs, micros); }
int ShimCurrentTime(sqlite3_vfs*, double* out) { return g_realVfs->xCurrentTime(g_realVfs, out); }
int ShimGetLastError(sqlite3_vfs*, int n, char* out) { return g_realVfs->xGetLastError(g_realVfs, n, out); }
int ShimCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_realVfs->xCurrentTimeInt64(g_realVfs, out); }

}  // namespace

FullDisk::FullDisk() {
  static std::once_flag once;
  std::call_once(once, [] {
    static sqlite3_vfs shim{};
    g_realVfs = sqlite3_vfs_find(nullptr);
    shim.iVersion = 2;
    shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_realVfs->szOsFile;
    shim.mxPathname = g_realVfs->mxPathname;
    shim.zName = "tq-full-disk";
    shim.xOpen = ShimOpen;
    shim.xDelete = ShimDelete;
    shim.xAccess = ShimAccess;
    shim.xFullPathname = ShimFullPathname;
    shim.xDlOpen = ShimDlOpen;
    shim.xDlError = ShimDlError;
    shim.xDlSym = ShimDlSym;
    shim.xDlClose = ShimDlClose;
    shim.xRandomness = ShimRandomness;
    shim.xSleep = ShimSleep;
    shim.xCurrentTime = ShimCurrentTime;
    shim.xGetLastError = ShimGetLastError;
    shim.xCurrentTimeInt64 = ShimCurrentTimeInt64;
    if (sqlite3_vfs_register(&shim, 1) != SQLITE_OK) throw std::runtime_error("cannot register the full-disk VFS");
  });
}

void FullDisk::Set(bool full) { g_diskFull = full; }

std::wstring W(const std::filesystem::path& p) { return tqagent::FromUtf8(p.string()); }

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
    out.emplace_back(text ? std::string(text, sqlite3_column_bytes(stmt, 0)) : std::string("<null>"));
  }
  sqlite3_finalize(stmt);
  return out;
}

int64_t RawDb::Int(const std::string& sql) {
  const auto rows = Column(sql);
  return rows.empty() || rows[0] == "<null>" ? 0 : std::stoll(rows[0]);
}

std::string RawDb::Text(const std::string& sql) {
  const auto rows = Column(sql);
  return rows.empty() ? std::string() : rows[0];
}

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
    out.assign(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  return out;
}

pid_t SpawnChild(const std::string& mode, const std::filesystem::path& folder) {
  std::vector<std::string> args = {STORAGE_HELPER_PATH, mode, folder.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  return pid;
}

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

std::string ReadLog(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".log") all += ReadFile(entry.path());
  return all;
}

}  // namespace tqtest
