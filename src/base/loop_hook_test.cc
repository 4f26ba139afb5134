#include "base/loop_hook.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/engine.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

TEST(LoopHook, TheEnginesLoopsUseItUnlessBuiltWithoutIt) {
  for (int i = 0; i < Engine::ThreadCount(); ++i) {
#if TARNWICK_ASIO_PUBLIC_ONLY
    EXPECT_FALSE(Engine::LoopHooked(i)) << i;
#else
    EXPECT_TRUE(Engine::LoopHooked(i)) << i;
#endif
  }
}

// A loop of its own: the hook's check holds, relay events of its set reach
// the set's handler, and after a bypass posts and timers go on through
// Asio's reactor.
TEST(LoopHook, ChecksHoldAndABypassedLoopKeepsRunning) {
  net::io_context ctx(1);
  LoopSet set;
  set.epfd = ::epoll_create1(EPOLL_CLOEXEC);
  LoopHook* hook = InstallLoopHook(ctx, set);
#if TARNWICK_ASIO_PUBLIC_ONLY
  EXPECT_EQ(nullptr, hook);
#else
  ASSERT_NE(nullptr, hook);
#endif
  static std::atomic<int> events{0};
  set.handler = [](void*, const epoll_event*, int n) { events += n; };
  auto guard = net::make_work_guard(ctx);
  std::thread t([&] { ctx.run(); });

  EXPECT_TRUE(LoopAnswers(ctx, 1000ms));
  if (hook != nullptr) {
    // A relay descriptor in the set wakes the loop thread by itself.
    const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = 42;
    ASSERT_EQ(0, ::epoll_ctl(set.epfd, EPOLL_CTL_ADD, efd, &ev));
    const uint64_t one = 1;
    ASSERT_EQ(8, ::write(efd, &one, sizeof one));
    for (int i = 0; i < 200 && events == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(1, events.load());
    ::close(efd);

    BypassLoopHook(hook);
    EXPECT_TRUE(LoopAnswers(ctx, 1000ms)) << "a bypassed loop runs on the reactor";
    EXPECT_TRUE(LoopAnswers(ctx, 1000ms));
  }
  guard.reset();
  ctx.stop();
  t.join();
  ::close(set.epfd);
}

}  // namespace
}  // namespace tarnwick::base
