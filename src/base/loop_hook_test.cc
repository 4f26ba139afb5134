#include "base/loop_hook.h"

#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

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


#if !TARNWICK_ASIO_PUBLIC_ONLY

std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

bool pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// A hooked loop of its own with one end of a socket pair in its set; the
// set's handler echoes every byte that arrives. The test thread is the
// peer at the other end.
class EchoLoop {
 public:
  EchoLoop() : guard_(net::make_work_guard(ctx_)) {
    set_.epfd = ::epoll_create1(EPOLL_CLOEXEC);
    hook_ = InstallLoopHook(ctx_, set_);
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv);
    loopEnd_ = sv[0];
    peer_ = sv[1];
    set_.handler = [](void*, const epoll_event* ev, int n) {
      for (int k = 0; k < n; ++k) {
        const int fd = static_cast<int>(ev[k].data.u64);
        char buf[64];
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) (void)::write(fd, buf, static_cast<size_t>(got));
      }
    };
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(loopEnd_);
    ::epoll_ctl(set_.epfd, EPOLL_CTL_ADD, loopEnd_, &ev);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~EchoLoop() {
    guard_.reset();
    ctx_.stop();
    thread_.join();
    ::close(loopEnd_);
    ::close(peer_);
    ::close(set_.epfd);
  }

  // Runs f on the loop's thread and waits for it.
  template <class F>
  void onLoop(F f) {
    std::atomic<bool> done{false};
    net::post(ctx_, [&] {
      f();
      done = true;
    });
    while (!done) std::this_thread::sleep_for(1ms);
  }

  // Up to `count` round trips of one byte, for at most `limit`; the peer
  // spins on its end (a peer on a CPU of its own that answers at once) or
  // sleeps in poll (one that shares a CPU). Returns the round trips made.
  int pingPong(int count, bool spinningPeer, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int done = 0;
    for (; done < count && std::chrono::steady_clock::now() < end; ++done) {
      char c = 'x';
      if (::write(peer_, &c, 1) != 1) break;
      for (;;) {
        if (::read(peer_, &c, 1) == 1) break;
        if (std::chrono::steady_clock::now() >= end) return done;
        if (!spinningPeer) {
          pollfd p{peer_, POLLIN, 0};
          ::poll(&p, 1, 100);
        }
      }
    }
    return done;
  }

  LoopPollStats stats() const { return ReadLoopPoll(hook_); }
  net::io_context& ctx() { return ctx_; }

 private:
  net::io_context ctx_{1};
  net::executor_work_guard<net::io_context::executor_type> guard_;
  LoopSet set_;
  LoopHook* hook_ = nullptr;
  int loopEnd_ = -1;
  int peer_ = -1;
  std::thread thread_;
};

// Restores the test thread's affinity when it goes.
class KeepAffinity {
 public:
  KeepAffinity() { ::sched_getaffinity(0, sizeof set_, &set_); }
  ~KeepAffinity() { ::sched_setaffinity(0, sizeof set_, &set_); }

 private:
  cpu_set_t set_;
};

TEST(LoopPollInHook, PingPongAcrossTwoCpusKeepsPolling) {
  const std::vector<int> cpus = allowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  KeepAffinity keep;
  EchoLoop loop;  // free to run on any CPU but the peer's, which it keeps busy
  ASSERT_TRUE(pinTo(cpus.back()));
  const int trips = loop.pingPong(20000, /*spinningPeer=*/true);
  const LoopPollStats s = loop.stats();
  EXPECT_GT(trips, 1000);
  // Most of the next messages are caught by the poll (not all: this
  // machine's CPUs are shared, and a wait the peer missed sleeps).
  EXPECT_GT(s.caught, static_cast<uint64_t>(trips) / 2) << s.polls << " polls, " << s.ranOut
                                                       << " ran out, " << s.backOffs << " back-offs";
  EXPECT_FALSE(s.oneCpu);
}

TEST(LoopPollInHook, AnIdleLoopEndsUpBlockingWithoutPolling) {
  const std::vector<int> cpus = allowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  KeepAffinity keep;
  EchoLoop loop;
  ASSERT_TRUE(pinTo(cpus.back()));
  loop.pingPong(2000, /*spinningPeer=*/true);
  // Idle but for a timer every 5 ms, as a loop with a sweep timer is.
  net::steady_timer timer(loop.ctx());
  std::atomic<bool> stop{false};
  std::function<void()> tick = [&] {
    timer.expires_after(5ms);
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (!ec && !stop) tick();
    });
  };
  loop.onLoop(tick);
  std::this_thread::sleep_for(100ms);
  const LoopPollStats before = loop.stats();
  std::this_thread::sleep_for(200ms);
  const LoopPollStats after = loop.stats();
  loop.onLoop([&] {
    stop = true;
    timer.cancel();
  });
  EXPECT_EQ(0, after.spinNs);
  EXPECT_EQ(before.polls, after.polls) << "no poll while idle";
}

// Both the loop and its peer pinned onto one CPU: the spin would only keep
// the peer from running. The loop stops polling after a bounded number of
// run-outs, and polls no more while the traffic goes on.
TEST(LoopPollInHook, ALoopSharingItsCpuWithItsPeerStopsPolling) {
  const std::vector<int> cpus = allowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs to start polling";
  KeepAffinity keep;
  EchoLoop loop;
  ASSERT_TRUE(pinTo(cpus.back()));
  loop.pingPong(2000, /*spinningPeer=*/true);
  const LoopPollStats start = loop.stats();
  ASSERT_GT(start.spinNs, 0) << "polling before the loop joins the peer's CPU";

  loop.onLoop([&] { pinTo(cpus.back()); });
  loop.pingPong(5000, /*spinningPeer=*/false, 2000ms);
  const LoopPollStats mid = loop.stats();
  EXPECT_LE(mid.ranOut - start.ranOut, uint64_t{3} * LoopPoll::kWindow);
  loop.pingPong(2000, /*spinningPeer=*/false, 1000ms);
  const LoopPollStats end = loop.stats();
  EXPECT_EQ(mid.polls, end.polls) << "polling again on a shared CPU";
  EXPECT_TRUE(end.oneCpu || end.backedOff);
}

#endif  // !TARNWICK_ASIO_PUBLIC_ONLY

}  // namespace
}  // namespace tarnwick::base
