// Failed password guesses per source (PeerKey). A source may fail a few
// times freely; after that each attempt first waits for its turn, which
// lies a delay after the previous one, the delay doubling with every further
// failure up to a cap, and an attempt before its turn is refused without
// being examined. So a guessing loop costs one password check per few
// seconds, not a few cores, and a user who mistyped twice notices nothing.
// A policy may also lock a source for good after a number of failures, and
// may keep a source's failures after a success.
//
// The table is bounded (maxSources). When it is full, idle unlocked sources
// are forgotten first (if the policy forgets), then the unlocked one seen
// least recently goes; a locked source goes only when every entry is
// locked, the one seen least recently first. Sources the full table does
// not hold share one turn (firstDelay apart), so a guesser with more sources
// than the table holds still gets no more than that extra pace, and a
// source pushed out of the table comes back through that shared turn, not
// with fresh free failures. Thread-safe; mu_ guards the table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/thread_annotations.h"

namespace tarnwick::web {

struct GuessPolicy {
  int freeFailures = 3;  // failures before turns begin
  std::chrono::milliseconds firstDelay{250};
  std::chrono::milliseconds maxDelay{4000};
  // An unlocked source with no attempt for this long is forgotten once the
  // table needs room; 0: never forgotten for being idle.
  std::chrono::milliseconds forgetAfter{std::chrono::minutes(10)};
  size_t maxSources = 1024;
  int lockAfter = 0;            // failures that lock a source for good; 0: never
  bool forgetOnSuccess = true;  // a success drops the source's failures
};

enum class GuessVerdict {
  kExamine,  // examine the attempt now
  kWait,     // before the source's turn: refuse unexamined
  kLocked,   // the source is locked: refuse unexamined
};

class GuessThrottle {
 public:
  using Policy = GuessPolicy;
  using Clock = std::function<int64_t()>;  // monotonic nanoseconds

  explicit GuessThrottle(Policy policy = Policy{}, Clock clock = nullptr);

  // Whether an attempt from source may be examined now. A source past its
  // free failures is let through at most once per turn.
  GuessVerdict Check(std::string_view source);
  bool Admit(std::string_view source) { return Check(source) == GuessVerdict::kExamine; }
  // Counts a failed examined attempt; true when this failure locked the source.
  bool Failed(std::string_view source);
  void Succeeded(std::string_view source);

  int Failures(std::string_view source) const;  // 0 for a source not held
  size_t Sources() const;
  void Reset(Policy policy = Policy{});

 private:
  struct Entry {
    int failures = 0;
    int64_t turn = 0;  // earliest time of the next examined attempt
    int64_t last = 0;  // time of the last attempt
    bool paced = false;  // came in while the table was full: no free failures
  };
  int64_t now() const;
  int64_t delayAfter(const Entry& e) const REQUIRES(mu_);
  bool locked(const Entry& e) const REQUIRES(mu_);
  bool full() const REQUIRES(mu_);
  void makeRoom(int64_t t) REQUIRES(mu_);

  Clock clock_;
  mutable core::Mutex mu_;
  Policy policy_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Entry> sources_ GUARDED_BY(mu_);
  int64_t outsidersTurn_ GUARDED_BY(mu_) = 0;  // shared by sources a full table does not hold
};

// The self-service whitelist path's throttle.
GuessThrottle& SelfServiceGuesses();

}  // namespace tarnwick::web
