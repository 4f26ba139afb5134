#include "web/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tarnwick::web {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(HandlerPool, GrowsForBlockedTasksUpToItsBoundThenQueues) {
  HandlerPool pool(5, 100ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0}, finished{0};
  for (int i = 0; i < 8; ++i) {
    pool.Submit([&] {
      ++running;
      released.wait();
      ++finished;
    });
  }
  EXPECT_TRUE(waitFor([&] { return running.load() == 5; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(5, running.load());  // the other three wait for a free thread
  EXPECT_EQ(5, pool.Threads());
  release.set_value();
  EXPECT_TRUE(waitFor([&] { return finished.load() == 8; }));
  // Idle threads end, down to one.
  EXPECT_TRUE(waitFor([&] { return pool.Threads() == 1; }));
  std::atomic<bool> ran{false};
  pool.Submit([&] { ran = true; });
  EXPECT_TRUE(waitFor([&] { return ran.load(); }));
}

TEST(HandlerPool, StopWaitsForRunningTasksAndDropsQueuedOnes) {
  std::atomic<int> ran{0};
  {
    HandlerPool pool(1);
    std::promise<void> started;
    pool.Submit([&] {
      started.set_value();
      std::this_thread::sleep_for(100ms);
      ++ran;
    });
    started.get_future().wait();
    pool.Submit([&] { ran += 10; });
    pool.Stop();
    EXPECT_EQ(1, ran.load());
    pool.Submit([&] { ran += 100; });  // after Stop: dropped
  }
  EXPECT_EQ(1, ran.load());
}

}  // namespace
}  // namespace tarnwick::web
