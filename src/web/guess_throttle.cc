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

int64_t GuessThrottle::delayAfter(int failures) const {
  const int over = failures - policy_.freeFailures;  // 0 for the first counted failure
  if (over < 0) return 0;
  const int64_t cap = std::chrono::nanoseconds(policy_.maxDelay).count();
  int64_t d = std::chrono::nanoseconds(policy_.firstDelay).count();
  for (int i = 0; i < over && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

GuessThrottle::Entry& GuessThrottle::entry(const std::string& source, int64_t t) {
  if (auto it = sources_.find(source); it != sources_.end()) return it->second;
  if (sources_.size() >= policy_.maxSources) {
    const int64_t forget = std::chrono::nanoseconds(policy_.forgetAfter).count();
    std::erase_if(sources_, [&](const auto& kv) { return t - kv.second.last > forget; });
  }
  if (sources_.size() >= policy_.maxSources && !sources_.empty()) {
    auto oldest = std::min_element(sources_.begin(), sources_.end(), [](const auto& a, const auto& b) {
      return a.second.last < b.second.last;
    });
    sources_.erase(oldest);
  }
  return sources_[source];
}

bool GuessThrottle::Admit(std::string_view source) {
  const int64_t t = now();
  core::MutexLock lock(mu_);
  auto it = sources_.find(std::string(source));
  if (it == sources_.end()) return true;
  Entry& e = it->second;
  if (t - e.last > std::chrono::nanoseconds(policy_.forgetAfter).count()) {
    sources_.erase(it);
    return true;
  }
  e.last = t;
  if (e.failures < policy_.freeFailures) return true;
  if (t < e.turn) return false;
  // This attempt takes the turn; a parallel one waits for the next.
  e.turn = t + delayAfter(e.failures);
  return true;
}

void GuessThrottle::Failed(std::string_view source) {
  const int64_t t = now();
  core::MutexLock lock(mu_);
  Entry& e = entry(std::string(source), t);
  if (e.failures < 1'000'000) ++e.failures;
  e.last = t;
  e.turn = std::max(e.turn, t + delayAfter(e.failures));
}

void GuessThrottle::Succeeded(std::string_view source) {
  core::MutexLock lock(mu_);
  sources_.erase(std::string(source));
}

size_t GuessThrottle::Sources() const {
  core::MutexLock lock(mu_);
  return sources_.size();
}

void GuessThrottle::Reset(Policy policy) {
  core::MutexLock lock(mu_);
  policy_ = policy;
  sources_.clear();
}

GuessThrottle& SelfServiceGuesses() {
  static GuessThrottle throttle;
  return throttle;
}

}  // namespace tarnwick::web
