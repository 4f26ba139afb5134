#include "base/relay_loop.h"

#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;

// A loop of its own on a thread of its own, stopped and joined at the end.
class OwnLoop {
 public:
  OwnLoop() : loop_(std::move(RelayLoop::Make().value())), thread_([this] { loop_->Run(); }) {}
  ~OwnLoop() {
    loop_->Stop();
    thread_.join();
  }
  RelayLoop& operator*() { return *loop_; }
  RelayLoop* operator->() { return loop_.get(); }

  // Runs f on the loop's thread and waits for it.
  void onLoop(const std::function<void()>& f) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    loop_->Post([&f, done] {
      f();
      done->set_value();
    });
    finished.wait();
  }

 private:
  std::unique_ptr<RelayLoop> loop_;
  std::thread thread_;
};

// Timers run in the order of their deadlines (ties in the order they were
// set), never early, and a dropped one never runs, also when it was the
// next due and the loop's wait was bounded by it.
TEST(RelayLoop, TimersRunInDeadlineOrderAndDroppedOnesNever) {
  OwnLoop loop;
  std::vector<int> ran;  // loop thread
  std::promise<void> last;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration firstAt{};
  loop.onLoop([&] {
    loop->RunAfter(30ms, [&] { ran.push_back(3); });
    loop->RunAfter(10ms, [&] {
      firstAt = std::chrono::steady_clock::now() - start;
      ran.push_back(1);
    });
    const uint64_t dropped = loop->RunAfter(5ms, [&] { ran.push_back(-1); });
    loop->RunAfter(10ms, [&] { ran.push_back(2); });
    loop->RunAfter(50ms, [&] { last.set_value(); });
    loop->Cancel(dropped);
    loop->Cancel(dropped);  // twice: nothing
  });
  ASSERT_EQ(std::future_status::ready, last.get_future().wait_for(10s));
  loop.onLoop([] {});
  EXPECT_EQ((std::vector<int>{1, 2, 3}), ran);
  EXPECT_GE(firstAt, 10ms);
}

// Posts from other threads wake a loop that blocks with no timer; posts on
// the loop's thread run after the current callback, in order, and a
// callback that posts itself again does not keep the loop from its events.
TEST(RelayLoop, PostsRunInOrderAndNeverStarveTheSet) {
  OwnLoop loop;
  std::this_thread::sleep_for(20ms);  // blocked without a timeout by now
  std::vector<int> order;
  loop.onLoop([&] {
    loop->Post([&] { order.push_back(2); });
    loop->Post([&] { order.push_back(3); });
    order.push_back(1);
  });
  loop.onLoop([] {});
  EXPECT_EQ((std::vector<int>{1, 2, 3}), order);

  const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  static std::atomic<int> events{0};
  loop.onLoop([&] {
    loop->SetEventHandler([](void*, const epoll_event*, int n) { events += n; }, nullptr);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = 7;
    ASSERT_EQ(0, ::epoll_ctl(loop->Epoll(), EPOLL_CTL_ADD, efd, &ev));
  });
  std::atomic<bool> spin{true};
  std::function<void()> again = [&] {
    if (spin) loop->Post(again);
  };
  loop->Post(again);
  const uint64_t one = 1;
  ASSERT_EQ(8, ::write(efd, &one, sizeof one));
  for (int i = 0; i < 1000 && events == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(1, events.load()) << "an event while the loop kept posting to itself";
  spin = false;
  loop.onLoop([] {});
  ::close(efd);
}

// Stop ends Run from another thread, also while the loop blocks; what is
// posted after stays for the next Run.
TEST(RelayLoop, StopEndsRunAndLaterPostsWaitForTheNextRun) {
  auto made = RelayLoop::Make();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  RelayLoop& loop = **made;
  std::thread t([&] { loop.Run(); });
  std::this_thread::sleep_for(10ms);
  loop.Stop();
  t.join();
  std::atomic<bool> ran{false};
  loop.Post([&] { ran = true; });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ran.load());
  std::thread t2([&] { loop.Run(); });
  for (int i = 0; i < 1000 && !ran; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran.load());
  loop.Stop();
  t2.join();
}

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

