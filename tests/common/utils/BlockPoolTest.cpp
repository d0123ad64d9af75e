#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/BlockPool.h"

using namespace tqagent;

namespace {

struct Payload {
  std::string text;
  int64_t number = 0;
};

using Pool = BlockPool<64>;

}  // namespace

TEST(BlockPool, ReusesGivenBlocksAndCapsWhatItKeeps) {
  void* first = Pool::Take();
  Pool::Give(first);
  EXPECT_EQ(Pool::Take(), first);  // the block given back is the next one taken
  Pool::Give(first);

  std::vector<void*> blocks;
  for (size_t i = 0; i < Pool::kMaxIdle + 10; ++i) blocks.push_back(Pool::Take());
  for (void* b : blocks) Pool::Give(b);
  EXPECT_EQ(Pool::IdleOnThisThread(), Pool::kMaxIdle);
}

TEST(BlockPool, BlocksMadeOnOneThreadAndGivenBackOnAnother) {
  // Blocks move with the objects: the thread that drops them keeps them, and every thread frees its
  // own at its end (the leak checker of the sanitised build watches this).
  PoolAllocator<Payload> alloc;
  std::vector<std::shared_ptr<Payload>> made;
  std::vector<Payload*> raw;
  std::thread maker([&] {
    for (int i = 0; i < 3000; ++i) {
      made.push_back(std::allocate_shared<Payload>(alloc, Payload{std::string(40, 'x'), i}));
    }
    for (int i = 0; i < 100; ++i) raw.push_back(alloc.allocate(1));
  });
  maker.join();
  std::thread dropper([&] {
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(made[i]->number, i);
    made.clear();
    for (Payload* p : raw) alloc.deallocate(p, 1);
    EXPECT_EQ(BlockPool<sizeof(Payload)>::IdleOnThisThread(), 100u);
  });
  dropper.join();
}
