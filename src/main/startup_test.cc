#include "main/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/store.h"
#include "core/log.h"
#include "core/web_logs.h"
#include "rule/rule_list.h"

namespace tarnwick::main {
namespace {

namespace fs = std::filesystem;

class LoadRuleFromConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetupLogPipeline();
    core::SetLogToStdout(false);
    core::WebLogsResetForTest();
    rule::ResetGlobalRuleListForTest();
    config::ResetStoreForTest();
    dir_ = fs::path(::testing::TempDir()) / ("startup_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "tarnwick.json").string();
  }
  void TearDown() override {
    rule::ResetGlobalRuleListForTest();
    config::ResetStoreForTest();
    fs::remove_all(dir_);
  }
  std::string logText() const {
    std::string out;
    for (const auto& l : core::WebLogsSince(0)) out += l.Log;
    return out;
  }
  std::vector<std::string> fileRuleStrings() const {
    std::ifstream in(path_);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto c = config::ParseProgramConfigure(text);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    std::vector<std::string> out;
    if (c.ok() && c->RelayRuleList) {
      for (const auto& e : *c->RelayRuleList) out.push_back(e.Name + "|" + e.Configurestr);
    }
    return out;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(LoadRuleFromConfigFileTest, ARefusedEntryIsLoggedAndStaysInTheFile) {
  std::ofstream(path_) << R"({"RelayRuleList": [
    {"Name": "one", "Configurestr": "tcp@127.0.0.1:1to127.0.0.1:2", "Enable": false},
    {"Name": "nas", "Configurestr": "tcp@:80tonas.lan:80", "Enable": true},
    {"Name": "two", "Configurestr": "tcp@127.0.0.1:3to127.0.0.1:4", "Enable": false}
  ]})";
  ASSERT_TRUE(config::Read(path_).ok());
  LoadRuleFromConfigFile();

  EXPECT_NE(std::string::npos,
            logText().find("skipped rule tcp@:80tonas.lan:80: "
                           "参数中目标地址部分参数[nas.lan:80]格式有误"))
      << logText();
  const auto listed = rule::GetRelayRuleList().Rules;
  ASSERT_EQ(2u, listed.size());

  // The next rule change rewrites the file: the refused entry keeps its place.
  ASSERT_TRUE(rule::DisableRelayRuleByKey(listed[0].MainConfigure).ok());
  EXPECT_EQ((std::vector<std::string>{"one|tcp@127.0.0.1:1to127.0.0.1:2", "nas|tcp@:80tonas.lan:80",
                                      "two|tcp@127.0.0.1:3to127.0.0.1:4"}),
            fileRuleStrings());
}

}  // namespace
}  // namespace tarnwick::main
