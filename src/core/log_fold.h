// LogFold: keeps a line that repeats quickly from flooding the log. The
// first line of an interval is logged at once; further lines given to the
// same fold within that interval are only counted, and the next line after
// the interval first reports the count ("... [repeated N times in Ns]"), so
// a flood costs one or two lines per interval instead of one per event.
// Flush() reports a pending count at once (e.g. when the flood's source
// goes away). Any thread; a short mutex guards the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnwick::core {

class LogFold {
 public:
  static constexpr std::chrono::seconds kDefaultInterval{10};

  explicit LogFold(std::chrono::nanoseconds interval = kDefaultInterval) : interval_(interval) {}
  LogFold(const LogFold&) = delete;
  LogFold& operator=(const LogFold&) = delete;

  // Logs or counts one line; true when it was logged.
  bool Log(std::string_view line);
  // The same with the caller's steady-clock time in nanoseconds (tests).
  bool LogAt(std::string_view line, int64_t nowNanos);
  // Logs the count of lines folded since the last one logged, if any.
  void Flush();
  // For events that log several lines: true when the caller logs them now
  // (a pending count was reported first); false when the event is counted,
  // `summary` standing for it in the count line.
  bool Pass(std::string_view summary);
  bool PassAt(std::string_view summary, int64_t nowNanos);
  // Lines folded and not yet reported.
  int64_t Pending() const;

 private:
  bool passLocked(std::string_view line, int64_t now);
  void reportLocked();

  const std::chrono::nanoseconds interval_;
  mutable std::mutex mutex_;  // guards the fields below
  bool open_ = false;         // an interval has begun
  int64_t windowStart_ = 0;
  int64_t folded_ = 0;
  std::string lastLine_;
};

}  // namespace tarnwick::core
