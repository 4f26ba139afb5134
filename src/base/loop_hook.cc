#include "base/loop_hook.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#if !TARNWICK_ASIO_PUBLIC_ONLY
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/scheduler.hpp>
#endif

namespace tarnwick::base {

namespace net = boost::asio;

bool LoopAnswers(net::io_context& ctx, std::chrono::milliseconds limit) {
  struct State {
    explicit State(net::io_context& c) : timer(c) {}
    std::mutex mutex;  // guards posted, timed
    std::condition_variable cv;
    bool posted = false;
    bool timed = false;
    net::steady_timer timer;
  };
  // Shared: a loop that answers late must not touch a gone state.
  auto st = std::make_shared<State>(ctx);
  st->timer.expires_after(std::chrono::milliseconds(5));
  st->timer.async_wait([st](const boost::system::error_code&) {
    std::lock_guard lock(st->mutex);
    st->timed = true;
    st->cv.notify_all();
  });
  net::post(ctx, [st] {
    std::lock_guard lock(st->mutex);
    st->posted = true;
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mutex);
  return st->cv.wait_for(lock, limit, [&] { return st->posted && st->timed; });
}

#if TARNWICK_ASIO_PUBLIC_ONLY

LoopHook* InstallLoopHook(net::io_context&, LoopSet&) { return nullptr; }
void BypassLoopHook(LoopHook*) {}
LoopPollStats ReadLoopPoll(const LoopHook*) { return {}; }

#else

#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "the loop hook expects Asio's epoll reactor; build with -DTARNWICK_ASIO_PUBLIC_ONLY=ON"
#endif
#if !defined(BOOST_ASIO_HAS_TIMERFD)
#error "the loop hook expects Asio's timers in a timerfd; build with -DTARNWICK_ASIO_PUBLIC_ONLY=ON"
#endif

namespace detail = boost::asio::detail;

namespace {

int64_t nowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// CPUs the calling thread may run on (at least 1).
int threadCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 2;  // unknown: do not brake on it
  return std::max(1, CPU_COUNT(&set));
}

// Explicit instantiation is exempt from access checks, which makes the two
// private members reachable without touching Asio's headers.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member(Tag) { return Member; }
};
struct SchedulerGetTask {
  using type = detail::scheduler::get_task_func_type detail::scheduler::*;
  friend type member(SchedulerGetTask);
};
struct ReactorEpollFd {
  using type = int detail::epoll_reactor::*;
  friend type member(ReactorEpollFd);
};
template struct Expose<SchedulerGetTask, &detail::scheduler::get_task_>;
template struct Expose<ReactorEpollFd, &detail::epoll_reactor::epoll_fd_>;

}  // namespace

