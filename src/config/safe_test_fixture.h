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
#include "core/local_time.h"
#include "core/log.h"

namespace tarnwick::config::testing_safe {

inline std::atomic<int64_t> fakeNowNanos{0};
inline int64_t fakeClock() { return fakeNowNanos.load(); }

// 2022-07-18 08:30:00 local time, plus half a second so that "the fraction
// of the second is dropped" is visible.
inline constexpr int64_t kStart = 1658104200;

class SafeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLogToStdout(false);
    SetNow(kStart, 500'000'000);
    core::SetClockForTest(&fakeClock);
    ResetStoreForTest();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "safe_" + std::to_string(getpid()) + "_" + std::string(info->test_suite_name()) + "_" + info->name();
    for (char& ch : name) {
      if (ch == '/') ch = '_';  // parameterised test names
    }
    dir_ = std::filesystem::path(::testing::TempDir()) / name;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "tarnwick.json").string();
  }

  void TearDown() override {
    core::SetClockForTest(nullptr);
    ResetStoreForTest();
    std::filesystem::remove_all(dir_);
  }

  static void SetNow(int64_t seconds, int64_t nanos = 0) {
    fakeNowNanos = seconds * 1'000'000'000 + nanos;
  }

  // Defaults saved to a file that does not exist yet: saving is enabled.
  void UseDefaultsWithFile() {
    ASSERT_FALSE(Read(path_).ok());
    LoadDefault(-1, 16601, -1);
    ASSERT_TRUE(Save().ok());
  }

  // No file named: every save fails, changes still apply in memory.
  static void UseDefaultsWithoutFile() {
    ASSERT_FALSE(Read("").ok());
    LoadDefault(-1, 16601, -1);
  }

  // Starts from a hand-written configuration file.
  void UseFile(const std::string& text) {
    std::ofstream(path_) << text;
    ASSERT_TRUE(Read(path_).ok());
  }

  std::string FileText() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Replaces the file behind the store's back, to see whether it is rewritten.
  void OverwriteFile(const std::string& text) const { std::ofstream(path_) << text; }

  ProgramConfigure FileRecord() const {
    auto r = ParseProgramConfigure(FileText());
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : ProgramConfigure{};
  }

  static std::string TimeAfterHours(int64_t hours) {
    return core::LocalTimeText(kStart + hours * 3600);
  }

  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace tarnwick::config::testing_safe
