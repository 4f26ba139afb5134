// Bandwidth caps: a token bucket per rule and direction, shared by the
// rule's connections on every loop (or one per connection), and the loop
// timer that wakes connections waiting for tokens.
//
// The bucket is kept as one atomic "virtual time": the moment at which
// everything granted so far has been paid for at the cap's rate. A take
// moves it on by the cost of what it takes, with one compare-and-swap; a
// bucket whose time is ahead of the clock is spent. Idle time earns at
// most kCapBurst of credit. So loops never lock against each other, and
// the only contention is one cache line touched once per read syscall of
// a capped connection (a read already costs a syscall of several µs).
// A grant is at most kCapSlice of the rate, so a single connection cannot
// take a long stretch of the shared cap in one read, and what a read did
// not use goes back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnwick::base {

inline constexpr std::chrono::milliseconds kCapBurst{20};
inline constexpr std::chrono::milliseconds kCapSlice{10};

class RateCap {
 public:
  explicit RateCap(int64_t bytesPerSecond);
  RateCap(const RateCap&) = delete;
  RateCap& operator=(const RateCap&) = delete;

  int64_t Rate() const { return rate_; }
  // Up to `want` bytes that may pass now (at most one slice); 0 when spent.
  size_t Take(size_t want, int64_t nowNs);
  // All `n` bytes or none (a datagram is passed whole or dropped).
  bool TakeAll(size_t n, int64_t nowNs);
  // Bytes taken but not passed on.
  void GiveBack(size_t n);
  // Nanoseconds from `nowNs` until a take can succeed (0: now).
  int64_t WaitNs(int64_t nowNs) const;

  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  int64_t cost(size_t n) const;
  const int64_t rate_;
  const size_t slice_;
  const int64_t burstNs_;
  alignas(64) std::atomic<int64_t> paidUntil_;
};

// The loop's waiters: Wait() asks for `resume(key)` to be called on this
// loop's thread once `dueNs` (steady clock) has passed. One timer per loop,
// set for the earliest waiter; at most one wake-up a millisecond. Only on
// the loop's own thread, for the loop of RelayPoller::Of(loop).
using CapResume = void (*)(int loop, uint64_t key);
void WaitForCap(int loop, uint64_t key, int64_t dueNs, CapResume resume);

}  // namespace tarnwick::base
