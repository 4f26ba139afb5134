#include "base/pipe_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/testing/seams.h"

namespace tarnwick::base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each case runs on a thread of its own, so it starts with no idle pipes.
template <class F>
void onFreshThread(F f) {
  std::thread t(f);
  t.join();
}

TEST(PipePool, CapAndReuse) {
  const int before = PipesOpen();  // loop threads may keep idle pipes of their own
  onFreshThread([before] {
    SetPipeLimitForTest(before + 3);
    std::vector<Pipe> taken(3);
    for (auto& p : taken) ASSERT_TRUE(TakePipe(p));
    Pipe over;
    EXPECT_FALSE(TakePipe(over)) << "the cap holds";
    EXPECT_EQ(before + 3, PipesOpen());

    // An empty pipe is kept for reuse: the next take is the same pair.
    const Pipe first = taken[0];
    ReleasePipe(taken[0], true);
    EXPECT_FALSE(taken[0].valid());
    Pipe again;
    ASSERT_TRUE(TakePipe(again));
    EXPECT_EQ(first.r, again.r);
    EXPECT_EQ(first.w, again.w);

    // One that may hold bytes is closed, and frees its place under the cap.
    const Pipe second = taken[1];
    ReleasePipe(taken[1], false);
    EXPECT_FALSE(isOpen(second.r));
    EXPECT_EQ(before + 2, PipesOpen());
    ASSERT_TRUE(TakePipe(taken[1]));

    // Idle pipes per thread are bounded; the rest are closed.
    SetPipeLimitForTest(before + 10);
    std::vector<Pipe> more(6);
    for (auto& p : more) ASSERT_TRUE(TakePipe(p));
    for (auto& p : more) ReleasePipe(p, true);
    ReleasePipe(again, true);
    ReleasePipe(taken[1], true);
    ReleasePipe(taken[2], true);
    EXPECT_EQ(before + static_cast<int>(kIdlePipesPerThread), PipesOpen());

    SetPipeLimitForTest(0);
    Pipe none;
    EXPECT_FALSE(TakePipe(none)) << "a cap of 0 forces the copy";
    SetPipeLimitForTest(-1);
  });
  // The thread's idle pipes closed with it.
  EXPECT_EQ(before, PipesOpen());
}

// A splice moves at most what the pipe holds, so the pool's pipes are
// enlarged (fs.pipe-max-size is 1 MiB by default; the budget of enlarged
// pipes is far above what this test takes).
TEST(PipePool, PipesHoldAQuarterMiB) {
  onFreshThread([] {
    Pipe p;
    ASSERT_TRUE(TakePipe(p));
    EXPECT_GE(::fcntl(p.w, F_GETPIPE_SZ), kPipeBytes);
    ReleasePipe(p, true);
    Pipe again;  // the idle one, still enlarged
    ASSERT_TRUE(TakePipe(again));
    EXPECT_GE(::fcntl(again.w, F_GETPIPE_SZ), kPipeBytes);
    ReleasePipe(again, false);
  });
}

}  // namespace
}  // namespace tarnwick::base
