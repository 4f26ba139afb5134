// Test programs only: a fixture with a configuration store of its own as the
// process default and a scratch folder of its own (named by process, suite
// and test, so parallel test programs never share one); at the end the
// previous default is back and the folder is gone. Derived fixtures call
// ScratchStoreTest::SetUp/TearDown first/last.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/store.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"

namespace tarnwick::config::testing_seam {
// Makes s the process default store (nullptr: the built-in one) and gives the
// one it replaces.
Store* ExchangeDefaultStore(Store* s);
}  // namespace tarnwick::config::testing_seam

namespace tarnwick::testing {

// A fresh, empty store that is the process default while this lives. Nest
// them like scopes: each puts back the one it found.
class ScopedDefaultStore {
 public:
  ScopedDefaultStore() : previous_(config::testing_seam::ExchangeDefaultStore(&store_)) {}
  ~ScopedDefaultStore() { config::testing_seam::ExchangeDefaultStore(previous_); }
  ScopedDefaultStore(const ScopedDefaultStore&) = delete;
  ScopedDefaultStore& operator=(const ScopedDefaultStore&) = delete;

 private:
  config::Store store_;
  config::Store* previous_;
};

class ScratchStoreTest : public ::testing::Test {
 protected:
  // prefix names the folder's owner ("store", "webapi", ...).
  explicit ScratchStoreTest(std::string prefix = "scratch") : prefix_(std::move(prefix)) {}

  void SetUp() override {
    core::SetLogToStdout(false);
    FreshStore();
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
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A new empty store in place of the test's one, as a restarted process
  // finds it: no record, no path, no save attempted yet.
  void FreshStore() {
    store_.reset();  // the previous default is back before the next one saves it
    store_ = std::make_unique<ScopedDefaultStore>();
  }

  // Defaults saved to a file that does not exist yet: saving works.
  void UseDefaultsWithFile() {
    ASSERT_FALSE(config::Read(path_).ok());
    config::LoadDefault(-1, 16601, -1);
    ASSERT_OK(config::Save());
  }

  // No file named: every save fails, changes still apply in memory.
  static void UseDefaultsWithoutFile() {
    ASSERT_FALSE(config::Read("").ok());
    config::LoadDefault(-1, 16601, -1);
  }

  // Starts from a hand-written configuration file.
  void UseFile(const std::string& text) {
    WriteFile(text);
    ASSERT_OK(config::Read(path_));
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
  std::unique_ptr<ScopedDefaultStore> store_;
};

}  // namespace tarnwick::testing
