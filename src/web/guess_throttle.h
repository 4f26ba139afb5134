// Failed password guesses per source (PeerKey). A source may fail a few
// times freely; after that each attempt first waits for its turn, which
// lies a delay after the previous one, the delay doubling with every further
// failure up to a cap, and an attempt before its turn is refused without
// being examined. So a guessing loop costs one password check per few
// seconds, not a few cores, and a user who mistyped twice notices nothing.
// Success forgets the source. The table is bounded: sources not seen for a
// while go first, then the one whose last attempt is oldest. Thread-safe;
// mu_ guards the table.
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
  std::chrono::milliseconds forgetAfter{std::chrono::minutes(10)};
  size_t maxSources = 1024;
};

class GuessThrottle {
 public:
  using Policy = GuessPolicy;
  using Clock = std::function<int64_t()>;  // monotonic nanoseconds

  explicit GuessThrottle(Policy policy = Policy{}, Clock clock = nullptr);

  // Whether an attempt from source may be examined now. A source past its
  // free failures is let through at most once per turn.
  bool Admit(std::string_view source);
  void Failed(std::string_view source);
  void Succeeded(std::string_view source);

  size_t Sources() const;
  void Reset(Policy policy = Policy{});

 private:
  struct Entry {
    int failures = 0;
    int64_t turn = 0;  // earliest time of the next examined attempt
    int64_t last = 0;  // time of the last attempt
  };
  int64_t now() const;
  int64_t delayAfter(int failures) const REQUIRES(mu_);
  Entry& entry(const std::string& source, int64_t t) REQUIRES(mu_);  // makes room

  Clock clock_;
  mutable core::Mutex mu_;
  Policy policy_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Entry> sources_ GUARDED_BY(mu_);
};

// The self-service whitelist path's throttle.
GuessThrottle& SelfServiceGuesses();

}  // namespace tarnwick::web
