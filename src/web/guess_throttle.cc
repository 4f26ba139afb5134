#include "web/guess_throttle.h"

#include <algorithm>

namespace tarnwick::web {

GuessThrottle::GuessThrottle(Policy policy, Clock clock)
    : clock_(std::move(clock)), policy_(policy) {}

int64_t GuessThrottle::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t GuessThrottle::delayAfter(const Entry& e) const {
  // 0 for the first counted failure; a paced entry counts from there at once.
  int over = e.failures - policy_.freeFailures;
  if (e.paced) over = std::max(over, 0);
  if (over < 0) return 0;
  const int64_t cap = std::chrono::nanoseconds(policy_.maxDelay).count();
  int64_t d = std::chrono::nanoseconds(policy_.firstDelay).count();
  for (int i = 0; i < over && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

bool GuessThrottle::locked(const Entry& e) const {
  return policy_.lockAfter > 0 && e.failures >= policy_.lockAfter;
}

bool GuessThrottle::full() const { return sources_.size() >= policy_.maxSources; }

// Locked entries go last: pushing a locked source out takes a table full of
// locked sources, each of which cost its lockAfter failures at its own
// pace, and the source pushed out comes back only through the outsiders'
// shared turn. So making room never hands a guesser more examined attempts
// than it spent filling the table.
void GuessThrottle::makeRoom(int64_t t) {
  // A copy of the policy's bound for the lambda, which holds no lock of its own.
  const int lockAfter = policy_.lockAfter;
  auto isLocked = [lockAfter](const Entry& e) { return lockAfter > 0 && e.failures >= lockAfter; };
  if (policy_.forgetAfter.count() > 0) {
    const int64_t forget = std::chrono::nanoseconds(policy_.forgetAfter).count();
    std::erase_if(sources_, [&](const auto& kv) { return !isLocked(kv.second) && t - kv.second.last > forget; });
  }
  if (!full() || sources_.empty()) return;
  auto victim = sources_.end();
  for (auto it = sources_.begin(); it != sources_.end(); ++it) {
    if (victim == sources_.end()) {
      victim = it;
      continue;
    }
    const bool lockedIt = isLocked(it->second), lockedVictim = isLocked(victim->second);
    if (lockedIt != lockedVictim ? lockedVictim : it->second.last < victim->second.last) victim = it;
  }
  sources_.erase(victim);
}

GuessVerdict GuessThrottle::Check(std::string_view source) {
  const int64_t t = now();
  core::MutexLock lock(mu_);
  auto it = sources_.find(std::string(source));
  if (it != sources_.end() && !locked(it->second) && policy_.forgetAfter.count() > 0 &&
      t - it->second.last > std::chrono::nanoseconds(policy_.forgetAfter).count()) {
    sources_.erase(it);
    it = sources_.end();
  }
  if (it == sources_.end()) {
    if (!full()) return GuessVerdict::kExamine;
    if (t < outsidersTurn_) return GuessVerdict::kWait;
    outsidersTurn_ = t + std::chrono::nanoseconds(policy_.firstDelay).count();
    return GuessVerdict::kExamine;
  }
  Entry& e = it->second;
  e.last = t;
  if (locked(e)) return GuessVerdict::kLocked;
  if (e.failures < policy_.freeFailures && !e.paced) return GuessVerdict::kExamine;
  if (t < e.turn) return GuessVerdict::kWait;
  // This attempt takes the turn; a parallel one waits for the next.
  e.turn = t + delayAfter(e);
  return GuessVerdict::kExamine;
}

bool GuessThrottle::Failed(std::string_view source) {
  const int64_t t = now();
  core::MutexLock lock(mu_);
  auto it = sources_.find(std::string(source));
  if (it == sources_.end()) {
    const bool paced = full();
    if (paced) makeRoom(t);
    it = sources_.emplace(std::string(source), Entry{}).first;
    it->second.paced = paced;
  }
  Entry& e = it->second;
  const bool wasLocked = locked(e);
  if (e.failures < 1'000'000) ++e.failures;
  e.last = t;
  e.turn = std::max(e.turn, t + delayAfter(e));
  return !wasLocked && locked(e);
}

void GuessThrottle::Succeeded(std::string_view source) {
  core::MutexLock lock(mu_);
  auto it = sources_.find(std::string(source));
  if (it == sources_.end()) return;
  if (policy_.forgetOnSuccess) {
    sources_.erase(it);
  } else {
    it->second.turn = 0;  // the failures stay; the wait ends
  }
}

int GuessThrottle::Failures(std::string_view source) const {
  core::MutexLock lock(mu_);
  auto it = sources_.find(std::string(source));
  return it == sources_.end() ? 0 : it->second.failures;
}

size_t GuessThrottle::Sources() const {
  core::MutexLock lock(mu_);
  return sources_.size();
}

void GuessThrottle::Reset(Policy policy) {
  core::MutexLock lock(mu_);
  policy_ = policy;
  sources_.clear();
  outsidersTurn_ = 0;
}

GuessThrottle& SelfServiceGuesses() {
  static GuessThrottle throttle;
  return throttle;
}

}  // namespace tarnwick::web
