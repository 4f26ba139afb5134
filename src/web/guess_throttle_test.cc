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

TEST(PeerKey, IPv6CountsAsItsSlash64) {
  EXPECT_EQ("192.168.1.9", PeerKey("192.168.1.9"));
  EXPECT_EQ("2001:db8:1:2::/64", PeerKey("2001:db8:1:2:a:b:c:d"));
  EXPECT_EQ(PeerKey("2001:db8:1:2::1"), PeerKey("2001:db8:1:2:ffff::9"));
  EXPECT_EQ("::/64", PeerKey("::1"));
  EXPECT_EQ("not an address", PeerKey("not an address"));
}

}  // namespace
}  // namespace tarnwick::web
