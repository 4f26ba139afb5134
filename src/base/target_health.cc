#include "base/target_health.h"

#include <algorithm>
#include <limits>

#include "core/format.h"
#include "core/local_time.h"
#include "core/log.h"

namespace tarnwick::base {
namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t backOffNanos(int steps) {
  const auto first = std::chrono::nanoseconds(kFirstBackOff).count();
  const auto most = std::chrono::nanoseconds(kMaxBackOff).count();
  int64_t b = first;
  for (int s = 0; s < steps && b < most; ++s) b *= 2;
  return std::min(b, most);
}

}  // namespace

HealthCheckConf HealthCheckConfOf(const RelayRuleOptions& o) {
  HealthCheckConf c;
  if (o.HealthCheckInterval <= 0) return c;
  c.interval = std::chrono::seconds(o.HealthCheckInterval);
  c.timeout = o.HealthCheckTimeout > 0 ? std::chrono::milliseconds(o.HealthCheckTimeout) : c.interval;
  c.rise = o.HealthCheckRise > 0 ? o.HealthCheckRise : 2;
  c.fall = o.HealthCheckFall > 0 ? o.HealthCheckFall : 3;
  c.udpProbe = o.UDPProbePayload;
  c.udpReply = o.UDPProbeReply;
  return c;
}

TargetHealth::TargetHealth(std::string proxyString, std::vector<std::string> targets,
                           HealthCheckConf conf)
    : proxyString_(std::move(proxyString)),
      targets_(std::move(targets)),
      conf_(std::move(conf)),
      slots_(new Slot[targets_.size()]),
      records_(targets_.size()) {}

bool TargetHealth::usable(size_t i, int64_t now) {
  Slot& s = slots_[i];
  if (s.up.load(std::memory_order_relaxed)) return true;
  int64_t at = s.retryAt.load(std::memory_order_relaxed);
  if (now < at) return false;
  // One trial at a time: the caller that moves the retry time dials.
  const int64_t hold = s.backOff.load(std::memory_order_relaxed);
  return s.retryAt.compare_exchange_strong(at, now + hold, std::memory_order_relaxed);
}

std::optional<size_t> TargetHealth::Pick(size_t start) {
  const size_t n = targets_.size();
  if (n == 0) return std::nullopt;
  start %= n;
  if (slots_[start].up.load(std::memory_order_relaxed)) return start;  // the common case
  const int64_t now = steadyNow();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (start + k) % n;
    if (usable(i, now)) return i;
  }
  return std::nullopt;
}

std::optional<size_t> TargetHealth::PickAfter(size_t failed, size_t attempts) {
  if (attempts >= targets_.size()) return std::nullopt;
  return Pick(failed + 1);
}

void TargetHealth::DialOk(size_t i) {
  if (slots_[i].up.load(std::memory_order_relaxed)) return;
  core::MutexLock lock(mutex_);
  if (!slots_[i].up.load(std::memory_order_relaxed)) goUpLocked(i);
}

void TargetHealth::DialFailed(size_t i, std::string_view error) {
  core::MutexLock lock(mutex_);
  Record& r = records_[i];
  ++r.dialFailures;
  const int64_t now = steadyNow();
  if (slots_[i].up.load(std::memory_order_relaxed)) {
    goDownLocked(i, error, now);
    return;
  }
  // A failed trial (or a dial that raced the change): wait longer.
  r.lastError.assign(error);
  r.goodChecks = 0;
  if (conf_.Active()) return;
  r.backOffSteps = std::min(r.backOffSteps + 1, 16);
  const int64_t b = backOffNanos(r.backOffSteps);
  slots_[i].backOff.store(b, std::memory_order_relaxed);
  slots_[i].retryAt.store(now + b, std::memory_order_relaxed);
}

void TargetHealth::CheckResult(size_t i, bool ok, std::string_view error) {
  core::MutexLock lock(mutex_);
  Record& r = records_[i];
  const bool up = slots_[i].up.load(std::memory_order_relaxed);
  if (ok) {
    r.badChecks = 0;
    if (!up && ++r.goodChecks >= conf_.rise) goUpLocked(i);
    return;
  }
  r.goodChecks = 0;
  if (up && ++r.badChecks >= conf_.fall) goDownLocked(i, error, steadyNow());
  if (!up) r.lastError.assign(error);
}

void TargetHealth::goDownLocked(size_t i, std::string_view error, int64_t now) {
  Record& r = records_[i];
  r.lastChange = unixNow();
  r.lastError.assign(error);
  r.backOffSteps = 0;
  r.goodChecks = r.badChecks = 0;
  const int64_t b = backOffNanos(0);
  slots_[i].backOff.store(b, std::memory_order_relaxed);
  slots_[i].retryAt.store(conf_.Active() ? kNever : now + b, std::memory_order_relaxed);
  slots_[i].up.store(false, std::memory_order_relaxed);
  logChangeLocked(i, core::Sprintf("[%s]目标[%s]不可用,暂停使用:%s", proxyString_, targets_[i], error), now);
}

void TargetHealth::goUpLocked(size_t i) {
  Record& r = records_[i];
  r.lastChange = unixNow();
  r.backOffSteps = 0;
  r.goodChecks = r.badChecks = 0;
  slots_[i].up.store(true, std::memory_order_relaxed);
  logChangeLocked(i, core::Sprintf("[%s]目标[%s]已恢复使用", proxyString_, targets_[i]), steadyNow());
}

void TargetHealth::logChangeLocked(size_t i, std::string line, int64_t now) {
  Record& r = records_[i];
  if (r.windowStart == 0 || now - r.windowStart >= std::chrono::nanoseconds(kChangeWindow).count()) {
    reportFoldedLocked(i);
    r.windowStart = now;
    r.linesInWindow = 0;
  }
  if (r.linesInWindow < kChangeLines) {
    ++r.linesInWindow;
    core::LogLine(line);
    return;
  }
  ++r.folded;
}

void TargetHealth::reportFoldedLocked(size_t i) {
  Record& r = records_[i];
  if (r.folded == 0) return;
  core::Logf("[%s]目标[%s]状态又变化%d次(未逐条记录),现在%s", proxyString_, targets_[i], r.folded,
             slots_[i].up.load(std::memory_order_relaxed) ? "可用" : "不可用");
  r.folded = 0;
}

std::vector<TargetState> TargetHealth::States() const {
  core::MutexLock lock(mutex_);
  std::vector<TargetState> out;
  out.reserve(targets_.size());
  for (size_t i = 0; i < targets_.size(); ++i) {
    const Record& r = records_[i];
    out.push_back({targets_[i], slots_[i].up.load(std::memory_order_relaxed),
                   r.lastChange == 0 ? std::string() : core::LocalTimeText(r.lastChange),
                   r.lastError, r.dialFailures});
  }
  return out;
}

void TargetHealth::NoteAllDown() {
  allDownFold_.Log(core::Sprintf("[%s]所有目标均不可用,拒绝新连接", proxyString_));
}

void TargetHealth::Flush() {
  core::MutexLock lock(mutex_);
  for (size_t i = 0; i < records_.size(); ++i) reportFoldedLocked(i);
  allDownFold_.Flush();
}

}  // namespace tarnwick::base
