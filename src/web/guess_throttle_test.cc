#include "web/guess_throttle.h"

#include <gtest/gtest.h>

#include <string>

#include "web/peer_key.h"

namespace tarnwick::web {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMs = 1'000'000;

struct FakeClock {
  int64_t now = 1'000'000 * kMs;
  GuessThrottle::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(GuessThrottle, TurnsBeginAfterTheFreeFailuresAndDoubleUpToTheCap) {
  FakeClock clock;
  GuessPolicy p;
  p.freeFailures = 2;
  p.firstDelay = 100ms;
  p.maxDelay = 400ms;
  GuessThrottle t(p, clock.Fn());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(t.Admit("a"));
    t.Failed("a");
  }
  // Each further failure: the next turn lies 100, 200, 400, 400 ms later.
  for (int64_t delay : {100, 200, 400, 400}) {
    EXPECT_FALSE(t.Admit("a")) << delay;
    clock.now += (delay - 1) * kMs;
    EXPECT_FALSE(t.Admit("a")) << delay;
    clock.now += kMs;
    ASSERT_TRUE(t.Admit("a")) << delay;
    EXPECT_FALSE(t.Admit("a")) << "one attempt per turn, " << delay;
    t.Failed("a");
  }
  EXPECT_TRUE(t.Admit("b"));  // per source
  clock.now += 400 * kMs;
  ASSERT_TRUE(t.Admit("a"));
  t.Succeeded("a");
  EXPECT_TRUE(t.Admit("a"));  // success forgets
  t.Failed("a");
  EXPECT_TRUE(t.Admit("a"));
}

TEST(GuessThrottle, TheTableIsBoundedAndForgets) {
  FakeClock clock;
  GuessPolicy p;
  p.freeFailures = 0;
  p.maxSources = 3;
  p.forgetAfter = 60s;
  GuessThrottle t(p, clock.Fn());
  for (const char* s : {"a", "b", "c"}) {
    t.Failed(s);
    clock.now += kMs;
  }
  EXPECT_FALSE(t.Admit("a"));
  t.Failed("d");  // full: the one seen least recently (b) goes
  EXPECT_EQ(3u, t.Sources());
  EXPECT_TRUE(t.Admit("b"));
  EXPECT_FALSE(t.Admit("d"));
  clock.now += 61'000 * kMs;
  EXPECT_TRUE(t.Admit("d"));  // forgotten after a while
}

TEST(GuessThrottle, ALockHoldsThroughSuccessesAndTheTableFillingUp) {
  FakeClock clock;
  GuessPolicy p;
  p.freeFailures = 100;  // no waits: only the counting and the table
  p.forgetAfter = 0ms;
  p.maxSources = 3;
  p.lockAfter = 3;
  p.forgetOnSuccess = false;
  GuessThrottle t(p, clock.Fn());
  auto fail = [&](const char* s, int times) {
    bool locked = false;
    for (int i = 0; i < times; ++i) {
      EXPECT_EQ(GuessVerdict::kExamine, t.Check(s)) << s << i;
      locked = t.Failed(s);
      clock.now += kMs;
    }
    return locked;
  };
  EXPECT_FALSE(fail("a", 2));
  t.Succeeded("a");
  EXPECT_EQ(2, t.Failures("a")) << "a success forgets nothing";
  EXPECT_TRUE(fail("a", 1)) << "the failure that locks says so";
  EXPECT_EQ(GuessVerdict::kLocked, t.Check("a"));
  EXPECT_EQ(GuessVerdict::kExamine, t.Check("b"));

  // A full table gives up unlocked sources first, however old the lock.
  EXPECT_TRUE(fail("b", 3));
  fail("c", 1);
  clock.now += 3'600'000 * kMs;
  fail("d", 1);  // c goes
  EXPECT_EQ(0, t.Failures("c"));
  EXPECT_EQ(GuessVerdict::kLocked, t.Check("a"));
  EXPECT_EQ(GuessVerdict::kLocked, t.Check("b"));

  // Sources the full table does not hold share one turn (d took it).
  EXPECT_EQ(GuessVerdict::kWait, t.Check("c"));
  clock.now += 250 * kMs;
  EXPECT_EQ(GuessVerdict::kExamine, t.Check("c"));
  EXPECT_EQ(GuessVerdict::kWait, t.Check("e"));
  clock.now += 250 * kMs;
  EXPECT_EQ(GuessVerdict::kExamine, t.Check("e"));
  t.Failed("e");  // d goes; e comes in with no free failures
  EXPECT_EQ(0, t.Failures("d"));
  EXPECT_EQ(GuessVerdict::kWait, t.Check("e"));
  clock.now += 250 * kMs;
  EXPECT_EQ(GuessVerdict::kExamine, t.Check("e"));
  EXPECT_EQ(GuessVerdict::kWait, t.Check("e")) << "one attempt per turn";

  // Only a table of locked sources gives one up, the one seen least recently.
  t.Failed("e");
  clock.now += 250 * kMs;
  t.Check("b");
  ASSERT_EQ(GuessVerdict::kExamine, t.Check("e"));
  EXPECT_TRUE(t.Failed("e"));
  clock.now += 250 * kMs;
  ASSERT_EQ(GuessVerdict::kExamine, t.Check("f"));
  t.Failed("f");  // a goes
  EXPECT_EQ(0, t.Failures("a"));
  EXPECT_EQ(3u, t.Sources());
  EXPECT_EQ(GuessVerdict::kLocked, t.Check("b"));
  EXPECT_EQ(GuessVerdict::kLocked, t.Check("e"));
  EXPECT_EQ(GuessVerdict::kWait, t.Check("a")) << "back only through the shared turn";
}

TEST(PeerKey, IPv6CountsAsItsSlash64) {
  EXPECT_EQ("192.168.1.9", PeerKey("192.168.1.9"));
  EXPECT_EQ("2001:db8:1:2::/64", PeerKey("2001:db8:1:2:a:b:c:d"));
  EXPECT_EQ(PeerKey("2001:db8:1:2::1"), PeerKey("2001:db8:1:2:ffff::9"));
  EXPECT_EQ("::/64", PeerKey("::1"));
  EXPECT_EQ("not an address", PeerKey("not an address"));
}

}  // namespace
}  // namespace tarnwick::web
