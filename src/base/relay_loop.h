// RelayLoop: one relay thread's event loop. An epoll set, the timers that
// bound its wait, the posts other threads hand it (through an eventfd in the
// set), the poll before blocking (loop_poll.h), and stop. Nothing else runs
// on a relay thread: sockets, timers and posts of the relay are all
// callbacks of its loop, run one at a time on its thread, so whatever is
// bound to one loop needs no lock.
//
// Descriptors join the set through the loop's RelayPoller (relay_poller.h),
// which is the set's one event handler. Post, Stop, InLoopThread and
// PollStats may be called from any thread; everything else on the loop's
// thread only (before Run: on the thread that will run it).
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/loop_poll.h"
#include "core/result.h"
#include "core/thread_annotations.h"

namespace tarnwick::base {

class RelayLoop {
 public:
  using Fn = std::function<void()>;
  // Gets every event of a wait but the loop's own, a batch at a time.
  using EventHandler = void (*)(void* owner, const epoll_event* events, int n);
  // The top bit of an event's data is the loop's: relay keys keep it clear.
  static constexpr uint64_t kReservedEventBit = uint64_t{1} << 63;
  // Descriptors a loop holds: its epoll set and its wake-up.
  static constexpr int kDescriptors = 2;

  // A loop with an empty set; the errno of a failed epoll_create1/eventfd.
  static core::Result<std::unique_ptr<RelayLoop>> Make();
  ~RelayLoop();  // not while Run is running; pending posts and timers are dropped
  RelayLoop(const RelayLoop&) = delete;
  RelayLoop& operator=(const RelayLoop&) = delete;

  // Runs the loop on the calling thread until Stop().
  void Run();
  // Any thread: Run returns at the end of the turn under way (the set's
  // events of one wait, the posts and the timers due); later posts and
  // timers stay for a later Run.
  void Stop();
  // Any thread: fn runs on the loop's thread, after what the same thread
  // posted before it, and never inside Post.
  void Post(Fn fn);
  // True on the thread running this loop.
  bool InLoopThread() const { return current == this; }

  // Runs fn once, `delay` from now (steady clock); the timer's id, never 0.
  uint64_t RunAfter(std::chrono::nanoseconds delay, Fn fn);
  // Drops a timer that has not run; a timer that ran or was dropped: nothing.
  void Cancel(uint64_t timer);

  int Epoll() const { return epfd_; }
  // Where the set's events go; set before the first descriptor joins.
  void SetEventHandler(EventHandler handler, void* owner);

  // How the loop's waits poll before blocking. Any thread.
  LoopPollStats PollStats() const;

 private:
  RelayLoop(int epfd, int wake);
  void runPosts();
  void runTimers(int64_t now);
  // The wait's bound in ns: 0 with work at hand, -1 with no timer.
  int64_t timeoutNs(int64_t now) const;
  int wait(epoll_event* events, int maxEvents, int64_t timeoutNs);

  static thread_local RelayLoop* current;

  const int epfd_;
  const int wake_;  // eventfd: posts from other threads, and Stop
  std::atomic<bool> stop_{false};
  EventHandler handler_ = nullptr;
  void* owner_ = nullptr;

  core::Mutex mu_;
  std::vector<Fn> remote_ GUARDED_BY(mu_);  // posted from other threads
  std::atomic<bool> woken_{false};          // the wake-up was written since the last drain
  std::vector<Fn> local_;                   // posted on the loop's thread
  std::vector<Fn> running_;

  struct Due {
    int64_t at;
    uint64_t id;
    bool operator>(const Due& o) const { return at != o.at ? at > o.at : id > o.id; }
  };
  std::vector<Due> heap_;  // min-heap; ids missing from timers_ were dropped
  std::unordered_map<uint64_t, Fn> timers_;
  uint64_t nextTimer_ = 0;

  LoopPoll poll_;
};

// Steady-clock (CLOCK_MONOTONIC) nanoseconds, the loops' time.
int64_t LoopNowNs();

}  // namespace tarnwick::base
