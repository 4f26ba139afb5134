#include "base/engine.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;

// The loops block in their own epoll set: work handed to a loop from
// outside, and its timers, must wake it.

// A loop left idle between posts is woken by every one of them; a lost
// wake-up shows as a post that never runs.
TEST(Engine, PostsFromOtherThreadsWakeAnIdleLoop) {
  for (int loop = 0; loop < Engine::ThreadCount(); ++loop) {
    for (int i = 0; i < 50; ++i) {
      auto ran = std::make_shared<std::promise<bool>>();  // outlives a failed wait
      auto done = ran->get_future();
      Engine::Loop(loop).Post([ran] { ran->set_value(Engine::InLoopThread()); });
      ASSERT_EQ(std::future_status::ready, done.wait_for(10s)) << "loop " << loop << " post " << i;
      EXPECT_TRUE(done.get());
      if (i % 10 == 0) std::this_thread::sleep_for(2ms);  // let the loop block again
    }
  }
}

// Timers set from another thread and from the loop itself fire, in order of
// their deadlines, on the loop's thread.
TEST(Engine, TimersFireOnTheLoop) {
  RelayLoop& loop = Engine::Loop(0);
  auto order = std::make_shared<std::promise<std::vector<int>>>();
  auto done = order->get_future();
  auto fired = std::make_shared<std::vector<int>>();
  loop.Post([&loop, order, fired] {
    loop.RunAfter(60ms, [order, fired] {
      if (Engine::InLoopThread()) fired->push_back(2);
      order->set_value(*fired);
    });
    loop.RunAfter(20ms, [fired] {
      if (Engine::InLoopThread()) fired->push_back(1);
    });
  });
  ASSERT_EQ(std::future_status::ready, done.wait_for(10s));
  EXPECT_EQ((std::vector<int>{1, 2}), done.get());
}

// Work a loop hands on to another loop (or to itself, while it runs
// handlers) arrives too.
TEST(Engine, LoopsWakeEachOther) {
  struct Relay {
    int loops = Engine::ThreadCount();
    std::atomic<int> hops{0};
    std::promise<void> finished;
  };
  constexpr int kHops = 200;
  auto r = std::make_shared<Relay>();  // outlives a failed wait
  auto done = r->finished.get_future();
  struct Hop {
    static void at(std::shared_ptr<Relay> r, int loop) {
      if (r->hops.fetch_add(1) + 1 == kHops) {
        r->finished.set_value();
        return;
      }
      const int next = (loop + 1) % r->loops;
      Engine::Loop(next).Post([r, next] { at(r, next); });
    }
  };
  Engine::Loop(0).Post([r] { Hop::at(r, 0); });
  ASSERT_EQ(std::future_status::ready, done.wait_for(10s));
  EXPECT_EQ(kHops, r->hops.load());
}

}  // namespace
}  // namespace tarnwick::base
