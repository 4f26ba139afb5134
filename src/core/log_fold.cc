#include "core/log_fold.h"

#include "core/log.h"

namespace tarnwick::core {

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool LogFold::Log(std::string_view line) { return LogAt(line, nowNanos()); }

bool LogFold::LogAt(std::string_view line, int64_t now) {
  std::lock_guard lock(mutex_);
  if (!passLocked(line, now)) return false;
  LogLine(line);
  return true;
}

bool LogFold::Pass(std::string_view summary) { return PassAt(summary, nowNanos()); }

bool LogFold::PassAt(std::string_view summary, int64_t now) {
  std::lock_guard lock(mutex_);
  return passLocked(summary, now);
}

bool LogFold::passLocked(std::string_view line, int64_t now) {
  if (open_ && now - windowStart_ < interval_.count()) {
    ++folded_;
    lastLine_.assign(line);
    return false;
  }
  reportLocked();
  open_ = true;
  windowStart_ = now;
  return true;
}

void LogFold::Flush() {
  std::lock_guard lock(mutex_);
  reportLocked();
}

int64_t LogFold::Pending() const {
  std::lock_guard lock(mutex_);
  return folded_;
}

void LogFold::reportLocked() {
  if (folded_ == 0) return;
  const int64_t seconds = (interval_.count() + 999'999'999) / 1'000'000'000;
  // The latest of the folded lines stands for all of them.
  Logf("%s [repeated %d times in %ds]", lastLine_, folded_, seconds);
  folded_ = 0;
  lastLine_.clear();
}

}  // namespace tarnwick::core
