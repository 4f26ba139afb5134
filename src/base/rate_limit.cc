#include "base/rate_limit.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/relay_poller.h"

namespace tarnwick::base {

namespace {
constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kMinWaitNs = 1'000'000;  // one timer wake-up a millisecond at most
}  // namespace

RateCap::RateCap(int64_t bytesPerSecond)
    : rate_(std::max<int64_t>(bytesPerSecond, 1)),
      slice_(static_cast<size_t>(std::max<int64_t>(rate_ * kCapSlice.count() / 1000, 1500))),
      burstNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(kCapBurst).count()),
      paidUntil_(NowNs() - burstNs_) {}

int64_t RateCap::cost(size_t n) const {
#ifdef __SIZEOF_INT128__
  return static_cast<int64_t>(static_cast<__int128>(n) * kNsPerSecond / rate_);
#else
  // No 128-bit integers (32-bit ARM): whole seconds and the rest apart. The
  // rest times 1e9 fits in 64 bits while the rate is below 9.2 GB/s; above
  // that a double is finer than the nanosecond anyway.
  const int64_t bytes = static_cast<int64_t>(n);
  const int64_t whole = bytes / rate_, rest = bytes % rate_;
  if (rate_ < INT64_MAX / kNsPerSecond) return whole * kNsPerSecond + rest * kNsPerSecond / rate_;
  return whole * kNsPerSecond + static_cast<int64_t>(static_cast<double>(rest) * kNsPerSecond / rate_);
#endif
}

size_t RateCap::Take(size_t want, int64_t nowNs) {
  if (want == 0) return 0;
  const size_t grant = std::min(want, slice_);
  int64_t t = paidUntil_.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t from = std::max(t, nowNs - burstNs_);
    if (from > nowNs) return 0;
    // May run ahead of the clock by one grant: the next take waits for it.
    if (paidUntil_.compare_exchange_weak(t, from + cost(grant), std::memory_order_relaxed)) return grant;
  }
}

bool RateCap::TakeAll(size_t n, int64_t nowNs) {
  int64_t t = paidUntil_.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t from = std::max(t, nowNs - burstNs_);
    const int64_t to = from + cost(n);
    if (to > nowNs) return false;  // a datagram never runs into debt
    if (paidUntil_.compare_exchange_weak(t, to, std::memory_order_relaxed)) return true;
  }
}

void RateCap::GiveBack(size_t n) {
  if (n > 0) paidUntil_.fetch_sub(cost(n), std::memory_order_relaxed);
}

int64_t RateCap::WaitNs(int64_t nowNs) const {
  return std::max<int64_t>(paidUntil_.load(std::memory_order_relaxed) - nowNs, 0);
}

namespace {

// One per loop thread, made by its first capped connection.
class CapTimer {
 public:
  explicit CapTimer(int loop) : loop_(loop), relayLoop_(RelayPoller::Of(loop).relayLoop()) {}

  void Wait(uint64_t key, int64_t dueNs, CapResume resume) {
    dueNs = std::max(dueNs, RateCap::NowNs() + kMinWaitNs);
    waiters_.push_back({key, dueNs, resume});
    if (armedFor_ == 0 || dueNs < armedFor_) arm(dueNs);
  }

 private:
  struct Waiter {
    uint64_t key;
    int64_t dueNs;
    CapResume resume;
  };

  void arm(int64_t dueNs) {
    if (timer_ != 0) relayLoop_.Cancel(timer_);  // re-armed for an earlier waiter
    armedFor_ = dueNs;
    timer_ = relayLoop_.RunAfter(std::chrono::nanoseconds(dueNs - RateCap::NowNs()), [this] {
      timer_ = 0;
      fire();
    });
  }

  void fire() {
    armedFor_ = 0;
    const int64_t now = RateCap::NowNs();
    due_.clear();
    auto keep = waiters_.begin();
    for (const Waiter& w : waiters_) {
      if (w.dueNs <= now) {
        due_.push_back(w);
      } else {
        *keep++ = w;
      }
    }
    waiters_.erase(keep, waiters_.end());
    int64_t next = 0;
    // A resumed connection may wait again: it lands in waiters_, not due_.
    for (const Waiter& w : due_) w.resume(loop_, w.key);
    if (waiters_.empty()) return;
    next = waiters_.front().dueNs;
    for (const Waiter& w : waiters_) next = std::min(next, w.dueNs);
    if (armedFor_ == 0 || next < armedFor_) arm(next);
  }

  const int loop_;
  RelayLoop& relayLoop_;
  uint64_t timer_ = 0;  // 0: none
  int64_t armedFor_ = 0;  // 0: not armed
  std::vector<Waiter> waiters_;
  std::vector<Waiter> due_;
};

}  // namespace

void WaitForCap(int loop, uint64_t key, int64_t dueNs, CapResume resume) {
  // Never destroyed: the loop outlives any connection on it.
  thread_local CapTimer* timer = nullptr;
  if (timer == nullptr) timer = new CapTimer(loop);
  timer->Wait(key, dueNs, resume);
}

}  // namespace tarnwick::base
