// Test programs only: gives a process-wide setting (a test clock, a table of
// endpoints, the log's standard-output switch) a value for one scope and
// sets it back when the scope ends, also when an assertion leaves early.
//   testing::ScopedSetting clock(core::SetClockForTest, &fakeClock, nullptr);  // core/testing/seams.h
#pragma once

#include <functional>
#include <utility>

namespace tarnwick::testing {

class ScopedSetting {
 public:
  // Calls set(value) now and set(reset) at the end of the scope.
  template <class Setter, class T, class U>
  ScopedSetting(Setter set, T value, U reset) : reset_([set, reset] { set(reset); }) {
    set(std::move(value));
  }
  ~ScopedSetting() { reset_(); }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  std::function<void()> reset_;
};

}  // namespace tarnwick::testing
