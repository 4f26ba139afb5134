#include "base/rate_limit.h"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

constexpr int64_t kMs = 1'000'000;

// A reader that takes whenever it may, on a clock of its own, for ten
// seconds: what it gets is the rate times the time, plus at most the idle
// credit and one slice.
TEST(RateCap, PassesTheRateOverTimeWithBoundedBurst) {
  for (int64_t rate : {1'000'000LL, 20'000'000LL, 125'000'000LL}) {
    SCOPED_TRACE(rate);
    RateCap cap(rate);
    const int64_t start = RateCap::NowNs() + 1000 * kMs;  // long idle: full credit
    int64_t passed = 0;
    for (int64_t t = start; t < start + 10'000 * kMs; t += kMs / 4) {
      while (const size_t n = cap.Take(1 << 20, t)) passed += static_cast<int64_t>(n);
    }
    const int64_t expected = rate * 10;
    EXPECT_GE(passed, expected);
    EXPECT_LE(passed, expected + rate * (kCapBurst.count() + kCapSlice.count()) / 1000 + rate / 4000);
  }
}

TEST(RateCap, SpentBucketWaitsAndUnusedTokensComeBack) {
  RateCap cap(1'000'000);  // a byte a microsecond
  const int64_t t = RateCap::NowNs() + 1000 * kMs;
  while (cap.Take(1 << 20, t) > 0) {
  }
  EXPECT_EQ(0u, cap.Take(1, t));
  EXPECT_FALSE(cap.TakeAll(1, t));
  const int64_t wait = cap.WaitNs(t);
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, kCapSlice.count() * kMs);
  EXPECT_GT(cap.Take(1, t + wait), 0u);

  // What a read did not use is credit again at once.
  RateCap fresh(1'000'000);
  const int64_t u = RateCap::NowNs() + 1000 * kMs;
  const size_t got = fresh.Take(5000, u);
  ASSERT_EQ(5000u, got);
  fresh.GiveBack(got);
  int64_t total = 0;
  while (const size_t n = fresh.Take(1 << 20, u)) total += static_cast<int64_t>(n);
  EXPECT_GE(total, 20'000);  // the whole idle credit, as if nothing was taken
}

// A datagram passes whole or not at all, and never runs the bucket into debt.
TEST(RateCap, DatagramsTakeAllOrNothing) {
  RateCap cap(100'000);  // credit 2000 bytes after a long idle
  const int64_t t = RateCap::NowNs() + 1000 * kMs;
  EXPECT_FALSE(cap.TakeAll(2001, t));
  EXPECT_TRUE(cap.TakeAll(1500, t));
  EXPECT_FALSE(cap.TakeAll(1000, t));
  EXPECT_TRUE(cap.TakeAll(500, t));
  EXPECT_TRUE(cap.TakeAll(1000, t + 10 * kMs));
}

}  // namespace
}  // namespace tarnwick::base
