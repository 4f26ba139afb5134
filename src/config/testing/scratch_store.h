// Test programs only: a fixture with the process's configuration store
// emptied and a scratch folder of its own (named by process, suite and test,
// so parallel test programs never share one), both cleared again at the end.
// Derived fixtures call ScratchStoreTest::SetUp/TearDown first/last.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/store.h"
#include "core/log.h"

namespace tarnwick::testing {

class ScratchStoreTest : public ::testing::Test {
 protected:
  // prefix names the folder's owner ("store", "webapi", ...).
  explicit ScratchStoreTest(std::string prefix = "scratch") : prefix_(std::move(prefix)) {}

  void SetUp() override {
    core::SetLogToStdout(false);
    config::ResetStoreForTest();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = prefix_ + "_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name();
    for (char& ch : name) {
      if (ch == '/') ch = '_';  // parameterised test names
    }
    dir_ = std::filesystem::path(::testing::TempDir()) / name;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "tarnwick.json").string();
  }

  void TearDown() override {
    config::ResetStoreForTest();
    std::filesystem::remove_all(dir_);
  }

  // Defaults saved to a file that does not exist yet: saving works.
  void UseDefaultsWithFile() {
    ASSERT_FALSE(config::Read(path_).ok());
    config::LoadDefault(-1, 16601, -1);
    ASSERT_TRUE(config::Save().ok());
  }

  // No file named: every save fails, changes still apply in memory.
  static void UseDefaultsWithoutFile() {
    ASSERT_FALSE(config::Read("").ok());
    config::LoadDefault(-1, 16601, -1);
  }

  // Starts from a hand-written configuration file.
  void UseFile(const std::string& text) {
    WriteFile(text);
    ASSERT_TRUE(config::Read(path_).ok());
  }

  std::string FileText() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Replaces the file behind the store's back.
  void WriteFile(const std::string& text) const { std::ofstream(path_) << text; }

  std::filesystem::path dir_;
  std::string path_;

 private:
  std::string prefix_;
};

}  // namespace tarnwick::testing
