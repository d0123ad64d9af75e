#include <fcntl.h>
#include <gtest/gtest.h>

#include "common/utils/UniqueFd.h"

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesExactlyWhatItOwnsOnEveryHandOver) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    tqagent::UniqueFd a(fds[0]);
    tqagent::UniqueFd b(fds[1]);
    tqagent::UniqueFd moved(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    // Taking another descriptor closes the one held; resetting to the same keeps it open.
    moved = std::move(b);
    EXPECT_FALSE(IsOpen(fds[0]));
    moved.Reset(fds[1]);
    EXPECT_TRUE(IsOpen(fds[1]));
    EXPECT_EQ(moved.Release(), fds[1]);
  }
  // Released: the scope's end left it open for its new owner.
  EXPECT_TRUE(IsOpen(fds[1]));
  { tqagent::UniqueFd owner(fds[1]); }
  EXPECT_FALSE(IsOpen(fds[1]));
}

}  // namespace