// The calling thread on every allowed CPU but `cpu`.
bool keepOff(const std::vector<int>& cpus, int cpu) {
  // With two CPUs, keeping off one would leave the loop a single CPU, where
  // it never polls by design: there the scheduler keeps the loop off the
  // CPU its spinning peer fills, and the loop stays free to poll.
  if (cpus.size() < 3) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) {
    if (c != cpu) CPU_SET(c, &set);
  }
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// A loop of its own with one end of a socket pair in its set; the set's
// handler echoes every byte that arrives. The test thread is the peer at
// the other end.
class EchoLoop {
 public:
  EchoLoop() {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv);
    loopEnd_ = sv[0];
    peer_ = sv[1];
    loop_.onLoop([this] {
      loop_->SetEventHandler(
          [](void*, const epoll_event* ev, int n) {
            for (int k = 0; k < n; ++k) {
              const int fd = static_cast<int>(ev[k].data.u64);
              char buf[64];
              const ssize_t got = ::read(fd, buf, sizeof buf);
              if (got > 0) (void)::write(fd, buf, static_cast<size_t>(got));
            }
          },
          nullptr);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = static_cast<uint64_t>(loopEnd_);
      ::epoll_ctl(loop_->Epoll(), EPOLL_CTL_ADD, loopEnd_, &ev);
    });
  }
  ~EchoLoop() {
    loop_.onLoop([this] { ::epoll_ctl(loop_->Epoll(), EPOLL_CTL_DEL, loopEnd_, nullptr); });
    ::close(loopEnd_);
    ::close(peer_);
  }

  void onLoop(const std::function<void()>& f) { loop_.onLoop(f); }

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

  LoopPollStats stats() { return loop_->PollStats(); }
  RelayLoop& loop() { return *loop_; }

 private:
  OwnLoop loop_;
  int loopEnd_ = -1;
  int peer_ = -1;
};

// Restores the test thread's affinity when it goes.
class KeepAffinity {
 public:
  KeepAffinity() { ::sched_getaffinity(0, sizeof set_, &set_); }
  ~KeepAffinity() { ::sched_setaffinity(0, sizeof set_, &set_); }

 private:
  cpu_set_t set_;
};

TEST(LoopPollInLoop, PingPongAcrossTwoCpusKeepsPolling) {
  const std::vector<int> cpus = allowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  KeepAffinity keep;
  EchoLoop loop;  // free to run on any CPU but the peer's, which it keeps busy
  loop.onLoop([&] { keepOff(cpus, cpus.back()); });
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

TEST(LoopPollInLoop, AnIdleLoopEndsUpBlockingWithoutPolling) {
  const std::vector<int> cpus = allowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  KeepAffinity keep;
  EchoLoop loop;
  loop.onLoop([&] { keepOff(cpus, cpus.back()); });
  ASSERT_TRUE(pinTo(cpus.back()));
  loop.pingPong(2000, /*spinningPeer=*/true);
  // Idle but for a timer every 5 ms, as a loop with a sweep timer is.
  std::atomic<bool> stop{false};
  std::function<void()> tick = [&] {
    if (!stop) loop.loop().RunAfter(5ms, tick);
  };
  loop.onLoop(tick);
  std::this_thread::sleep_for(100ms);
  const LoopPollStats before = loop.stats();
  std::this_thread::sleep_for(200ms);
  const LoopPollStats after = loop.stats();
  loop.onLoop([&] { stop = true; });
  std::this_thread::sleep_for(10ms);  // the last tick has run
  EXPECT_EQ(0, after.spinNs);
  EXPECT_EQ(before.polls, after.polls) << "no poll while idle";
}

// Both the loop and its peer pinned onto one CPU: the spin would only keep
// the peer from running. The loop stops polling after a bounded number of
// run-outs, and polls no more while the traffic goes on.
TEST(LoopPollInLoop, ALoopSharingItsCpuWithItsPeerStopsPolling) {
  const std::vector<int> cpus = allowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs to start polling";
  KeepAffinity keep;
  EchoLoop loop;
  loop.onLoop([&] { keepOff(cpus, cpus.back()); });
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

}  // namespace
}  // namespace tarnwick::base
