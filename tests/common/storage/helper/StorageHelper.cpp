// Helper program of the storage tests: holds or writes a database in a process of its own, which the
// tests kill or race against.
// Usage: storage_helper open|writer|cadence <folder>
//        storage_helper drain <folder> <batches> [<room>]
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/core/EventStats.h"
#include "common/storage/DbConnection.h"
#include "common/storage/DbStorage.h"
#include "common/storage/EventQueue.h"
#include "common/utils/CollectionGate.h"
#include "common/utils/Utf8.h"
#include "tests/common/storage/StorageTestUtil.h"
#include "tests/support/TempDir.h"

using namespace tqagent;

namespace {

// Batches of 32 events, each with its source's bookmark set to the batch number.
void RunWriter(DbStorage& storage, const std::function<void()>& afterBatch, int batches) {
  for (int n = 1; n <= batches; ++n) {
    auto events = tqtest::MakeBatch(32, "batch " + std::to_string(n) + " line ");
    const Bookmark bookmark("filelog", "app", "/var/log/app.log", std::to_string(n));
    storage.AddEvents(events, bookmark, bookmark);
    afterBatch();
  }
}

// Delivers batches of 32 stored events, all within the same moment of the storage's clock, so that no
// commit falls due by time; then writes the identifier of the last one delivered to "ready" and waits to
// be killed. With a room (bytes), the disk has only that much, and a batch collected first finds none.
[[noreturn]] void Drain(const std::filesystem::path& dir, int batches, int64_t room) {
  tqtest::FakeClock clock;
  std::unique_ptr<tqtest::FullDisk> disk;
  if (room >= 0) {
    disk = std::make_unique<tqtest::FullDisk>();
    disk->SetRoom(room);
  }
  auto storage = std::make_shared<DbStorage>(FromUtf8(dir.string()), clock.Fn(),
                                             disk ? DbStorage::DiskRoom(&tqtest::FullDisk::Room) : nullptr);
  storage->Init();
  CollectionGate gate;
  EventQueue queue(storage, std::make_shared<EventStats>(60000, 5000), &gate);
  if (disk) {
    auto collected = tqtest::MakeBatch(80, "collected ", 60000);  // more than the page cache holds
    const Bookmark bookmark("filelog", "app", "/var/log/other.log", "1");
    queue.AddEvents(collected, bookmark, bookmark);
  }
  int64_t last = 0;
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < 32; ++i) last = queue.GetEvent()->GetId();
    queue.RemoveOldEvents(last);
  }
  tqtest::WriteFile(dir / "ready.part", std::to_string(last));
  std::filesystem::rename(dir / "ready.part", dir / "ready");  // whole when seen
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 4;
  const std::string mode = argv[1];
  const std::filesystem::path dir = argv[2];
  if (mode == "drain" && (argc == 4 || argc == 5)) Drain(dir, std::stoi(argv[3]), argc == 5 ? std::stoll(argv[4]) : -1);
  if (argc != 3) return 4;
  if (mode == "open") {
    // Exit 0 when refused as a file in use, 2 when opened, 3 on any other failure.
    try {
      DbStorage storage(FromUtf8(dir.string()));
      _exit(2);
    } catch (const DbAccessError&) {
      _exit(0);
    } catch (...) {
      _exit(3);
    }
  }
  tqtest::FakeClock clock;
  DbStorage storage(FromUtf8(dir.string()), clock.Fn());
  storage.Init();
  const std::filesystem::path ready = dir / "ready";
  if (mode == "writer") {
    // Every third batch is due for a commit; the parent kills at any moment.
    int n = 0;
    RunWriter(
        storage,
        [&] {
          clock.AdvanceMs(++n % 3 == 0 ? 1001 : 1);
          if (n == 10) tqtest::WriteFile(ready, "1");
        },
        1 << 30);
  } else if (mode == "cadence") {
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
