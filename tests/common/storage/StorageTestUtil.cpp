#include "tests/common/storage/StorageTestUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "common/storage/DbConnection.h"
#include "common/storage/DbStorage.h"
#include "common/utils/Logger.h"
#include "common/utils/Utf8.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace tqtest {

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
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {exe, "--gtest_filter=StorageChild.Main"};
  std::vector<std::string> env = {"TQ_STORAGE_CHILD=" + mode, "TQ_STORAGE_DIR=" + folder.string()};
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("TQ_STORAGE_", 0) != 0) env.emplace_back(*e);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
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

namespace {

using namespace tqagent;

// Batches of 32 events, each with its source's bookmark set to the batch number.
void RunWriter(DbStorage& storage, const std::function<void()>& afterBatch, int batches) {
  for (int n = 1; n <= batches; ++n) {
    auto events = tqtest::MakeBatch(32, "batch " + std::to_string(n) + " line ");
    const Bookmark bookmark("filelog", "app", "/var/log/app.log", std::to_string(n));
    storage.AddEvents(events, bookmark, bookmark);
    afterBatch();
  }
}

}  // namespace

// Helper process of other tests: does nothing unless started by SpawnChild.
TEST(StorageChild, Main) {
  const char* mode = std::getenv("TQ_STORAGE_CHILD");
  const char* dir = std::getenv("TQ_STORAGE_DIR");
  if (!mode || !dir) GTEST_SKIP() << "helper process of the storage tests";
  const std::string m = mode;
  if (m == "open") {
    // Exit 0 when refused as a file in use, 2 when opened, 3 on any other failure.
    try {
      DbStorage storage(tqtest::W(dir));
      _exit(2);
    } catch (const DbAccessError&) {
      _exit(0);
    } catch (...) {
      _exit(3);
    }
  }
  tqtest::FakeClock clock;
  DbStorage storage(tqtest::W(dir), clock.Fn());
  storage.Init();
  const std::filesystem::path ready = std::filesystem::path(dir) / "ready";
  if (m == "writer") {
    // Every third batch is due for a commit; the parent kills at any moment.
    int n = 0;
    RunWriter(
        storage,
        [&] {
          clock.AdvanceMs(++n % 3 == 0 ? 1001 : 1);
          if (n == 10) tqtest::WriteFile(ready, "1");
        },
        1 << 30);
  } else if (m == "cadence") {
    // Batch 1 pending, batch 2 commits both, batch 3 pending when killed.
    clock.AdvanceMs(500);
    int n = 0;
    // Nothing after the last batch: the storage must not look idle, or maintenance commits it.
    RunWriter(
        storage,
        [&] {
          ++n;
          clock.AdvanceMs(n == 1 ? 700 : n == 2 ? 300 : 0);
        },
        3);
    tqtest::WriteFile(ready, "1");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  _exit(4);
}
