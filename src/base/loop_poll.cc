#include "base/loop_poll.h"

#include <algorithm>

namespace tarnwick::base {
namespace {

thread_local int bulkFlows = 0;

}  // namespace

int LoopBulkFlows() { return bulkFlows; }

void LoopBulkMark::Set(bool on) {
  if (on == on_) return;
  on_ = on;
  bulkFlows += on ? 1 : -1;
}

int64_t LoopPoll::SpinNs(int64_t now) const {
  if (oneCpu_.load(std::memory_order_relaxed)) return 0;
  if (now < backOffUntil_.load(std::memory_order_relaxed)) return 0;
  return spin();
}

void LoopPoll::Polled(bool caught, bool lostCpu, int64_t spentNs, int64_t now) {
  bump(polls_);
  if (caught && !lostCpu) {
    bump(caught_);
    ++winCaught_;
  } else {
    bump(ranOut_);
  }
  winSpentNs_ += spentNs;
  if (++winPolls_ < kWindow) return;
  nextAffinity_ = 0;  // cheap enough once a window: a pinned thread stops soon
  const bool failed = winSpentNs_ > winCaught_ * kSleepCostNs;
  winPolls_ = winCaught_ = 0;
  winSpentNs_ = 0;
  if (!failed) {
    strikes_ = 0;
    backOffNs_ = kFirstBackOffNs;
    return;
  }
  halve();
  if (++strikes_ < kStrikes) return;
  backOffUntil_.store(now + backOffNs_, std::memory_order_relaxed);
  backOffNs_ = std::min(backOffNs_ * 2, kMaxBackOffNs);
  setSpin(0);
  // One more failed window after the back-off starts the next one.
  strikes_ = kStrikes - 1;
  bump(backOffs_);
}

void LoopPoll::Blocked(bool events, int64_t waitedNs, int64_t now) {
  // In a back-off (or on one CPU) the spin stays at none and starts afresh
  // from the first quick wait after it ends.
  if (now < backOffUntil_.load(std::memory_order_relaxed) ||
      oneCpu_.load(std::memory_order_relaxed)) {
    return;
  }
  if (events && waitedNs <= kCapNs) {
    // A poll this long would have caught it.
    setSpin(std::min(kCapNs, spin() > 0 ? spin() * 2 : kFirstSpinNs));
  } else if (spin() > 0) {
    halve();
  }
}

void LoopPoll::SetCpus(int cpus, int64_t now) {
  oneCpu_.store(cpus == 1, std::memory_order_relaxed);
  if (cpus == 1) setSpin(0);
  nextAffinity_ = now + kAffinityEveryNs;
}

LoopPollStats LoopPoll::Stats(int64_t now) const {
  LoopPollStats s;
  s.polls = polls_.load(std::memory_order_relaxed);
  s.caught = caught_.load(std::memory_order_relaxed);
  s.ranOut = ranOut_.load(std::memory_order_relaxed);
  s.backOffs = backOffs_.load(std::memory_order_relaxed);
  s.spinNs = spin();
  s.oneCpu = oneCpu_.load(std::memory_order_relaxed);
  s.backedOff = now < backOffUntil_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace tarnwick::base