// What a loop's scheduler runs when it has no handlers to run: one
// epoll_wait on the loop's own set. Relay events go straight to the set's
// handler; the reactor is asked for its events only when its descriptor is
// readable. run() on the loop's thread only; interrupt() from any thread.
class LoopHook final : public detail::execution_context_service_base<LoopHook>,
                       public detail::scheduler_task {
 public:
  explicit LoopHook(net::execution_context& ctx)
      : detail::execution_context_service_base<LoopHook>(ctx),
        reactor_(net::use_service<detail::epoll_reactor>(ctx)),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~LoopHook() override { ::close(wake_); }

  void Attach(LoopSet& set) {
    set_ = &set;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kReactorData;
    ::epoll_ctl(set.epfd, EPOLL_CTL_ADD, reactorFd(), &ev);
    ev.data.u64 = kWakeData;
    ::epoll_ctl(set.epfd, EPOLL_CTL_ADD, wake_, &ev);
  }

  void Bypass() {
    bypassed_.store(true, std::memory_order_release);
    // The set may now be watched by the reactor: the two must not contain
    // each other.
    ::epoll_ctl(set_->epfd, EPOLL_CTL_DEL, reactorFd(), nullptr);
    const uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);  // out of a wait in the set
  }

  void run(long usec, detail::op_queue<detail::scheduler_operation>& ops) override {
    if (bypassed_.load(std::memory_order_acquire)) {
      if (!wakeGone_) {
        // Out of the set, so that it cannot keep the set readable.
        ::epoll_ctl(set_->epfd, EPOLL_CTL_DEL, wake_, nullptr);
        wakeGone_ = true;
      }
      reactor_.run(usec, ops);
      return;
    }
    const int timeout = usec == 0 ? 0 : usec < 0 ? -1 : static_cast<int>((usec - 1) / 1000 + 1);
    epoll_event events[kEvents];
    const int n = timeout == 0 ? ::epoll_wait(set_->epfd, events, kEvents, 0) : wait(events, timeout);
    bool reactorReady = false;
    int relay = 0;
    for (int k = 0; k < n; ++k) {
      const uint64_t data = events[k].data.u64;
      if (data == kReactorData) {
        reactorReady = true;
      } else if (data == kWakeData) {
        uint64_t count;
        (void)::read(wake_, &count, sizeof count);
      } else {
        events[relay++] = events[k];
      }
    }
    if (relay > 0) set_->Dispatch(events, relay);
    if (reactorReady) reactor_.run(0, ops);
  }

  void interrupt() override { reactor_.interrupt(); }

  void shutdown() override {}

  LoopPollStats PollStats() const { return poll_.Stats(nowNs()); }

 private:
  static constexpr int kEvents = 256;
  // Relay keys never have the top bit set (see relay_poller.h).
  static constexpr uint64_t kReactorData = ~uint64_t{0};
  static constexpr uint64_t kWakeData = ~uint64_t{0} - 1;

  int reactorFd() const { return reactor_.*member(ReactorEpollFd{}); }

  // A wait that may block: polls first when the loop's recent waits say it
  // pays (loop_poll.h), then blocks for `timeout` ms (-1: no limit).
  int wait(epoll_event* events, int timeout) {
    const int64_t t0 = nowNs();
    if (poll_.AffinityDue(t0)) poll_.SetCpus(threadCpus(), t0);
    if (const int64_t spin = LoopBulkFlows() > 0 ? 0 : poll_.SpinNs(t0); spin > 0) {
      const int64_t until = t0 + spin;
      int64_t prev = t0;
      int64_t now;
      bool lostCpu = false;
      int n;
      int rounds = 0;
      do {
        n = ::epoll_wait(set_->epfd, events, kEvents, 0);
        now = nowNs();
        lostCpu |= now - prev > LoopPoll::kLostCpuNs;
        prev = now;
        ++rounds;
      } while (n <= 0 && now < until);
      // Events there at once would not have slept either: they say nothing
      // of whether the spin pays.
      if (n > 0 && rounds == 1 && !lostCpu) return n;
      poll_.Polled(n > 0, lostCpu, now - t0, now);
      if (n > 0) return n;
    }
    const int n = ::epoll_wait(set_->epfd, events, kEvents, timeout);
    const int64_t now = nowNs();
    poll_.Blocked(n > 0, now - t0, now);
    return n;
  }

  detail::epoll_reactor& reactor_;
  const int wake_;
  LoopSet* set_ = nullptr;
  std::atomic<bool> bypassed_{false};
  bool wakeGone_ = false;  // loop thread
  LoopPoll poll_;          // updated on the loop thread
};

LoopHook* InstallLoopHook(net::io_context& ctx, LoopSet& set) {
  auto& sched = net::use_service<detail::scheduler>(ctx);
  sched.*member(SchedulerGetTask{}) = [](net::execution_context& c) -> detail::scheduler_task* {
    return &net::use_service<LoopHook>(c);
  };
  LoopHook& hook = net::use_service<LoopHook>(ctx);
  hook.Attach(set);
  net::use_service<detail::epoll_reactor>(ctx).init_task();  // the scheduler takes this task now
  return &hook;
}

void BypassLoopHook(LoopHook* hook) {
  if (hook != nullptr) hook->Bypass();
}

LoopPollStats ReadLoopPoll(const LoopHook* hook) {
  return hook != nullptr ? hook->PollStats() : LoopPollStats{};
}

#endif

}  // namespace tarnwick::base
