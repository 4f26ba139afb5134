// Health of a balance proxy's targets: which may be dialled, and how the
// dial results and the optional active checks move them between up and
// down. A proxy with a single target has none of this.
//
// Passive (every balance proxy): a failed dial marks the target down for a
// back-off (1 s, doubling to 30 s while it keeps failing); the connection
// that saw the failure is dialled to the next live target at once. When the
// back-off runs out, one client at a time is let through as a trial: a
// dial that works brings the target back. With active checks the checker
// alone brings a target back (after `rise` good checks); a failed dial or
// `fall` failed checks in a row take it down.
//
// Selection keeps the round-robin position as it was: the position advances
// once per client, and the client gets the entry there, or the first live
// one after it.
//
// Reads on the dial path are lock-free (one relaxed load per target looked
// at); changes of state take a short mutex and log one line per change,
// folded per target so that a flapping target cannot flood the log. Any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/relay_rule_options.h"
#include "core/jsonrec_fields.h"
#include "core/log_fold.h"
#include "core/thread_annotations.h"

namespace tarnwick::base {

// One target as the admin listing and the metrics show it.
struct TargetState {
  std::string Address;     // the balance entry as written
  bool Up = true;
  std::string LastChange;  // local time text of the last change; empty: never changed
  std::string LastError;   // why it went down last; empty while it never did
  int64_t DialFailures = 0;  // failed dials since the proxy was built (checks not counted)

  bool operator==(const TargetState&) const = default;
};

constexpr auto JsonFields(const TargetState*) {
  using R = TargetState;
  namespace jr = core::jsonrec;
  return std::tuple{
      jr::Field{"Address", &R::Address},
      jr::Field{"Up", &R::Up},
      jr::Field{"LastChange", &R::LastChange},
      jr::Field{"LastError", &R::LastError},
      jr::Field{"DialFailures", &R::DialFailures},
  };
}

// Active check settings of a rule, defaults filled in.
struct HealthCheckConf {
  std::chrono::milliseconds interval{0};  // 0: no active checks
  std::chrono::milliseconds timeout{0};
  int rise = 2;
  int fall = 3;
  std::string udpProbe;  // UDP: payload sent; empty: UDP targets are not checked
  std::string udpReply;  // UDP: the reply must begin with this; empty: any reply
  bool Active() const { return interval.count() > 0; }
};
HealthCheckConf HealthCheckConfOf(const RelayRuleOptions& options);

inline constexpr std::chrono::seconds kFirstBackOff{1};
inline constexpr std::chrono::seconds kMaxBackOff{30};
// A target's changes are logged one by one up to kChangeLines per window;
// further ones in the same window are counted and reported with the next
// line (or when the proxy stops), so a flapping target cannot flood.
inline constexpr std::chrono::seconds kChangeWindow{60};
inline constexpr int kChangeLines = 4;

class TargetHealth {
 public:
  // proxyString names the proxy in log lines; targets are the balance
  // entries. With active checks only the checker brings a target back.
  TargetHealth(std::string proxyString, std::vector<std::string> targets, HealthCheckConf conf);
  TargetHealth(const TargetHealth&) = delete;
  TargetHealth& operator=(const TargetHealth&) = delete;

  size_t Size() const { return targets_.size(); }

  // The first target from `start` on, in list order and wrapping round,
  // that may be dialled now. A down target whose back-off has run out is
  // usable for one caller (the trial). None: every target is down.
  std::optional<size_t> Pick(size_t start);
  // The same from the entry after `failed`, for a client whose dial to it
  // failed; `attempts` dials made so far. None once every target was tried.
  std::optional<size_t> PickAfter(size_t failed, size_t attempts);

  // Dial results. DialOk costs one relaxed load when the target is up.
  void DialOk(size_t i);
  void DialFailed(size_t i, std::string_view error);
  // An active check's result.
  void CheckResult(size_t i, bool ok, std::string_view error);

  const HealthCheckConf& Conf() const { return conf_; }
  bool IsUp(size_t i) const { return slots_[i].up.load(std::memory_order_relaxed); }
  std::vector<TargetState> States() const;
  // Logs the "all targets down" refusal, folded.
  void NoteAllDown();
  // Reports folded lines now (the proxy stops).
  void Flush();

 private:
  struct Slot {
    std::atomic<bool> up{true};
    // Down: steady-clock nanoseconds from which a trial dial may go; with
    // active checks never (the checker decides).
    std::atomic<int64_t> retryAt{0};
    std::atomic<int64_t> backOff{0};  // nanoseconds a trial holds the target
  };
  struct Record {
    int64_t lastChange = 0;
    std::string lastError;
    int backOffSteps = 0;  // failed trials since the target went down
    int goodChecks = 0;    // in a row, while down
    int badChecks = 0;     // in a row, while up
    int64_t dialFailures = 0;
    // Change lines of the current window (kChangeWindow) and those folded.
    int64_t windowStart = 0;
    int linesInWindow = 0;
    int folded = 0;
  };

  bool usable(size_t i, int64_t now);
  void goDownLocked(size_t i, std::string_view error, int64_t now) REQUIRES(mutex_);
  void goUpLocked(size_t i) REQUIRES(mutex_);
  void logChangeLocked(size_t i, std::string line, int64_t now) REQUIRES(mutex_);
  void reportFoldedLocked(size_t i) REQUIRES(mutex_);

  const std::string proxyString_;
  const std::vector<std::string> targets_;
  const HealthCheckConf conf_;
  std::unique_ptr<Slot[]> slots_;

  mutable core::Mutex mutex_;
  std::vector<Record> records_ GUARDED_BY(mutex_);
  core::LogFold allDownFold_;
};

}  // namespace tarnwick::base
