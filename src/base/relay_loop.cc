#include "base/relay_loop.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/errno_text.h"

namespace tarnwick::base {
namespace {

constexpr int kEvents = 256;
// The wake-up's key in the set; relay keys never have the top bit set.
constexpr uint64_t kWakeData = ~uint64_t{0};

// CPUs the calling thread may run on (at least 1).
int threadCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 2;  // unknown: do not brake on it
  return std::max(1, CPU_COUNT(&set));
}

// A wait bounded in nanoseconds where the kernel has epoll_pwait2 (5.11),
// else in milliseconds rounded up, so that no timer runs early.
int epollWait(int epfd, epoll_event* events, int maxEvents, int64_t timeoutNs) {
  if (timeoutNs <= 0) return ::epoll_wait(epfd, events, maxEvents, timeoutNs < 0 ? -1 : 0);
#ifdef SYS_epoll_pwait2
  static std::atomic<bool> noPwait2{false};
  if (!noPwait2.load(std::memory_order_relaxed)) {
    const timespec ts{static_cast<time_t>(timeoutNs / 1'000'000'000),
                      static_cast<long>(timeoutNs % 1'000'000'000)};
    const long n = ::syscall(SYS_epoll_pwait2, epfd, events, maxEvents, &ts, nullptr, 0);
    if (n >= 0 || errno != ENOSYS) return static_cast<int>(n);
    noPwait2.store(true, std::memory_order_relaxed);
  }
#endif
  const int64_t ms = std::min<int64_t>((timeoutNs + 999'999) / 1'000'000, 24 * 3600 * 1000);
  return ::epoll_wait(epfd, events, maxEvents, static_cast<int>(ms));
}

}  // namespace

thread_local RelayLoop* RelayLoop::current = nullptr;

int64_t LoopNowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

core::Result<std::unique_ptr<RelayLoop>> RelayLoop::Make() {
  const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return core::ErrnoError(errno, "epoll_create1");
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(epfd);
    return core::ErrnoError(err, "eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeData;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, wake, &ev) != 0) {
    const int err = errno;
    ::close(wake);
    ::close(epfd);
    return core::ErrnoError(err, "epoll_ctl");
  }
  return std::unique_ptr<RelayLoop>(new RelayLoop(epfd, wake));
}

RelayLoop::RelayLoop(int epfd, int wake) : epfd_(epfd), wake_(wake) {}

RelayLoop::~RelayLoop() {
  ::close(wake_);
  ::close(epfd_);
}

void RelayLoop::SetEventHandler(EventHandler handler, void* owner) {
  handler_ = handler;
  owner_ = owner;
}

void RelayLoop::Stop() {
  stop_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
}

void RelayLoop::Post(Fn fn) {
  if (InLoopThread()) {
    local_.push_back(std::move(fn));
    return;
  }
  {
    core::MutexLock lock(mu_);
    remote_.push_back(std::move(fn));
  }
  // One write per drain: later posts find the loop woken already.
  if (!woken_.exchange(true, std::memory_order_acq_rel)) {
    const uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
  }
}

uint64_t RelayLoop::RunAfter(std::chrono::nanoseconds delay, Fn fn) {
  const uint64_t id = ++nextTimer_;
  timers_.emplace(id, std::move(fn));
  heap_.push_back({LoopNowNs() + std::max<int64_t>(delay.count(), 0), id});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  return id;
}

void RelayLoop::Cancel(uint64_t timer) {
  if (timers_.erase(timer) == 0) return;
  // Dropped timers leave their place in the heap until they come due; a
  // heap mostly of those (many long timers dropped early) is rebuilt.
  if (heap_.size() > 64 && heap_.size() > 4 * timers_.size()) {
    std::erase_if(heap_, [this](const Due& d) { return !timers_.contains(d.id); });
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
  }
}

LoopPollStats RelayLoop::PollStats() const { return poll_.Stats(LoopNowNs()); }

void RelayLoop::runPosts() {
  // What these post in turn waits for the next turn, after the set's events.
  running_.swap(local_);
  if (woken_.load(std::memory_order_acquire)) {
    woken_.store(false, std::memory_order_release);
    core::MutexLock lock(mu_);
    for (auto& fn : remote_) running_.push_back(std::move(fn));
    remote_.clear();
  }
  for (size_t i = 0; i < running_.size(); ++i) running_[i]();
  running_.clear();
}

void RelayLoop::runTimers(int64_t now) {
  while (!heap_.empty() && heap_.front().at <= now) {
    const uint64_t id = heap_.front().id;
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    heap_.pop_back();
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // dropped
    Fn fn = std::move(it->second);
    timers_.erase(it);
    fn();
  }
}

int64_t RelayLoop::timeoutNs(int64_t now) const {
  if (!local_.empty() || woken_.load(std::memory_order_acquire)) return 0;
  // A dropped timer on top only ends the wait early.
  return heap_.empty() ? -1 : std::max<int64_t>(heap_.front().at - now, 0);
}

void RelayLoop::Run() {
  RelayLoop* const outer = current;
  current = this;
  stop_.store(false, std::memory_order_relaxed);
  epoll_event events[kEvents];
  while (!stop_.load(std::memory_order_acquire)) {
    const int64_t timeout = timeoutNs(LoopNowNs());
    const int n = wait(events, kEvents, timeout);
    int relay = 0;
    for (int k = 0; k < n; ++k) {
      if (events[k].data.u64 == kWakeData) {
        uint64_t count;
        (void)::read(wake_, &count, sizeof count);
      } else {
        events[relay++] = events[k];
      }
    }
    if (relay > 0 && handler_ != nullptr) handler_(owner_, events, relay);
    runPosts();
    if (!heap_.empty()) runTimers(LoopNowNs());
  }
  current = outer;
}

// A wait that may block: polls first when the loop's recent waits say it
// pays (loop_poll.h), then blocks for at most `timeout` ns (-1: no limit).
int RelayLoop::wait(epoll_event* events, int maxEvents, int64_t timeout) {
  if (timeout == 0) return ::epoll_wait(epfd_, events, maxEvents, 0);
  const int64_t t0 = LoopNowNs();
  if (poll_.AffinityDue(t0)) poll_.SetCpus(threadCpus(), t0);
  if (const int64_t spin = LoopBulkFlows() > 0 ? 0 : poll_.SpinNs(t0); spin > 0) {
    const int64_t until = t0 + (timeout > 0 ? std::min(spin, timeout) : spin);
    int64_t prev = t0;
    int64_t now;
    bool lostCpu = false;
    int n;
    int rounds = 0;
    do {
      n = ::epoll_wait(epfd_, events, maxEvents, 0);
      now = LoopNowNs();
      lostCpu |= now - prev > LoopPoll::kLostCpuNs;
      prev = now;
      ++rounds;
    } while (n <= 0 && now < until);
    // Events there at once would not have slept either: they say nothing
    // of whether the spin pays.
    if (n > 0 && rounds == 1 && !lostCpu) return n;
    poll_.Polled(n > 0, lostCpu, now - t0, now);
    if (n > 0) return n;
    if (timeout > 0) {
      timeout -= now - t0;
      if (timeout <= 0) return 0;  // a timer is due
    }
  }
  const int n = epollWait(epfd_, events, maxEvents, timeout);
  const int64_t now = LoopNowNs();
  poll_.Blocked(n > 0, now - t0, now);
  return n;
}

}  // namespace tarnwick::base
