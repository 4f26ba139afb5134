// Test fixture for the access-list tests: a fresh store (with or without a
// configuration file in a scratch folder) and a clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/store.h"
#include "config/testing/scratch_store.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "core/testing/seams.h"

namespace tarnwick::config::testing_safe {

inline std::atomic<int64_t> fakeNowNanos{0};
inline int64_t fakeClock() { return fakeNowNanos.load(); }

// 2022-07-18 08:30:00 local time, plus half a second so that "the fraction
// of the second is dropped" is visible.
inline constexpr int64_t kStart = 1658104200;

class SafeStoreTest : public tarnwick::testing::ScratchStoreTest {
 protected:
  SafeStoreTest() : ScratchStoreTest("safe") {}

  void SetUp() override {
    ScratchStoreTest::SetUp();
    SetNow(kStart, 500'000'000);
    core::SetClockForTest(&fakeClock);
  }

  void TearDown() override {
    core::SetClockForTest(nullptr);
    ScratchStoreTest::TearDown();
  }

  static void SetNow(int64_t seconds, int64_t nanos = 0) {
    fakeNowNanos = seconds * 1'000'000'000 + nanos;
  }

  // Replaces the file behind the store's back, to see whether it is rewritten.
  void OverwriteFile(const std::string& text) const { WriteFile(text); }

  ProgramConfigure FileRecord() const {
    auto r = ParseProgramConfigure(FileText());
    EXPECT_OK(r);
    return r.ok() ? *r : ProgramConfigure{};
  }

  static std::string TimeAfterHours(int64_t hours) {
    return core::LocalTimeText(kStart + hours * 3600);
  }
};

}  // namespace tarnwick::config::testing_safe
