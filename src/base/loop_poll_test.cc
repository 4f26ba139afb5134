#include "base/loop_poll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnwick::base {
namespace {

constexpr int64_t kMs = 1'000'000;

// The spin follows the blocking waits: a quick one (within the cap) starts
// or doubles it, a slow one or one without events halves it, to none below
// the floor.
TEST(LoopPoll, SpinFollowsTheWaits) {
  struct Wait {
    bool events;
    int64_t waitedNs;
  };
  struct Row {
    std::string name;
    std::vector<Wait> waits;
    int64_t spin;
  };
  const Wait quick{true, 8'000};
  const Wait slow{true, 2 * kMs};
  const Wait timeout{false, 30'000};
  const std::vector<Row> rows = {
      {"nothing yet", {}, 0},
      {"one quick wait", {quick}, 10'000},
      {"doubles to the cap", {quick, quick, quick, quick, quick}, LoopPoll::kCapNs},
      {"a wait just at the cap counts", {{true, LoopPoll::kCapNs}}, 10'000},
      {"just past the cap does not", {{true, LoopPoll::kCapNs + 1}}, 0},
      {"slow waits halve it", {quick, quick, quick, quick, slow, slow}, 12'500},
      {"and end it below the floor", {quick, quick, quick, quick, slow, slow, slow, slow}, 0},
      {"a wait without events halves", {quick, quick, timeout}, 10'000},
  };
  for (const Row& r : rows) {
    LoopPoll p;
    p.SetCpus(4, 0);
    for (const Wait& w : r.waits) p.Blocked(w.events, w.waitedNs, 0);
    EXPECT_EQ(r.spin, p.SpinNs(0)) << r.name;
  }
}

// Brings a fresh policy to a spin at the cap.
void spinning(LoopPoll& p) {
  p.SetCpus(4, 0);
  for (int i = 0; i < 5; ++i) p.Blocked(true, 1'000, 0);
}

// Polls run `caught` of `of` times in a row, at `now`: a catch after
// `catchNs` of spin, a run-out after the spin of the moment.
void polls(LoopPoll& p, int of, int caught, int64_t now, bool lostCpu = false,
           int64_t catchNs = 2'000) {
  for (int i = 0; i < of; ++i) {
    const bool c = i < caught;
    p.Polled(c, lostCpu, c ? catchNs : std::max<int64_t>(p.SpinNs(now), 1), now);
  }
}

// A window pays when its catches saved more sleeps' CPU than its spin cost.
TEST(LoopPoll, AWindowPaysWhenItsCatchesSaveMoreThanItsSpinCosts) {
  struct Row {
    std::string name;
    int caught;
    int64_t catchNs;  // the rest ran out after the cap
    bool pays;
  };
  constexpr int64_t kSleep = LoopPoll::kSleepCostNs;
  const std::vector<Row> rows = {
      {"every poll catches at once", LoopPoll::kWindow, 2'000, true},
      {"one in eight runs out", LoopPoll::kWindow * 7 / 8, 5'000, true},
      {"one in four runs out", LoopPoll::kWindow * 3 / 4, 5'000, false},
      {"catches as late as a sleep costs", LoopPoll::kWindow, kSleep, true},
      {"catches later than that", LoopPoll::kWindow, kSleep + 1, false},
      {"nothing caught", 0, 0, false},
  };
  for (const Row& r : rows) {
    LoopPoll p;
    spinning(p);
    polls(p, LoopPoll::kWindow, r.caught, 0, false, r.catchNs);
    // A window that did not pay halves the spin; one that did leaves it.
    EXPECT_EQ(r.pays ? LoopPoll::kCapNs : LoopPoll::kCapNs / 2, p.SpinNs(0)) << r.name;
  }
}

TEST(LoopPoll, WindowsThatPayKeepPolling) {
  LoopPoll p;
  spinning(p);
  for (int w = 0; w < 10; ++w) polls(p, LoopPoll::kWindow, LoopPoll::kWindow - 2, 0);
  const LoopPollStats s = p.Stats(0);
  EXPECT_EQ(0u, s.backOffs);
  EXPECT_EQ(LoopPoll::kCapNs, p.SpinNs(0));
  EXPECT_EQ(uint64_t{10} * LoopPoll::kWindow, s.polls);
  EXPECT_EQ(uint64_t{10} * (LoopPoll::kWindow - 2), s.caught);
}

// What a peer on the loop's own CPU looks like: every poll runs out (or
// loses the CPU) and every blocking wait after it returns at once.
TEST(LoopPoll, RunOutsStopPollingForABackOffThatGrows) {
  LoopPoll p;
  spinning(p);
  int64_t now = 0;
  polls(p, LoopPoll::kWindow, LoopPoll::kWindow / 2, now);
  EXPECT_EQ(LoopPoll::kCapNs / 2, p.SpinNs(now)) << "a failed window halves";
  p.Blocked(true, 1'000, now);  // and the quick wait doubles it again
  polls(p, LoopPoll::kWindow, 0, now);
  LoopPollStats s = p.Stats(now);
  EXPECT_EQ(1u, s.backOffs);
  EXPECT_TRUE(s.backedOff);
  EXPECT_EQ(0, p.SpinNs(now));
  // Quick waits during the back-off do not restart the spin.
  p.Blocked(true, 1'000, now + kMs);
  EXPECT_EQ(0, p.SpinNs(now + kMs));

  // It ends after 10 ms; the spin starts afresh from the next quick wait,
  // and one more failed window backs off for twice as long.
  now += LoopPoll::kFirstBackOffNs;
  EXPECT_FALSE(p.Stats(now).backedOff);
  EXPECT_EQ(0, p.SpinNs(now));
  p.Blocked(true, 1'000, now);
  EXPECT_EQ(LoopPoll::kFirstSpinNs, p.SpinNs(now));
  polls(p, LoopPoll::kWindow, 0, now, /*lostCpu=*/true);
  EXPECT_EQ(2u, p.Stats(now).backOffs);
  EXPECT_TRUE(p.Stats(now + 2 * LoopPoll::kFirstBackOffNs - 1).backedOff);
  EXPECT_FALSE(p.Stats(now + 2 * LoopPoll::kFirstBackOffNs).backedOff);

  // The back-off doubles up to its cap...
  for (int i = 0; i < 20; ++i) {
    now += LoopPoll::kMaxBackOffNs;
    p.Blocked(true, 1'000, now);
    polls(p, LoopPoll::kWindow, 0, now);
  }
  EXPECT_TRUE(p.Stats(now + LoopPoll::kMaxBackOffNs - 1).backedOff);
  EXPECT_FALSE(p.Stats(now + LoopPoll::kMaxBackOffNs).backedOff);
  // ...and a window that pays brings back the first length and the two
  // strikes.
  now += LoopPoll::kMaxBackOffNs;
  p.Blocked(true, 1'000, now);
  polls(p, LoopPoll::kWindow, LoopPoll::kWindow, now);
  polls(p, LoopPoll::kWindow, 0, now);
  EXPECT_FALSE(p.Stats(now).backedOff) << "one failed window after a good one";
  p.Blocked(true, 1'000, now);
  polls(p, LoopPoll::kWindow, 0, now);
  EXPECT_TRUE(p.Stats(now + LoopPoll::kFirstBackOffNs - 1).backedOff);
  EXPECT_FALSE(p.Stats(now + LoopPoll::kFirstBackOffNs).backedOff);
}

TEST(LoopPoll, CaughtAfterLosingTheCpuCountsAsARunOut) {
  LoopPoll p;
  spinning(p);
  polls(p, 2 * LoopPoll::kWindow, 2 * LoopPoll::kWindow, 0, /*lostCpu=*/true);
  EXPECT_EQ(1u, p.Stats(0).backOffs);
  EXPECT_EQ(0u, p.Stats(0).caught);
}

TEST(LoopPoll, OneCpuNeverPolls) {
  LoopPoll p;
  spinning(p);
  p.SetCpus(1, 0);
  EXPECT_EQ(0, p.SpinNs(0));
  EXPECT_TRUE(p.Stats(0).oneCpu);
  EXPECT_FALSE(p.AffinityDue(LoopPoll::kAffinityEveryNs - 1));
  EXPECT_TRUE(p.AffinityDue(LoopPoll::kAffinityEveryNs));
  p.SetCpus(2, LoopPoll::kAffinityEveryNs);
  p.Blocked(true, 1'000, LoopPoll::kAffinityEveryNs);
  EXPECT_GT(p.SpinNs(LoopPoll::kAffinityEveryNs), 0);
}

}  // namespace
}  // namespace tarnwick::base
